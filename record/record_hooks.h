// Where the recording build (ZUVI_RECORDING_BUILD, Corvanta-record.zUVI) hooks the
// plug-in. In the plain build every hook is nothing, or the bare call it
// wraps, so the shipped DLL is the same with these lines as without them.
#pragma once

#ifdef ZUVI_RECORDING_BUILD
#include "record/host_calls.h"
#include "record/session_recorder.h"

#define ZUVI_RECORD(...) __VA_ARGS__
// A call of the host: host->entry(arguments), recorded.
#define ZUVI_HOST_CALL(device, host, entry, ...) \
    Recorded##entry((device).Recording(), (host), __VA_ARGS__)
// The class the exports create: the interface table with its calls recorded.
#define ZUVI_INSTANCE_CLASS CRecordedBdaExt
#else
#define ZUVI_RECORD(...)
#define ZUVI_HOST_CALL(device, host, entry, ...) (host)->entry(__VA_ARGS__)
#define ZUVI_INSTANCE_CLASS CCorvantaBdaExt
#endif
