// The recording build's recorder: one per instance, inside it, so that it
// costs no allocation. Each record becomes one debugger line,
//   zuvi-rec INSTANCE T_MS THREAD NUMBER RECORD...
// written with OutputDebugStringW from a buffer on the writer's stack: no
// lock, no file, no import the plain DLL lacks, and nothing a command or a
// call waits for. NUMBER counts the instance's lines from 0, so that a
// reader sees a line lost in the capture, or two captures mixed. THREAD is
// hostN for the N-th host thread inside a call at that moment, worker for
// any other. A record too long for a line is dropped and counted (it takes
// no number); the count is said in a "lost" line before the next line
// written, and in the "end" line when the instance goes. record/FORMAT.md
// describes the lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "record/record_line.h"
#include "record/record_lines.h"

// A whole line, prefix and line end included: within the 4,091 characters
// of the system's debug-output buffer.
constexpr size_t kRecordLineChars = 4000;
// What a record's own text may take of it.
constexpr size_t kRecordBodyChars = kRecordLineChars - 64;
// Host threads inside a call at once that are told from the worker.
constexpr int kRecordHostThreads = 16;
constexpr int kRecordFormat = 3;
// A record of the plug-in's other partners (record/partner_lines.h).
constexpr size_t kPartnerRecordChars = 160;

class SessionRecorder {
public:
    // Writes the version line; the creating thread counts as a host thread
    // until Created.
    SessionRecorder();
    // The storage goes: "end lost=N".
    ~SessionRecorder();
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    void Created(bool hostGiven, bool filterGiven, uint8_t ok);

    void Command(uint32_t code, const void* in, uint32_t inSize, const void* out, uint32_t outSize,
                 const uint32_t* bytesReturned);
    void CommandDone(uint32_t code, int32_t hr, const void* out, uint32_t outSize,
                     const uint32_t* bytesReturned);
    void NotifyStart(uint32_t pid, uint32_t programNumber);
    void NotifyStop(int32_t requestId);
    void NotifyRecord(RecordEntry entry, const void* record, uint32_t size);
    void Notified(RecordEntry entry, int32_t result);
    void EmitReturn(const char* operation, const uint8_t* result, const void* record,
                    uint32_t size);
    void Os(RecordOsCall call, uint32_t value);
    // The tick count at the instance's creation: the recorded clock counts
    // from it.
    DWORD StartTick() const { return m_nStartTick; }

    // Writes one record, or counts it lost.
    void Emit(const RecordLine& body);
    // A call to the filter, a pin or the host object, written by `write`.
    template <class Write>
    void EmitPartner(Write write) {
        EmitWritten<kPartnerRecordChars>(write);
    }
    // A record that could not be made at all: said as lost.
    void CountLost() { m_nLost.fetch_add(1); }

    // A host thread is inside a call of the interface table (or creation):
    // its lines say "hostN" (N its slot, from 1), every other thread's say
    // "worker". Two calls under way at once never share a label.
    static void EnterHost();
    static void LeaveHost();

private:
    void SayLost();
    // One record of at most `Chars` characters, written by `write`.
    template <size_t Chars, class Write>
    void EmitWritten(Write write) {
        char text[Chars];
        RecordLine line(text, sizeof text);
        write(line);
        Emit(line);
    }

    const uint32_t m_nInstance;
    const DWORD m_nStartTick;
    std::atomic<uint32_t> m_nLost;
    std::atomic<uint32_t> m_nLostSaid;
    std::atomic<uint32_t> m_nNumber;  // the next line's
};
// What the instance grows by in the recording build.
static_assert(sizeof(SessionRecorder) == 20, "the recorder is five words");

// One host call into the interface table: "call OPERATION ARGS..." when it
// begins, "return OPERATION result=..." when it ends. The thread counts as
// a host thread while the object lives; the object touches the recorder
// only in Begin and the returns, so it may outlive the instance (destruction).
class RecordedCall {
public:
    RecordedCall(SessionRecorder& recorder, const char* operation);
    ~RecordedCall();
    RecordedCall(const RecordedCall&) = delete;
    RecordedCall& operator=(const RecordedCall&) = delete;

    // The arguments, written before Begin.
    RecordLine& Args() { return m_Line; }
    void Begin();
    void Return();
    uint8_t Return(uint8_t result);
    // A result and the record the call filled in.
    uint8_t Return(uint8_t result, const void* record, uint32_t size);

private:
    SessionRecorder& m_Recorder;
    const char* m_pOperation;
    char m_Text[kRecordBodyChars];
    RecordLine m_Line;
};
