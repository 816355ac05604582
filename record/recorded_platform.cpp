// The recording build's platform calls that decide: the plain call, then
// its result written down, so that a replay can answer as the system did.
// A pause is written before it is taken: the next record's time shows its
// length on the recorder's clock.
#include "record/recorded_bda_ext.h"

HANDLE CRecordedBdaExt::CreateWakeEvent() {
    const HANDLE event = CCorvantaBdaExt::CreateWakeEvent();
    m_Recording.Os(RecordOsCall::CreateEvent, event != nullptr ? 1 : 0);
    return event;
}

// The new worker may write its first record before this one: the lines'
// numbers give the order the records were made in, not the order of the
// calls on two threads.
HANDLE CRecordedBdaExt::StartThread(LPTHREAD_START_ROUTINE procedure, LPVOID parameter,
                                    DWORD* threadId) {
    const HANDLE thread = CCorvantaBdaExt::StartThread(procedure, parameter, threadId);
    m_Recording.Os(RecordOsCall::CreateThread, thread != nullptr ? 1 : 0);
    return thread;
}

DWORD CRecordedBdaExt::ReadClock() {
    const DWORD now = CCorvantaBdaExt::ReadClock();
    m_Recording.Os(RecordOsCall::Clock, now - m_Recording.StartTick());  // unsigned: across a wrap
    return now;
}

void CRecordedBdaExt::Pause(DWORD milliseconds) {
    m_Recording.Os(RecordOsCall::Pause, milliseconds);
    CCorvantaBdaExt::Pause(milliseconds);
}
