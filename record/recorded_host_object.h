// The host object as the recording build hands it to InvokeHostObject, for
// that one call only: an object whose table's entry 18 records what the
// plug-in passed, calls the host's own entry 18 on the host's object with
// the same values, and records the HRESULT. It lives on the calling
// thread's stack; the host never sees it (its entry gets its own object).
// The table is constant: nothing runs at attach.
#pragma once

#include <cstdint>

#include "include/bda_ext_interface.h"
#include "record/session_recorder.h"

class RecordedHostObject {
public:
    RecordedHostObject(SessionRecorder& recorder, void* object);
    RecordedHostObject(const RecordedHostObject&) = delete;
    RecordedHostObject& operator=(const RecordedHostObject&) = delete;

    // What the plug-in is handed: the place of the table's address, this
    // object's first word.
    void* Object() { return &m_pTable; }

private:
    static HRESULT STDMETHODCALLTYPE Entry(void* self, int32_t code, uintptr_t first,
                                           uintptr_t second);
    // Every other entry: the plug-in calls none of them.
    static HRESULT STDMETHODCALLTYPE Unused(void* self, int32_t code, uintptr_t first,
                                            uintptr_t second);
    static const HostObjectEntry kTable[kHostObjectEntry + 1];

    const HostObjectEntry* m_pTable;  // first, as in any interface
    SessionRecorder* const m_pRecorder;
    void* const m_pObject;
};
