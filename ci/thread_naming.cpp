// Naming the CI worker through the host engine library, which is looked for
// beside the host executable and kept for the whole process.
#include <atomic>

#include "plugin/corvanta_bda_ext.h"

namespace {

typedef void(WINAPI* SetThreadNameFn)(DWORD threadId, const char* name);

const WCHAR kEngineFile[] = ZUVI_W("HalvaneEngine.dll");
constexpr DWORD kPathChars = MAX_PATH;

// Process-wide and never unloaded. The export is stored before the module,
// so a reader that sees the module also sees its export.
std::atomic<HMODULE> g_hEngine{nullptr};
std::atomic<SetThreadNameFn> g_pSetThreadName{nullptr};

// "<directory of the host executable>\HalvaneEngine.dll", or false when it
// does not fit the buffer (then no thread is named).
bool BuildEnginePath(WCHAR (&path)[kPathChars]) {
    const DWORD length = GetModuleFileNameW(nullptr, path, kPathChars);
    if (length == 0 || length >= kPathChars) return false;  // failed or cut short
    DWORD cut = 0;
    for (DWORD i = 0; i < length; ++i) {
        if (path[i] == ZUVI_W('\\')) cut = i + 1;
    }
    const DWORD fileChars = sizeof kEngineFile / sizeof kEngineFile[0];  // with its NUL
    if (cut + fileChars > kPathChars) return false;
    for (DWORD i = 0; i < fileChars; ++i) path[cut + i] = kEngineFile[i];
    return true;
}

}  // namespace

void CCorvantaBdaExt::SetWorkerThreadName(DWORD threadId, const char* name) {
    if (g_hEngine.load() != nullptr) {
        SetThreadNameFn name_thread = g_pSetThreadName.load();
        if (name_thread != nullptr) name_thread(threadId, name);
        return;
    }
    WCHAR path[kPathChars];
    if (!BuildEnginePath(path)) return;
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
