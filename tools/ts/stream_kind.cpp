/*
 * Works out what a PMT stream entry carries, from its stream_type first and from its descriptors
 * where the type alone does not tell. ClassifyStream gives the coarse kind and StreamTypeName the
 * wording; both look at descriptors only for private PES data, and they test the same audio tags,
 * so a coding added to one belongs in the other too. The language functions ignore stream_type and
 * read descriptors alone. Nothing is kept between calls.
 */
#include "tools/ts/stream_kind.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace zuvi::ts {

// The switch covers every enumerator; the return after it serves values outside the enum.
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

namespace {

bool HasDescriptor(const PmtStream& stream, uint8_t tag) {
    for (const Descriptor& d : stream.descriptors) {
        if (d.tag == tag) return true;
    }
    return false;
}

// An extension descriptor carries its real tag in the first body byte, so an empty body has to be
// ruled out before that byte is read.
bool HasExtension(const PmtStream& stream, uint8_t tag_extension) {
    for (const Descriptor& d : stream.descriptors) {
        if (d.tag == kExtensionDescriptorTag && !d.body.empty() && d.body[0] == tag_extension) {
            return true;
        }
    }
    return false;
}

// The languages of one descriptor's entries: ISO 639 (4 bytes an entry),
// teletext (5) or subtitling (8), each starting with its three letters.
void AddLanguages(const Descriptor& d, size_t entry, std::vector<std::string>& out) {
    // The body must be a whole, non-zero number of entries, or the descriptor adds nothing. With
    // 4-byte entries, 8 bytes give two languages and 7 give none. This also ensures that the three
    // letters read at each step lie inside the body.
    if (d.body.size() < entry || d.body.size() % entry != 0) return;
    for (size_t at = 0; at < d.body.size(); at += entry) {
        std::string code(d.body.begin() + static_cast<std::ptrdiff_t>(at),
                         d.body.begin() + static_cast<std::ptrdiff_t>(at + 3));
        // A code with any byte outside printable ASCII is dropped whole, and one already in the
        // list is not added again, so the list keeps the order of first appearance.
        bool printable = true;
        for (const char c : code) printable = printable && c >= 0x20 && c <= 0x7E;
        if (printable && std::find(out.begin(), out.end(), code) == out.end()) {
            out.push_back(code);
        }
    }
}

}  // namespace

// Types without a case, private sections among them, come out as Other unless a descriptor of
// private PES data says audio.
StreamKind ClassifyStream(const PmtStream& stream) {
    switch (stream.stream_type) {
        case 0x01:  // MPEG-1 video
        case 0x02:  // MPEG-2 video
        case 0x10:  // MPEG-4 part 2 video
        case 0x1B:  // H.264
        case 0x24:  // H.265
        case 0x33:  // H.266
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
        if (HasExtension(stream, kAc4ExtensionTag)) return StreamKind::Audio;
    }
    return StreamKind::Other;
}

// Known types are named straight from the switch, and only private PES data goes on to the
// descriptor checks below it.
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
        case 0x08:
            return "DSM-CC (H.222.0 annex A)";
        case 0x0A:
            return "DSM-CC multiprotocol encapsulation";
        case 0x0B:
            return "DSM-CC U-N messages";
        case 0x0C:
            return "DSM-CC stream descriptors";
        case 0x0D:
            return "DSM-CC sections";
        case 0x14:
            return "DSM-CC synchronized download";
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
        case 0x33:
            return "VVC";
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
        // The cases above win over the user range: 0x81 is "AC-3", while 0x90 gives "user private
        // 0x90".
        default: {
            char text[40];
            // 0x80 up is the user's own; below, one this listing does not know.
            std::snprintf(text, sizeof text,
                          stream.stream_type >= 0x80 ? "user private 0x%02X" : "stream type 0x%02X",
                          stream.stream_type);
            return text;
        }
    }
    // The order of these checks decides, not the order of the descriptors: a stream with both a
    // teletext and an AC-3 descriptor is "AC-3". Audio codings come first, in keeping with
    // ClassifyStream.
    if (HasDescriptor(stream, kAc3DescriptorTag)) return "AC-3";
    if (HasDescriptor(stream, kEnhancedAc3DescriptorTag)) return "E-AC-3";
    if (HasDescriptor(stream, kAacDescriptorTag)) return "AAC";
    if (HasDescriptor(stream, kDtsDescriptorTag)) return "DTS";
    if (HasExtension(stream, kAc4ExtensionTag)) return "AC-4";
    if (HasDescriptor(stream, kTeletextDescriptorTag)) return "teletext";
    if (HasDescriptor(stream, kSubtitlingDescriptorTag)) return "DVB subtitles";
    return "private data";
}

// Descriptors are read in stream order into one shared list, so a language named by both an ISO
// 639 and a teletext descriptor appears once.
std::vector<std::string> StreamLanguages(const PmtStream& stream) {
    std::vector<std::string> languages;
    for (const Descriptor& d : stream.descriptors) {
        if (d.tag == kIso639LanguageTag) AddLanguages(d, 4, languages);
        if (d.tag == kTeletextDescriptorTag) AddLanguages(d, 5, languages);
        if (d.tag == kSubtitlingDescriptorTag) AddLanguages(d, 8, languages);
    }
    return languages;
}

// Takes the first entry of the combined list, which may come from a teletext or subtitling
// descriptor; an empty list gives an empty string.
std::string StreamLanguage(const PmtStream& stream) {
    const std::vector<std::string> languages = StreamLanguages(stream);
    return languages.empty() ? std::string() : languages.front();
}

}  // namespace zuvi::ts
