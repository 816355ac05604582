#include "record/session_recorder.h"

#include "zuvi_version.h"

namespace {

const char kRecordMarker[] = "zuvi-rec ";
// Short records take a short buffer: a host's stack is not ours to fill.
constexpr size_t kShortRecord = 128;

// Which threads are inside a host call, across instances: a host may call
// one instance from inside another's notification. Constant-initialised,
// so nothing runs at attach.
std::atomic<DWORD> g_hostThreads[kRecordHostThreads];
// How many calls its thread is inside: a host may call in again from a
// notification on its own thread, and keeps its label. Only the slot's
// own thread touches its depth.
std::atomic<int> g_hostDepths[kRecordHostThreads];
std::atomic<uint32_t> g_instances{0};

// The calling thread's host slot from 1, or 0 for none (the worker).
int HostSlot() {
    const DWORD self = GetCurrentThreadId();
    for (int i = 0; i < kRecordHostThreads; ++i) {
        if (g_hostThreads[i].load(std::memory_order_relaxed) == self) return i + 1;
    }
    return 0;
}

}  // namespace

SessionRecorder::SessionRecorder()
    : m_nInstance(g_instances.fetch_add(1) + 1),
      m_nStartTick(GetTickCount()),
      m_nLost(0),
      m_nLostSaid(0),
      m_nNumber(0) {
    EnterHost();
    EmitWritten<kShortRecord>([](RecordLine& line) {
        line.Word("recording").Key("format").Dec(kRecordFormat).Key("plugin").Text(ZUVI_VERSION);
    });
}

SessionRecorder::~SessionRecorder() {
    EmitWritten<kShortRecord>(
        [this](RecordLine& line) { line.Word("end").Key("lost").Dec(m_nLost.load()); });
}

void SessionRecorder::Created(bool hostGiven, bool filterGiven, uint8_t ok) {
    EmitWritten<kShortRecord>(
        [&](RecordLine& line) { WriteCreated(line, hostGiven, filterGiven, ok); });
    LeaveHost();
}

void SessionRecorder::Command(uint32_t code, const void* in, uint32_t inSize, const void* out,
                              uint32_t outSize, const uint32_t* bytesReturned) {
    EmitWritten<kRecordBodyChars>([&](RecordLine& line) {
        WriteCommand(line, code, in, inSize, out, outSize, bytesReturned != nullptr);
    });
}

void SessionRecorder::CommandDone(uint32_t code, int32_t hr, const void* out, uint32_t outSize,
                                  const uint32_t* bytesReturned) {
    EmitWritten<kRecordBodyChars>(
        [&](RecordLine& line) { WriteCommandDone(line, code, hr, out, outSize, bytesReturned); });
}

void SessionRecorder::NotifyStart(uint32_t pid, uint32_t programNumber) {
    EmitWritten<kShortRecord>(
        [&](RecordLine& line) { WriteNotifyStart(line, pid, programNumber); });
}

void SessionRecorder::NotifyStop(int32_t requestId) {
    EmitWritten<kShortRecord>([&](RecordLine& line) { WriteNotifyStop(line, requestId); });
}

void SessionRecorder::NotifyRecord(RecordEntry entry, const void* record, uint32_t size) {
    EmitWritten<kRecordBodyChars>(
        [&](RecordLine& line) { WriteNotifyRecord(line, entry, record, size); });
}

void SessionRecorder::Notified(RecordEntry entry, int32_t result) {
    EmitWritten<kShortRecord>([&](RecordLine& line) { WriteNotified(line, entry, result); });
}

void SessionRecorder::EmitReturn(const char* operation, const uint8_t* result, const void* record,
                                 uint32_t size) {
    EmitWritten<kRecordBodyChars>(
        [&](RecordLine& line) { WriteReturn(line, operation, result, record, size); });
}

void SessionRecorder::Os(RecordOsCall call, uint32_t value) {
    EmitWritten<kShortRecord>([&](RecordLine& line) { WriteOs(line, call, value); });
}

void SessionRecorder::SayLost() {
    uint32_t said = m_nLostSaid.load();
    const uint32_t lost = m_nLost.load();
    if (lost == said || !m_nLostSaid.compare_exchange_strong(said, lost)) return;
    EmitWritten<kShortRecord>(
        [lost](RecordLine& line) { line.Word("lost").Key("count").Dec(lost); });
}

void SessionRecorder::Emit(const RecordLine& body) {
    if (body.Overflowed()) {
        m_nLost.fetch_add(1);
        return;
    }
    SayLost();
    char head[64];
    RecordLine prefix(head, sizeof head);
    prefix.Text(kRecordMarker).Dec(m_nInstance).Text(" ");
    prefix.Dec(static_cast<DWORD>(GetTickCount() - m_nStartTick)).Text(" ");
    const int slot = HostSlot();
    if (slot == 0) {
        prefix.Text("worker ");
    } else {
        prefix.Text("host").Dec(slot).Text(" ");
    }
    // Numbered as written: the numbers give the order the records were
    // made in, whatever order their lines reach the capture in.
    prefix.Dec(m_nNumber.fetch_add(1)).Text(" ");
    WCHAR text[kRecordLineChars];
    size_t n = 0;
    const RecordLine* const parts[] = {&prefix, &body};
    for (const RecordLine* part : parts) {
        for (size_t i = 0; i < part->Length(); ++i) text[n++] = static_cast<WCHAR>(part->Line()[i]);
    }
    text[n++] = '\n';
    text[n] = 0;
    OutputDebugStringW(text);
}

void SessionRecorder::EnterHost() {
    const int held = HostSlot();
    if (held != 0) {
        g_hostDepths[held - 1].fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const DWORD self = GetCurrentThreadId();
    for (int i = 0; i < kRecordHostThreads; ++i) {
        DWORD free = 0;
        if (!g_hostThreads[i].compare_exchange_strong(free, self)) continue;
        g_hostDepths[i].store(1, std::memory_order_relaxed);
        return;
    }
}

void SessionRecorder::LeaveHost() {
    const int held = HostSlot();
    if (held == 0) return;
    if (g_hostDepths[held - 1].fetch_sub(1, std::memory_order_relaxed) == 1) {
        g_hostThreads[held - 1].store(0);
    }
}

RecordedCall::RecordedCall(SessionRecorder& recorder, const char* operation)
    : m_Recorder(recorder), m_pOperation(operation), m_Line(m_Text, sizeof m_Text) {
    SessionRecorder::EnterHost();
    m_Line.Word("call").Word(operation);
}

RecordedCall::~RecordedCall() { SessionRecorder::LeaveHost(); }

void RecordedCall::Begin() { m_Recorder.Emit(m_Line); }

void RecordedCall::Return() { m_Recorder.EmitReturn(m_pOperation, nullptr, nullptr, 0); }

uint8_t RecordedCall::Return(uint8_t result) {
    m_Recorder.EmitReturn(m_pOperation, &result, nullptr, 0);
    return result;
}

uint8_t RecordedCall::Return(uint8_t result, const void* record, uint32_t size) {
    m_Recorder.EmitReturn(m_pOperation, &result, record, size);
    return result;
}
