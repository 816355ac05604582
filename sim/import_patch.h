// Windows only: the loaded plug-in's import table entries for the platform
// calls a replay answers (CreateEventW, CreateThread, GetTickCount, Sleep,
// WaitForSingleObject from KERNEL32) pointed at the replay's own, which ask
// a ReplayPlatform and call kernel32 for the rest. Plain C++ over the PE
// headers of the module as loaded.
#pragma once

#ifdef _WIN32
#include <string>

namespace testkit {

class ReplayPlatform;

// Empty when every entry was patched; otherwise what was not, and nothing
// stays patched. One platform at a time in a process.
std::string patchImports(ReplayPlatform& platform, void* module);
// Puts every patched entry back.
void restoreImports();

}  // namespace testkit
#endif
