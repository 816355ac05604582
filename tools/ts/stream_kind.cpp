#include "tools/ts/stream_kind.h"

namespace zuvi::ts {

const char* StreamKindName(StreamKind kind) {
    switch (kind) {
        case StreamKind::Video:
            return "video";
        case StreamKind::Audio:
            return "audio";
        case StreamKind::Other:
            return "other";
    }
    return "other";
}

StreamKind ClassifyStream(const PmtStream& stream) {
    switch (stream.stream_type) {
        case 0x01:  // MPEG-1 video
        case 0x02:  // MPEG-2 video
        case 0x10:  // MPEG-4 part 2 video
        case 0x1B:  // H.264
        case 0x24:  // H.265
        case 0x42:  // AVS video
        case 0xEA:  // VC-1
            return StreamKind::Video;
        case 0x03:  // MPEG-1 audio
        case 0x04:  // MPEG-2 audio
        case 0x0F:  // AAC (ADTS)
        case 0x11:  // AAC (LATM)
        case 0x81:  // AC-3 (ATSC)
        case 0x87:  // E-AC-3 (ATSC)
            return StreamKind::Audio;
        default:
            break;
    }
    // Private PES data is audio only when a descriptor names an audio coding.
    if (stream.stream_type == kPrivatePesStreamType) {
        for (const Descriptor& d : stream.descriptors) {
            if (d.tag == kAc3DescriptorTag || d.tag == kEnhancedAc3DescriptorTag ||
                d.tag == kAacDescriptorTag || d.tag == kDtsDescriptorTag) {
                return StreamKind::Audio;
            }
        }
    }
    return StreamKind::Other;
}

namespace {

bool HasDescriptor(const PmtStream& stream, uint8_t tag) {
    for (const Descriptor& d : stream.descriptors) {
        if (d.tag == tag) return true;
    }
    return false;
}

}  // namespace

std::string StreamTypeName(const PmtStream& stream) {
    switch (stream.stream_type) {
        case 0x01:
            return "MPEG-1 video";
        case 0x02:
            return "MPEG-2 video";
        case 0x03:
            return "MPEG-1 audio";
        case 0x04:
            return "MPEG-2 audio";
        case 0x05:
            return "private sections";
        case 0x0F:
            return "AAC";
        case 0x10:
            return "MPEG-4 video";
        case 0x11:
            return "AAC (LATM)";
        case 0x1B:
            return "H.264";
        case 0x24:
            return "HEVC";
        case 0x42:
            return "AVS video";
        case 0x81:
            return "AC-3";
        case 0x86:
            return "SCTE-35 cues";
        case 0x87:
            return "E-AC-3";
        case 0xEA:
            return "VC-1";
        case kPrivatePesStreamType:
            break;
        default:
            return "type " + std::to_string(stream.stream_type);
    }
    if (HasDescriptor(stream, kAc3DescriptorTag)) return "AC-3";
    if (HasDescriptor(stream, kEnhancedAc3DescriptorTag)) return "E-AC-3";
    if (HasDescriptor(stream, kAacDescriptorTag)) return "AAC";
    if (HasDescriptor(stream, kDtsDescriptorTag)) return "DTS";
    if (HasDescriptor(stream, 0x56)) return "teletext";
    if (HasDescriptor(stream, 0x59)) return "DVB subtitles";
    return "private data";
}

std::string StreamLanguage(const PmtStream& stream) {
    for (const Descriptor& d : stream.descriptors) {
        // Entries of three language bytes and an audio_type byte.
        if (d.tag != kIso639LanguageTag || d.body.size() < 4 || d.body.size() % 4 != 0) continue;
        std::string code(d.body.begin(), d.body.begin() + 3);
        for (char c : code) {
            if (c < 0x20 || c > 0x7E) return {};
        }
        return code;
    }
    return {};
}

}  // namespace zuvi::ts
