#include "tools/bdaext-host/host/service_builder.h"

#include <bit>
#include <cstring>

#include "tools/ts/stream_kind.h"

namespace zuvi::host {

// Host records are little-endian; the fields are written through the struct.
static_assert(std::endian::native == std::endian::little, "host records are little-endian");

std::vector<AudioTrack> AudioTracks(const ts::Pmt& pmt) {
    std::vector<AudioTrack> tracks;
    for (const ts::PmtStream& stream : pmt.streams) {
        if (ts::ClassifyStream(stream) == ts::StreamKind::Audio) {
            tracks.push_back(AudioTrack{stream.pid, stream.stream_type, ts::StreamLanguage(stream)});
        }
    }
    return tracks;
}

ServiceCookie MakeServiceCookie(uint16_t program_number) {
    ServiceCookie cookie{};
    const std::string text = "SVC" + std::to_string(program_number);
    std::memcpy(cookie.Bytes, text.data(), text.size());  // at most 8 of the 13 bytes
    return cookie;
}

bool BuildService(const ts::Pmt& pmt, uint16_t pmt_pid, std::optional<int> track, HostService& out,
                  std::string& error) {
    std::vector<AudioTrack> tracks = AudioTracks(pmt);
    const size_t left_out =
        tracks.size() > kServiceTrackSlots ? tracks.size() - kServiceTrackSlots : 0;
    tracks.resize(tracks.size() - left_out);

    int selected = -1;
    if (!track.has_value()) {
        selected = tracks.empty() ? -1 : 0;
    } else if (*track >= 0) {
        const size_t index = static_cast<size_t>(*track);
        const std::string program = "program " + std::to_string(pmt.program_number);
        if (index >= tracks.size() + left_out) {
            error = program + " has no track " + std::to_string(*track) + " (it has " +
                    std::to_string(tracks.size() + left_out) + " audio track" +
                    (tracks.size() + left_out == 1 ? ")" : "s)");
            return false;
        }
        if (index >= tracks.size()) {
            error = program + " has " + std::to_string(tracks.size() + left_out) +
                    " audio tracks, but the ServiceRecord holds " +
                    std::to_string(kServiceTrackSlots) + ": track " + std::to_string(*track) +
                    " does not fit";
            return false;
        }
        selected = *track;
    }

    uint16_t primary = pmt.streams.empty() ? kNoStreamPid : pmt.streams.front().pid;
    for (const ts::PmtStream& stream : pmt.streams) {
        if (ts::ClassifyStream(stream) == ts::StreamKind::Video) {
            primary = stream.pid;
            break;
        }
    }

    out = HostService{};
    ServiceRecord& r = out.record;
    r.ProgramNumber = pmt.program_number;
    r.PrimaryPid = primary;
    r.PmtPid = pmt_pid;
    for (size_t i = 0; i < tracks.size(); ++i) r.Tracks[i].Pid = tracks[i].pid;
    r.SelectedTrack = static_cast<int8_t>(selected);
    r.Cookie = MakeServiceCookie(pmt.program_number);
    out.tracks = std::move(tracks);
    out.tracks_left_out = left_out;
    return true;
}

}  // namespace zuvi::host
