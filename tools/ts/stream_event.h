// What goes wrong in a stream, as events for the caller to show or count:
// the reader and the demux never print or throw.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zuvi::ts {

enum class EventKind {
    Resync,              // bytes skipped to find packet alignment again
    TrailingBytes,       // data ended inside a packet or before sync was found
    ReadError,           // the byte source failed
    TransportError,      // transport_error_indicator set; packet dropped
    BadAdaptationField,  // adaptation_field_control 00 or a length out of range
    Discontinuity,       // continuity_counter skipped; section in progress lost
    BadPointerField,     // pointer_field points past the packet
    SectionTooLong,      // section_length above the table's maximum
    SectionTooShort,     // section_length too small for the long header and CRC
    SectionIncomplete,   // a new unit started before the section was complete
    CrcError,            // CRC_32 does not match; section dropped
    BadSection,          // a whole section whose contents do not parse
    DuplicateProgram,    // the PAT lists a program twice; the first entry is used
    BadPmtPid,           // the PAT gives a program a PID that cannot carry its PMT
};

const char* EventKindName(EventKind kind);

struct Event {
    EventKind kind;
    uint64_t offset = 0;  // source offset of the packet, or of the first byte skipped
    int pid = -1;         // -1 when the event concerns no single PID
    uint64_t count = 0;   // bytes skipped or left over, where that applies
    std::string message;
};

using EventSink = std::function<void(const Event&)>;

// "1 byte", "77 bytes": for the messages.
std::string ByteCount(uint64_t n);

}  // namespace zuvi::ts
