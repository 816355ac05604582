// The plug-in as a host meets it: the library loaded by file and its
// exports, a simulated card behind the filter's input pin, and a recording
// host whose hooks take the benchmarks' timestamps.
#pragma once

#include "include/bda_ext_interface.h"
#include "sim/builders.h"
#include "testkit/plugin_rig.h"
#include "testkit/service_record_builder.h"

namespace bench {

// The kit's rig, on the recording host or on the host given.
struct HostRig : testkit::PluginRig {
    explicit HostRig(IBdaExtHost* otherHost = nullptr) : testkit::PluginRig(false) {
        create(otherHost != nullptr ? otherHost : &host);
    }
};

}  // namespace bench
