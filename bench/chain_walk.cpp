/*
 * Hops from one length field to the next and sums the descriptor tags it lands on, entering a
 * stream's descriptors only when its PID is one of the two given.
 */
#include "bench/chain_walk.h"

namespace bench {

namespace {

inline int32_t low12(const uint8_t* p) { return ((p[0] & 0x0F) << 8) | p[1]; }
inline int32_t low13(const uint8_t* p) { return ((p[0] & 0x1F) << 8) | p[1]; }

}  // namespace

uint32_t walkNeededChain(const uint8_t* s, int32_t length, int32_t firstPid, int32_t secondPid) {
    uint32_t digest = 0;
    // Bytes F0 06 at s + 7 give 6, so the streams begin at 15.
    const int32_t programEnd = 9 + low12(s + 7);
    for (int32_t i = 9; i < programEnd; i += s[i + 1] + 2) digest += s[i];
    // The last 4 bytes are the CRC_32.
    const int32_t bound = length - 4;
    for (int32_t g = programEnd; g < bound;) {
        const int32_t pid = low13(s + g + 1);
        const int32_t end = g + 5 + low12(s + g + 3);
        if (pid == firstPid || pid == secondPid) {
            for (int32_t j = g + 5; j < end; j += s[j + 1] + 2) digest += s[j];
        }
        g = end;
    }
    return digest;
}

}  // namespace bench
