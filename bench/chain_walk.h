// The floor of the CA PMT builder, for both builds: a bare walk over the
// tag/length chain a builder cannot skip. The program-level descriptors,
// every stream entry (each ES_info_length must be read before the next entry
// is found, and each PID compared), and the descriptors of the streams that
// are taken. It writes nothing and checks nothing, so no builder can be
// faster. In a file of its own, so that it is compiled apart from its
// callers like the builder is.
#pragma once

#include <cstdint>

namespace bench {

// From program_number on, like BuildCaPmt. Returns a digest of the tags so
// that nothing of the walk can be dropped.
uint32_t walkNeededChain(const uint8_t* s, int32_t length, int32_t firstPid, int32_t secondPid);

}  // namespace bench
