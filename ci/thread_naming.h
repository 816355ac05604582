// Naming the CI worker through the host engine library.
#pragma once

#include "platform/platform.h"

// Names the thread through "InternalDebug_SetThreadName" of the engine
// library beside the host executable, loaded once for the whole process.
// Without the library or its export, nothing is named.
void SetWorkerThreadName(DWORD threadId, const char* name);
