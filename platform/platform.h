// The one header the rest of the code includes for the operating system.
// On Windows it is the real SDK; on Linux it is our own subset of the same
// names and types, so every file above this layer is written once.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// windows.h first, as the SDK expects.
#include <windows.h>
// Then the COM and DirectShow declarations.
#include <objbase.h>
#include <strmif.h>
#define ZUVI_W(s) L##s
#else
#include "platform/linux/com_subset.h"
#include "platform/linux/win32_subset.h"
#define ZUVI_W(s) u##s
#endif

#include <cstdint>

static_assert(sizeof(WCHAR) == 2, "host texts are UTF-16");

#include "platform/guarded_load.h"
