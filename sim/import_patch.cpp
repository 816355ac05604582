#include "sim/import_patch.h"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "sim/replay_platform.h"

namespace testkit {

namespace {

std::atomic<ReplayPlatform*> g_platform{nullptr};

HANDLE WINAPI ReplayCreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                 BOOL initialState, LPCWSTR name) {
    if (g_platform.load()->creationFails("CreateEventW")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateEventW(attributes, manualReset, initialState, name);
}

HANDLE WINAPI ReplayCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                 LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                 LPDWORD threadId) {
    if (g_platform.load()->creationFails("CreateThread")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateThread(attributes, stackSize, start, parameter, flags, threadId);
}

DWORD WINAPI ReplayGetTickCount() { return g_platform.load()->tick(); }

VOID WINAPI ReplaySleep(DWORD milliseconds) { g_platform.load()->pause(milliseconds); }

DWORD WINAPI ReplayWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return g_platform.load()->wait(handle, milliseconds);
}

VOID WINAPI ReplayAcquireSRWLockExclusive(PSRWLOCK lock) {
    g_platform.load()->lockEntry();
    AcquireSRWLockExclusive(lock);
}

struct Replacement {
    const char* name;
    void* function;
};

const Replacement kReplacements[] = {
    {"CreateEventW", reinterpret_cast<void*>(&ReplayCreateEventW)},
    {"CreateThread", reinterpret_cast<void*>(&ReplayCreateThread)},
    {"GetTickCount", reinterpret_cast<void*>(&ReplayGetTickCount)},
    {"Sleep", reinterpret_cast<void*>(&ReplaySleep)},
    {"WaitForSingleObject", reinterpret_cast<void*>(&ReplayWaitForSingleObject)},
    {"AcquireSRWLockExclusive", reinterpret_cast<void*>(&ReplayAcquireSRWLockExclusive)},
};

struct Patched {
    ULONG_PTR* slot;
    ULONG_PTR original;
};
std::vector<Patched> g_patched;

bool writeSlot(ULONG_PTR* slot, ULONG_PTR value) {
    DWORD old = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
    *slot = value;
    DWORD ignored = 0;
    VirtualProtect(slot, sizeof *slot, old, &ignored);
    return true;
}

const Replacement* replacementFor(const char* name) {
    for (const Replacement& r : kReplacements) {
        if (std::strcmp(r.name, name) == 0) return &r;
    }
    return nullptr;
}

const IMAGE_IMPORT_DESCRIPTOR* kernel32Imports(const BYTE* base) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return nullptr;
    for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "KERNEL32.dll") == 0) return d;
    }
    return nullptr;
}

// Each entry of the descriptor whose name has a replacement, by the names
// the lookup table keeps beside the addresses.
size_t patchEntries(BYTE* base, const IMAGE_IMPORT_DESCRIPTOR& imports) {
    if (imports.OriginalFirstThunk == 0) return 0;
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + imports.OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imports.FirstThunk);
    size_t patched = 0;
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto* byName =
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        const Replacement* r = replacementFor(reinterpret_cast<const char*>(byName->Name));
        if (r == nullptr) continue;
        auto* slot = reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
        const ULONG_PTR original = *slot;
        if (!writeSlot(slot, reinterpret_cast<ULONG_PTR>(r->function))) continue;
        g_patched.push_back({slot, original});
        ++patched;
    }
    return patched;
}

}  // namespace

std::string patchImports(ReplayPlatform& platform, void* module) {
    if (module == nullptr) return "no plug-in module to patch";
    g_platform.store(&platform);
    auto* base = static_cast<BYTE*>(module);
    const IMAGE_IMPORT_DESCRIPTOR* imports = kernel32Imports(base);
    const size_t wanted = sizeof kReplacements / sizeof kReplacements[0];
    const size_t patched = imports != nullptr ? patchEntries(base, *imports) : 0;
    if (patched == wanted) return "";
    restoreImports();
    return "the plug-in's imports of KERNEL32 could not be patched (" + std::to_string(patched) +
           " of " + std::to_string(wanted) +
           "): its wake event, worker thread, clock and pauses are the system's, not the "
           "recording's";
}

void restoreImports() {
    for (const Patched& p : g_patched) writeSlot(p.slot, p.original);
    g_patched.clear();
}

}  // namespace testkit
#endif
