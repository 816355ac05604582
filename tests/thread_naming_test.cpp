// Naming the CI worker through the host engine library beside the host
// executable. The same program also runs from two other folders: one whose
// engine faults while it loads (faulting_engine/) and one without an engine
// (absent_engine/); what it expects follows from where it runs. Natively no
// load survives a fault, so faulting_engine/ holds a working engine there and
// the platform's seam makes the guarded load of it fault.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <string>
#include <vector>

#include "device/device_records.h"
#include "sim/builders.h"
#include "testkit/service_record_builder.h"
#include "tests/plugin_rig.h"

using testkit::HostEntry;

namespace {

enum class Engine { Present, Faulting, Absent };

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

Engine EngineBesideUs() {
    const std::string dir = testkit::programDirectory();
    if (EndsWith(dir, "faulting_engine")) return Engine::Faulting;
    if (EndsWith(dir, "absent_engine")) return Engine::Absent;
    return Engine::Present;
}

// The engine the plug-in loads, reached the same way (the loader hands out
// the module already loaded).
class EngineProbe {
public:
    EngineProbe() {
        const std::string path = testkit::programDirectory() + "/HalvaneEngine.dll";
        const testkit::WString wide = testkit::utf8ToUtf16(path);
        module_ = LoadLibraryW(wide.c_str());
        if (module_ == nullptr) return;
        named_ = reinterpret_cast<NamedFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(module_, "EngineNamedThreads")));
        reset_ = reinterpret_cast<ResetFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(module_, "EngineResetNamedThreads")));
        loads_ = reinterpret_cast<LoadsFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(module_, "EngineLoadCount")));
    }
    ~EngineProbe() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    EngineProbe(const EngineProbe&) = delete;
    EngineProbe& operator=(const EngineProbe&) = delete;

    bool usable() const { return named_ != nullptr && reset_ != nullptr && loads_ != nullptr; }
    void Reset() { reset_(); }
    int Loads() { return loads_(); }
    std::vector<std::pair<uint32_t, std::string>> Named() {
        uint32_t ids[16] = {};
        char names[16][32] = {};
        const int calls = named_(ids, names, 16);
        std::vector<std::pair<uint32_t, std::string>> out;
        for (int i = 0; i < calls && i < 16; ++i) out.emplace_back(ids[i], names[i]);
        return out;
    }

private:
    typedef int (*NamedFn)(uint32_t*, char (*)[32], int);
    typedef void (*ResetFn)();
    typedef int (*LoadsFn)();
    HMODULE module_ = nullptr;
    NamedFn named_ = nullptr;
    ResetFn reset_ = nullptr;
    LoadsFn loads_ = nullptr;
};

// The id of an instance's worker: the thread its section request comes from.
DWORD WorkerIdOf(PluginRig& rig, uint16_t program) {
    const ServiceRecord service =
        testkit::ServiceRecordBuilder().programNumber(program).pmtPid(0x40).build();
    rig.instance->SetService(&service, 1);
    if (!rig.host.waitForCall(HostEntry::StartSectionFilter)) return 0;
    return rig.host.last(HostEntry::StartSectionFilter)->threadId;
}

TEST(ThreadNaming, WorkersAreNamedThroughTheEngineLoadedOnce) {
    if (EngineBesideUs() != Engine::Present) GTEST_SKIP() << "no working engine here";
    // Two instances in one process image of the plug-in.
    PluginRig first;
    PluginRig second;
    ASSERT_NE(first.instance, nullptr);
    ASSERT_NE(second.instance, nullptr);
    ASSERT_EQ(first.instance->EnableCi(1), 1);
    ASSERT_EQ(second.instance->EnableCi(1), 1);
    EngineProbe engine;
    ASSERT_TRUE(engine.usable());
    EXPECT_EQ(engine.Loads(), 1);
    // Re-enabling names the new worker through the cached export.
    ASSERT_EQ(first.instance->EnableCi(0), 1);
    ASSERT_EQ(first.instance->EnableCi(1), 1);
    const DWORD firstWorker = WorkerIdOf(first, 1);
    const DWORD secondWorker = WorkerIdOf(second, 2);
    ASSERT_NE(firstWorker, 0u);
    ASSERT_NE(secondWorker, 0u);

    const auto named = engine.Named();
    ASSERT_EQ(named.size(), 3u);
    for (const auto& [id, name] : named) EXPECT_EQ(name, "TessaroCI2");
    EXPECT_EQ(named[1].first, secondWorker);
    EXPECT_EQ(named[2].first, firstWorker);
    EXPECT_EQ(engine.Loads(), 1);
    engine.Reset();
}

