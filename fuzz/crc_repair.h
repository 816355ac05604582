// Mutation breaks the CRC_32 of nearly every section it touches, and the
// intake drops such a section before any parser sees it. After a mutation
// the stream fuzzer puts the CRCs right again, so that mutated PATs, PMTs
// and SDTs reach the parsers and the listing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuvi_fuzz {

// Follows the sections of every PID through the packets the stream reader
// finds in `data`, each section byte's place in `data` kept, and writes the
// right CRC_32 at the end of each whole long-form section. Continuity is not
// checked: a section the intake would drop may get a CRC it never looks at.
void RepairCrcs(uint8_t* data, size_t size);

}  // namespace zuvi_fuzz
