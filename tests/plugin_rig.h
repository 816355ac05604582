// What every test of the plug-in stands on: the kit's rig (the library
// loaded through its exports, a card behind the filter's one input pin, a
// recording host), audited when the case ends, and natively a capture of the
// debugger output.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/bda_ext_interface.h"
#include "platform/platform.h"
#include "sim/plugin_loader.h"
#include "sim/text.h"
#include "testkit/debug_capture.h"
#include "testkit/plugin_rig.h"

struct PluginRig : testkit::PluginRig {
    explicit PluginRig(bool create = true) : PluginRig(create, testkit::defaultPluginPath()) {}
    // The plug-in at `path`: the recording build, say.
    PluginRig(bool create, const std::string& path) : testkit::PluginRig(false, path) {
        if (create) Create();
    }
    // Every case ends with the audit: nothing outstanding, nothing seen.
    ~PluginRig() {
        destroy();
        for (const std::string& problem : audit()) ADD_FAILURE() << problem;
    }

    IBdaExtInterface* Create(IBdaExtHost* withHost) {
        EXPECT_TRUE(library.loaded()) << library.error();
        return create(withHost);
    }
    IBdaExtInterface* Create() { return Create(&host); }
    void Destroy() { destroy(); }

    BdaExtInfo Info() {
        BdaExtInfo info;
        std::memset(&info, 0xCC, sizeof info);
        EXPECT_EQ(instance->GetInfo(&info), 1);
        return info;
    }
};

#ifndef _WIN32
using testkit::DebugCapture;
#endif
