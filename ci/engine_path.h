// Where the host engine library is looked for: beside the host executable.
// Free of any instance or process state.
#pragma once

#include "platform/platform.h"

constexpr DWORD kEnginePathChars = MAX_PATH;

// Rewrites the executable's path (its first `length` units, as
// GetModuleFileNameW reported them) into "<its directory>\HalvaneEngine.dll".
// False, and nothing to load, when the path was not read, was cut short or
// the result would not fit the buffer with its NUL.
bool EnginePathFromExecutable(WCHAR (&path)[kEnginePathChars], DWORD length);
