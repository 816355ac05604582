#include "testkit/plugin_rig.h"

#include "sim/audit.h"
#include "sim/tk_thread.h"

#ifndef _WIN32
#include "platform/seams.h"
#endif

namespace testkit {

namespace {

// Kernel objects are counted for the whole process: the count is the one
// the first of the rigs alive together began with, checked by the last.
TkMutex g_rigsMutex;
int g_rigsAlive = 0;
#ifndef _WIN32
long g_kernelObjectsAtFirst = 0;
#endif

}  // namespace

PluginRig::PluginRig(bool create) : PluginRig(create, defaultPluginPath()) {}

PluginRig::PluginRig(bool create, const std::string& path) : library(path) {
    {
        TkLockGuard held(g_rigsMutex);
#ifndef _WIN32
        if (g_rigsAlive == 0) g_kernelObjectsAtFirst = ZuviLiveKernelObjects();
#endif
        ++g_rigsAlive;
    }
    filter.addPin(inputPin(&card));
    if (create) this->create();
}

PluginRig::~PluginRig() {
    destroy();
    TkLockGuard held(g_rigsMutex);
    --g_rigsAlive;
}

IBdaExtInterface* PluginRig::create(IBdaExtHost* withHost) {
    if (!library.loaded()) return nullptr;
    instance = library.create(withHost, 0, &filter);
    return instance;
}

void PluginRig::destroy() {
    if (instance == nullptr) return;
    library.destroy(instance);
    instance = nullptr;
    host.markDestroyed();
}

#ifndef _WIN32
bool kernelObjectsBackTo(long expected, DWORD timeoutMs) {
    for (DWORD waited = 0; waited < timeoutMs && ZuviLiveKernelObjects() != expected;
         waited += 5) {
        tkSleep(5);
    }
    return ZuviLiveKernelObjects() == expected;
}
#endif

std::vector<std::string> PluginRig::audit(DWORD settleMs) {
    // The property set goes with the instance's storage, the last thing a
    // late worker gives back.
    for (DWORD waited = 0; waited < settleMs && card.refCount() != 0; waited += 5) tkSleep(5);
    std::vector<std::string> problems = auditPartners(card, filter, host.violations());
#ifndef _WIN32
    long expected = 0;
    {
        TkLockGuard held(g_rigsMutex);
        if (g_rigsAlive > 1) return problems;  // another rig's objects still count
        expected = g_kernelObjectsAtFirst;
    }
    if (!kernelObjectsBackTo(expected, settleMs)) {
        problems.push_back("kernel objects " + std::to_string(ZuviLiveKernelObjects()) +
                           ", the rigs began with " + std::to_string(expected));
    }
#endif
    return problems;
}

}  // namespace testkit
