// The plug-in as a host meets it: the library loaded by file and its
// exports, a simulated card behind the filter's input pin, and a recording
// host whose hooks take the benchmarks' timestamps.
#pragma once

#include "include/bda_ext_interface.h"
#include "testkit/builders.h"
#include "testkit/plugin_loader.h"
#include "testkit/recording_host.h"
#include "testkit/sim_card.h"
#include "testkit/sim_filter.h"

namespace bench {

struct HostRig {
    testkit::PluginLibrary library;
    testkit::SimCard card;
    testkit::SimFilter filter;
    testkit::RecordingHost host;
    IBdaExtInterface* instance = nullptr;

    // With the recording host, or with the host given.
    explicit HostRig(IBdaExtHost* otherHost = nullptr) {
        filter.addPin(testkit::inputPin(&card));
        IBdaExtHost* chosen = otherHost != nullptr ? otherHost : &host;
        if (library.loaded()) instance = library.create(chosen, 0, &filter);
    }
    ~HostRig() {
        if (instance != nullptr) library.destroy(instance);
    }
    HostRig(const HostRig&) = delete;
    HostRig& operator=(const HostRig&) = delete;
};

}  // namespace bench
