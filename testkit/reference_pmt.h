// The hand-written reference PMT and its CA PMT (testkit/reference_pmt_bytes.h)
// as byte vectors, and the service whose PMT it is.
#pragma once

#include <cstdint>
#include <iterator>
#include <vector>

#include "sim/builders.h"
#include "testkit/reference_pmt_bytes.h"
#include "testkit/service_record_builder.h"

namespace testkit {

inline const std::vector<uint8_t> kReferencePmt(std::begin(kReferencePmtBytes),
                                                std::end(kReferencePmtBytes));

inline const std::vector<uint8_t> kReferenceCaPmt(std::begin(kReferenceCaPmtBytes),
                                                  std::end(kReferenceCaPmtBytes));

// Program 18 on PMT PID 0x0A0, with 0x101 as its primary PID and track 2
// (0x102) selected: the reference PMT gives it kReferenceCaPmt. Its cookie
// is cookiePattern(0x40).
inline ServiceRecordBuilder referenceService() {
    return ServiceRecordBuilder()
        .programNumber(18)
        .pmtPid(0x0A0)
        .primaryPid(0x101)
        .trackPid(2, 0x102)
        .selectedTrack(2)
        .cookie(cookiePattern(0x40));
}

}  // namespace testkit
