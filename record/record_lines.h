// The records both sides of a replay write: a device command and its
// answer, a notification to the host and its result. The plug-in writes
// them as it works; the replay writes what the plug-in did in the same
// words, so that the two compare record by record.
#pragma once

#include <cstdint>

#include "record/record_line.h"

// The command's name without its QORLIX_IOCTL_ prefix; null for a code the
// device does not know.
const char* RecordCommandName(uint32_t code);

// The host entries the plug-in calls, by their names.
enum class RecordEntry {
    StartSectionFilter,
    StopSectionFilter,
    OnMmiMenu,
    OnMmiEnquiry,
    OnCiStatus
};
const char* RecordEntryName(RecordEntry entry);

// "cmd NAME in=... out=SIZE|none [entry=...] count=given|none": what the
// plug-in hands the driver; entry is the output buffer on entry, where
// CI_ANSWER's answer record travels.
void WriteCommand(RecordLine& line, uint32_t code, const void* in, uint32_t inSize, const void* out,
                  uint32_t outSize, bool countGiven);
// "done NAME hr=0x... out=... returned=N|none": the driver's answer.
void WriteCommandDone(RecordLine& line, uint32_t code, int32_t hr, const void* out,
                      uint32_t outSize, const uint32_t* returned);

// "created host=given|null filter=given|null ok=N": the end of creation.
void WriteCreated(RecordLine& line, bool hostGiven, bool filterGiven, uint8_t ok);
// "return OPERATION [result=N] [rec=...]": a host call's end; result null
// for an operation without one, record null for none.
void WriteReturn(RecordLine& line, const char* operation, const uint8_t* result, const void* record,
                 uint32_t size);

// "notify StartSectionFilter pid=N program=N", "notify StopSectionFilter
// request=N", "notify OnCiStatus rec=..." and the other records.
void WriteNotifyStart(RecordLine& line, uint32_t pid, uint32_t programNumber);
void WriteNotifyStop(RecordLine& line, int32_t requestId);
void WriteNotifyRecord(RecordLine& line, RecordEntry entry, const void* record, uint32_t size);
// "notified ENTRY result=N".
void WriteNotified(RecordLine& line, RecordEntry entry, int32_t result);

// The platform calls whose results decide what the plug-in does, each with
// what the plug-in asked and what it got.
enum class RecordOsCall { CreateEvent, CreateThread, Clock, Pause };
const char* RecordOsCallName(RecordOsCall call);
// "os CreateEventW ok=N", "os CreateThread ok=N", "os GetTickCount ms=N"
// (milliseconds since the instance's creation), "os Sleep ms=N".
void WriteOs(RecordLine& line, RecordOsCall call, uint32_t value);
