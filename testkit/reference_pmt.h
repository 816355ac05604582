// The hand-written reference PMT and its CA PMT (testkit/reference_pmt_bytes.h)
// as byte vectors.
#pragma once

#include <cstdint>
#include <iterator>
#include <vector>

#include "testkit/reference_pmt_bytes.h"

namespace testkit {

inline const std::vector<uint8_t> kReferencePmt(std::begin(kReferencePmtBytes),
                                                std::end(kReferencePmtBytes));

inline const std::vector<uint8_t> kReferenceCaPmt(std::begin(kReferenceCaPmtBytes),
                                                  std::end(kReferenceCaPmtBytes));

}  // namespace testkit
