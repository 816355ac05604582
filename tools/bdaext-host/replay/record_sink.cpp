#include "tools/bdaext-host/replay/record_sink.h"

#include "sim/recording_file.h"

namespace zuvi::host {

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
