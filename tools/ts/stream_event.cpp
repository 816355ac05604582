/*
 * Supplies the text side of stream events: a fixed name for each kind, and a byte count worded for
 * use in messages.
 */
#include "tools/ts/stream_event.h"

namespace zuvi::ts {

// Only exactly one takes the singular, so 0 gives "0 bytes".
std::string ByteCount(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Returns string literals, which the caller need not free. The switch has no default, so compilers
// that check enum switches can warn when a new kind has no name.
const char* EventKindName(EventKind kind) {
    switch (kind) {
        case EventKind::Resync:
            return "resync";
        case EventKind::TrailingBytes:
            return "trailing-bytes";
        case EventKind::ReadError:
            return "read-error";
        case EventKind::TransportError:
            return "transport-error";
        case EventKind::BadAdaptationField:
            return "bad-adaptation-field";
        case EventKind::Discontinuity:
            return "discontinuity";
        case EventKind::BadPointerField:
            return "bad-pointer-field";
        case EventKind::SectionTooLong:
            return "section-too-long";
        case EventKind::SectionTooShort:
            return "section-too-short";
        case EventKind::SectionIncomplete:
            return "section-incomplete";
        case EventKind::CrcError:
            return "crc-error";
        case EventKind::BadSection:
            return "bad-section";
        case EventKind::DuplicateProgram:
            return "duplicate-program";
        case EventKind::BadPmtPid:
            return "bad-pmt-pid";
    }
    // Reached only by a value that matches no enumerator.
    return "unknown";
}

}  // namespace zuvi::ts
