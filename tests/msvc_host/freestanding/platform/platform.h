// What the host records need of the platform when they are compiled for the
// MSVC target without any SDK: the 16-bit character of host texts.
#pragma once

typedef wchar_t WCHAR;
static_assert(sizeof(WCHAR) == 2, "host texts are UTF-16");
