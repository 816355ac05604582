#include "tools/ts/continuity.h"

namespace zuvi::ts {

Continuity ContinuityCheck::Take(const Packet& packet) {
    // The counter only advances with a payload.
    if (!packet.HasPayload()) return Continuity::InOrder;
    const uint8_t cc = packet.continuity_counter;
    Continuity verdict = Continuity::InOrder;
    if (have_) {
        if (cc == last_ && !packet.discontinuity_indicator) {
            if (!repeated_) {
                repeated_ = true;
                return Continuity::Repeated;
            }
            return Continuity::RepeatedAgain;
        }
        if (cc != ((last_ + 1) & 0x0F)) {
            verdict = packet.discontinuity_indicator ? Continuity::Reset : Continuity::Skipped;
        }
    }
    have_ = true;
    last_ = cc;
    repeated_ = false;
    return verdict;
}

}  // namespace zuvi::ts
