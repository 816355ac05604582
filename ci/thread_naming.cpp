// Naming the CI worker through the host engine library, which is looked for
// beside the host executable and kept for the whole process.
#include <atomic>

#include "ci/engine_path.h"
#include "plugin/corvanta_bda_ext.h"

namespace {

typedef void(WINAPI* SetThreadNameFn)(DWORD threadId, const char* name);

// Process-wide and never unloaded. The export is stored before the module,
// so a reader that sees the module also sees its export.
std::atomic<HMODULE> g_hEngine{nullptr};
std::atomic<SetThreadNameFn> g_pSetThreadName{nullptr};

}  // namespace

void CCorvantaBdaExt::SetWorkerThreadName(DWORD threadId, const char* name) {
    if (g_hEngine.load() != nullptr) {
        SetThreadNameFn name_thread = g_pSetThreadName.load();
        if (name_thread != nullptr) name_thread(threadId, name);
        return;
    }
    WCHAR path[kEnginePathChars];
    // A path that does not fit names nothing.
    if (!EnginePathFromExecutable(path, GetModuleFileNameW(nullptr, path, kEnginePathChars))) {
        return;
    }
    // A load that fails or faults leaves the cache empty, so the next
    // enabling tries again; a second, unguarded load is never made.
    HMODULE engine = GuardedLoadLibraryW(path);
    if (engine == nullptr) return;
    // Through void (*)(): the generic function pointer type, as GetProcAddress's is.
    auto name_thread = reinterpret_cast<SetThreadNameFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(engine, "InternalDebug_SetThreadName")));
    g_pSetThreadName.store(name_thread);
    g_hEngine.store(engine);
    if (name_thread != nullptr) name_thread(threadId, name);
}