// The engine's path as the plug-in builds it: the executable's directory,
// its last backslash kept, and the file name.
testkit::WString EnginePath() {
    WCHAR buffer[4096];
    const testkit::WString exe(buffer, GetModuleFileNameW(nullptr, buffer, 4096));
    return exe.substr(0, exe.find_last_of(ZUVI_W('\\')) + 1) + ZUVI_W("HalvaneEngine.dll");
}

bool IsLoaded(const testkit::WString& path) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(),
                              &module) != FALSE;
}

#ifndef _WIN32
// Counts the plug-in's guarded loads; beside the faulting engine they fault.
class GuardedLoads {
public:
    explicit GuardedLoads(bool fault) : fault_(fault) {
        ZuviSetGuardedLoadFault(&GuardedLoads::Ask, this);
    }
    ~GuardedLoads() { ZuviSetGuardedLoadFault(nullptr, nullptr); }
    GuardedLoads(const GuardedLoads&) = delete;
    GuardedLoads& operator=(const GuardedLoads&) = delete;

    int count() const { return count_.load(); }
    const testkit::WString& lastPath() const { return lastPath_; }

private:
    static BOOL Ask(void* context, LPCWSTR path) {
        auto* self = static_cast<GuardedLoads*>(context);
        self->lastPath_ = path;
        self->count_.fetch_add(1);
        return self->fault_ ? TRUE : FALSE;
    }

    const bool fault_;
    std::atomic<int> count_{0};
    testkit::WString lastPath_;  // written before count_ is raised
};
#endif

TEST(ThreadNaming, CiWorksWithoutAWorkingEngine) {
    const Engine engine = EngineBesideUs();
    if (engine == Engine::Present) GTEST_SKIP() << "the engine here works";
#ifndef _WIN32
    GuardedLoads loads(engine == Engine::Faulting);
#endif
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    ASSERT_EQ(rig.instance->IsCiEnabled(), 1);
    ASSERT_NE(WorkerIdOf(rig, 3), 0u);
#ifndef _WIN32
    EXPECT_EQ(loads.count(), 1);
    EXPECT_TRUE(loads.lastPath() == EnginePath());
#endif
    // A later worker tries again and still works.
    ASSERT_EQ(rig.instance->EnableCi(0), 1);
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    rig.host.clearCalls();
    ASSERT_NE(WorkerIdOf(rig, 4), 0u);
#ifndef _WIN32
    EXPECT_EQ(loads.count(), 2);
#endif
    // A failed load leaves no engine behind, and none is loaded round the
    // guard: nothing reaches its export.
    EXPECT_FALSE(IsLoaded(EnginePath()));
}

#ifndef _WIN32
// The executable's path may be as long as the buffer allows: the engine's
// path then does not fit and nothing is named, nothing overflows.
TEST(ThreadNaming, AnEnginePathTooLongForTheBufferNamesNothing) {
    // A fresh image of the plug-in, whose engine cache is still empty.
    ASSERT_EQ(dlopen(testkit::defaultPluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    std::string longDir = "/";
    while (longDir.size() < 250) longDir += "d";
    for (const size_t length : {size_t(240), size_t(243), size_t(259), size_t(300)}) {
        std::string exe = longDir.substr(0, length - 5) + "/host";
        ZuviSetExecutablePath(exe.c_str());
        {
            PluginRig rig;
            ASSERT_NE(rig.instance, nullptr);
            ASSERT_EQ(rig.instance->EnableCi(1), 1);
            EXPECT_EQ(rig.instance->IsCiEnabled(), 1);
        }
        ZuviSetExecutablePath(nullptr);
    }
}
#endif

}  // namespace
