// The continuity_counter of one PID, judged packet by packet as the
// standard has it: it advances with each packet that carries a payload, a
// packet may be sent twice in a row, and a discontinuity_indicator allows
// any value.
#pragma once

#include <cstdint>

#include "tools/ts/packet_reader.h"

namespace zuvi::ts {

enum class Continuity {
    InOrder,        // the next value, the first packet, or no payload to count
    Repeated,       // the same value once more: the packet again, carrying nothing new
    RepeatedAgain,  // the same value a third time or more
    Skipped,        // another value, without a discontinuity_indicator
    Reset,          // another value, announced by the discontinuity_indicator
};

class ContinuityCheck {
public:
    Continuity Take(const Packet& packet);
    uint8_t last() const { return last_; }

private:
    bool have_ = false;
    bool repeated_ = false;
    uint8_t last_ = 0;
};

}  // namespace zuvi::ts
