// The PMT sections the benchmarks feed the plug-in: a large scrambled one
// near the size limit, small ones captured from broadcasts, and scrambled
// ones shaped like those on air.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct BenchSection {
    std::string name;
    std::vector<uint8_t> bytes;  // table_id first, CRC_32 last
    uint16_t programNumber;
    int32_t firstPid;   // the service's primary PID
    int32_t secondPid;  // its selected track's PID, 0 for none
};

// 46 streams in 997 bytes, 40 of them with a CA descriptor, two taken.
const BenchSection& largeScrambledSection();
// Captured PMT sections (no CA descriptors), 94, 156 and 87 bytes.
const std::vector<BenchSection>& capturedSections();
// Shaped like a pay-TV service on air: two or three CA descriptors of
// different lengths on every stream, or the CA systems at program level only.
const std::vector<BenchSection>& liveScrambledSections();

}  // namespace bench
