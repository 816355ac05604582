// GuardedLoadLibraryW natively: a plain LoadLibraryW, with no guard.
//
// A fault while dlopen runs a library's initialisers cannot be survived
// soundly. The loader holds its lock, and the initialiser may hold any other
// (the allocator's, stdio's, its own). Jumping out of the signal handler
// leaves them held for good; resuming the loader as if the initialiser had
// returned leaves the library marked initialised, so its later initialisers
// run on a half-built state and its destructors run at exit; and a stack
// overflow leaves no stack to handle the fault on. So a library that faults
// while it loads ends the process here, as an unguarded load would.
//
// What the guard promises its caller (a fault counts as a failed load, and
// nothing stays loaded) is reached in tests through the fault seam; the real
// guard is tested on Windows, where it lives.
#include "platform/guarded_load.h"

#include "platform/linux/platform_internal.h"
#include "platform/seams.h"

namespace {

zuvi::platform::Seam<ZuviGuardedLoadFault> g_fault;

}  // namespace

extern "C" {

HMODULE GuardedLoadLibraryW(LPCWSTR path) {
    void* context = nullptr;
    const ZuviGuardedLoadFault fault = g_fault.Get(&context);
    if (path != nullptr && fault != nullptr && fault(context, path) != FALSE) {
        // As a load whose initialiser raised: the loader let the library go.
        zuvi::platform::SetLastErrorValue(zuvi::platform::kErrorDllInitFailed);
        return nullptr;
    }
    return LoadLibraryW(path);
}

void ZuviSetGuardedLoadFault(ZuviGuardedLoadFault fault, void* context) {
    g_fault.Set(fault, context);
}

}  // extern "C"
