// The engine library is looked for beside the host executable and kept for
// the whole process; it is never unloaded, so only what to call is kept.
#include "ci/thread_naming.h"

#include <atomic>

#include "ci/engine_path.h"

namespace {

typedef void(WINAPI* SetThreadNameFn)(DWORD threadId, const char* name);

// Stands for a library that was loaded but has no export.
void WINAPI NameNothing(DWORD /*threadId*/, const char* /*name*/) {}

// One word, published once: null until a load succeeded, then the export or
// NameNothing. A reader never sees a loaded library without what it offers.
std::atomic<SetThreadNameFn> g_pSetThreadName{nullptr};

SetThreadNameFn LoadEngine() {
    WCHAR path[kEnginePathChars];
    // A path that does not fit names nothing.
    if (!EnginePathFromExecutable(path, GetModuleFileNameW(nullptr, path, kEnginePathChars))) {
        return nullptr;
    }
    // A load that fails or faults leaves the cache empty, so the next
    // enabling tries again; a second, unguarded load is never made.
    HMODULE engine = GuardedLoadLibraryW(path);
    if (engine == nullptr) return nullptr;
    // Through void (*)(): the generic function pointer type, as GetProcAddress's is.
    auto exported = reinterpret_cast<SetThreadNameFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(engine, "InternalDebug_SetThreadName")));
    return exported != nullptr ? exported : &NameNothing;
}

}  // namespace

void SetWorkerThreadName(DWORD threadId, const char* name) {
    SetThreadNameFn nameThread = g_pSetThreadName.load(std::memory_order_acquire);
    if (nameThread == nullptr) {
        nameThread = LoadEngine();
        if (nameThread == nullptr) return;
        g_pSetThreadName.store(nameThread, std::memory_order_release);
    }
    nameThread(threadId, name);
}
