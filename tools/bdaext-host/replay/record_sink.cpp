#include "tools/bdaext-host/replay/record_sink.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "sim/recording_file.h"

namespace zuvi::host {

bool RecordSink::IsRecordingBuild(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the plug-in " + path;
        return false;
    }
    const std::string_view marker(testkit::kRecordMarker);
    // Read in blocks that overlap by the marker's length, so that one lying
    // across two blocks is found.
    std::vector<char> block(64 * 1024 + marker.size());
    size_t kept = 0;
    while (in) {
        in.read(block.data() + kept, static_cast<std::streamsize>(block.size() - kept));
        const size_t have = kept + static_cast<size_t>(in.gcount());
        if (std::string_view(block.data(), have).find(marker) != std::string_view::npos)
            return true;
        kept = std::min(have, marker.size() - 1);
        std::memmove(block.data(), block.data() + have - kept, kept);
    }
    error = "--record: " + path +
            " is not the recording build (it writes no recording): use Corvanta-record.zUVI, "
            "or leave --plugin out";
    return false;
}

std::unique_ptr<RecordSink> RecordSink::Open(const std::string& path, std::string& error) {
    std::unique_ptr<RecordSink> sink(new RecordSink(path));
    if (!sink->out_) {
        error = "cannot write the recording " + path;
        return nullptr;
    }
    return sink;
}

bool RecordSink::Take(const std::string& line) {
    if (line.rfind(testkit::kRecordMarker, 0) != 0) return false;
    testkit::TkLockGuard held(mutex_);
    out_ << line << '\n';
    out_.flush();
    ++records_;
    return true;
}

size_t RecordSink::Records() const {
    testkit::TkLockGuard held(mutex_);
    return records_;
}

}  // namespace zuvi::host
