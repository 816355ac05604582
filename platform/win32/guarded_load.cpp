// LoadLibraryW under a structured-exception guard. GCC has no __try, so the
// guard is a scope-table entry of this function's unwind data (the
// __try1/__except1 primitives): an exception raised while the library loads
// unwinds to the end of the guarded region and the load counts as failed.
#include <excpt.h>

#include "platform/platform.h"

// Filter of the guarded region: take every exception. Named from the
// region's unwind data, so it needs a plain assembler name.
extern "C" LONG ZuviGuardedLoadFilter(EXCEPTION_POINTERS* /*pointers*/, void* /*frame*/) {
    return EXCEPTION_EXECUTE_HANDLER;
}

__attribute__((noinline)) HMODULE GuardedLoadLibraryW(LPCWSTR path) {
    volatile HMODULE loaded = nullptr;
    // clang-format off
    __try1(ZuviGuardedLoadFilter)
    loaded = LoadLibraryW(path);
    __except1
    // clang-format on
    return loaded;
}
