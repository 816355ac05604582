// Loading a library under a guard against structured exceptions (on Linux,
// the synchronous signals a faulting constructor raises): a load that faults
// counts as a failed load and yields null.
#pragma once

#include "platform/platform.h"

#ifdef _WIN32
HMODULE GuardedLoadLibraryW(LPCWSTR path);
#else
extern "C" ZUVI_PLATFORM_API HMODULE GuardedLoadLibraryW(LPCWSTR path);
#endif
