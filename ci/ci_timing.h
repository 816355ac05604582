// The worker's fixed times, shared with the test kit's stepper, which holds
// the worker in its wait.
#pragma once

#include "platform/platform.h"

constexpr DWORD kWorkerWaitMs = 200;
constexpr DWORD kPmtRequestGiveUpMs = 60000;
constexpr DWORD kWorkerStopWaitMs = 100;
// Long enough for any call a live card or host makes; bounded, since the
// call may itself wait for the destroying thread.
constexpr DWORD kDestroyWaitMs = 1000;
