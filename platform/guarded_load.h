// Loading a library under a guard against structured exceptions: a load that
// raises one counts as a failed load and yields null. The guard is real on
// Windows only (win32/); natively this is a plain load, and tests make a load
// count as faulted through ZuviSetGuardedLoadFault (platform/seams.h).
#pragma once

#include "platform/platform.h"

#ifdef _WIN32
HMODULE GuardedLoadLibraryW(LPCWSTR path);
#else
extern "C" ZUVI_PLATFORM_API HMODULE GuardedLoadLibraryW(LPCWSTR path);
#endif
