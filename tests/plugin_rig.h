// What every test of the plug-in stands on: the library loaded through its
// exports, a card behind the filter's one input pin, a recording host, and
// (natively) a capture of the debugger output.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/bda_ext_interface.h"
#include "platform/platform.h"
#include "platform/seams.h"
#include "testkit/plugin_loader.h"
#include "testkit/recording_host.h"
#include "testkit/sim_card.h"
#include "testkit/sim_filter.h"
#include "testkit/text.h"
#include "testkit/tk_lock.h"

struct PluginRig {
    testkit::PluginLibrary library;
    testkit::SimCard card;
    testkit::SimFilter filter;
    testkit::RecordingHost host;
    IBdaExtInterface* instance = nullptr;

    explicit PluginRig(bool create = true) {
        filter.addPin(testkit::inputPin(&card));
        if (create) Create();
    }
    ~PluginRig() { Destroy(); }

    IBdaExtInterface* Create(IBdaExtHost* withHost) {
        EXPECT_TRUE(library.loaded()) << library.error();
        if (!library.loaded()) return nullptr;
        instance = library.create(withHost, 0, &filter);
        return instance;
    }
    IBdaExtInterface* Create() { return Create(&host); }

    void Destroy() {
        if (instance == nullptr) return;
        library.destroy(instance);
        instance = nullptr;
        host.markDestroyed();
    }

    BdaExtInfo Info() {
        BdaExtInfo info;
        std::memset(&info, 0xCC, sizeof info);
        EXPECT_EQ(instance->GetInfo(&info), 1);
        return info;
    }
};

#ifndef _WIN32
// Collects the debugger lines (as UTF-8) while it lives.
class DebugCapture {
public:
    DebugCapture() { ZuviSetDebugSink(&DebugCapture::Sink, this); }
    ~DebugCapture() { ZuviSetDebugSink(nullptr, nullptr); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> Lines() {
        testkit::TkLockGuard held(mutex_);
        return lines_;
    }
    void Clear() {
        testkit::TkLockGuard held(mutex_);
        lines_.clear();
    }

private:
    static void Sink(void* context, LPCWSTR text) {
        auto* self = static_cast<DebugCapture*>(context);
        testkit::TkLockGuard held(self->mutex_);
        self->lines_.push_back(testkit::utf16ToUtf8(text));
    }

    testkit::TkMutex mutex_;
    std::vector<std::string> lines_;
};
#endif
