#include "record/session_recorder.h"

#include "zuvi_version.h"

namespace {

const char kRecordMarker[] = "zuvi-rec ";

// Which threads are inside a host call, across instances: a host may call
// one instance from inside another's notification. Constant-initialised,
// so nothing runs at attach.
std::atomic<DWORD> g_hostThreads[kRecordHostThreads];
std::atomic<uint32_t> g_instances{0};

bool OnHostThread() {
    const DWORD self = GetCurrentThreadId();
    for (const std::atomic<DWORD>& slot : g_hostThreads) {
        if (slot.load(std::memory_order_relaxed) == self) return true;
    }
    return false;
}

}  // namespace

SessionRecorder::SessionRecorder()
    : m_nInstance(g_instances.fetch_add(1) + 1),
      m_nStartTick(GetTickCount()),
      m_nLost(0),
      m_nLostSaid(0) {
    EnterHost();
    char text[128];
    RecordLine line(text, sizeof text);
    line.Word("recording").Key("format").Dec(kRecordFormat).Key("plugin").Text(ZUVI_VERSION);
    Emit(line);
}

SessionRecorder::~SessionRecorder() {
    char text[64];
    RecordLine line(text, sizeof text);
    line.Word("end").Key("lost").Dec(m_nLost.load());
    Emit(line);
}

void SessionRecorder::Created(bool hostGiven, bool filterGiven, uint8_t ok) {
    char text[96];
    RecordLine line(text, sizeof text);
    WriteCreated(line, hostGiven, filterGiven, ok);
    Emit(line);
    LeaveHost();
}

void SessionRecorder::Command(uint32_t code, const void* in, uint32_t inSize, const void* out,
                              uint32_t outSize, const uint32_t* bytesReturned) {
    char text[kRecordBodyChars];
    RecordLine line(text, sizeof text);
    WriteCommand(line, code, in, inSize, out, outSize, bytesReturned != nullptr);
    Emit(line);
}

void SessionRecorder::CommandDone(uint32_t code, int32_t hr, const void* out, uint32_t outSize,
                                  const uint32_t* bytesReturned) {
    char text[kRecordBodyChars];
    RecordLine line(text, sizeof text);
    WriteCommandDone(line, code, hr, out, outSize, bytesReturned);
    Emit(line);
}

void SessionRecorder::NotifyStart(uint32_t pid, uint32_t programNumber) {
    char text[96];
    RecordLine line(text, sizeof text);
    WriteNotifyStart(line, pid, programNumber);
    Emit(line);
}

void SessionRecorder::NotifyStop(int32_t requestId) {
    char text[96];
    RecordLine line(text, sizeof text);
    WriteNotifyStop(line, requestId);
    Emit(line);
}

void SessionRecorder::NotifyRecord(RecordEntry entry, const void* record, uint32_t size) {
    char text[kRecordBodyChars];
    RecordLine line(text, sizeof text);
    WriteNotifyRecord(line, entry, record, size);
    Emit(line);
}

void SessionRecorder::Notified(RecordEntry entry, int32_t result) {
    char text[96];
    RecordLine line(text, sizeof text);
    WriteNotified(line, entry, result);
    Emit(line);
}

void SessionRecorder::SayLost() {
    uint32_t said = m_nLostSaid.load();
    const uint32_t lost = m_nLost.load();
    if (lost == said || !m_nLostSaid.compare_exchange_strong(said, lost)) return;
    char text[64];
    RecordLine line(text, sizeof text);
    line.Word("lost").Key("count").Dec(lost);
    Emit(line);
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
    prefix.Text(OnHostThread() ? "host " : "worker ");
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
    const DWORD self = GetCurrentThreadId();
    for (std::atomic<DWORD>& slot : g_hostThreads) {
        DWORD free = 0;
        if (slot.compare_exchange_strong(free, self)) return;
    }
}

void SessionRecorder::LeaveHost() {
    const DWORD self = GetCurrentThreadId();
    for (std::atomic<DWORD>& slot : g_hostThreads) {
        DWORD own = self;
        if (slot.compare_exchange_strong(own, 0)) return;
    }
}

RecordedCall::RecordedCall(SessionRecorder& recorder, const char* operation)
    : m_Recorder(recorder), m_pOperation(operation), m_Line(m_Text, sizeof m_Text) {
    SessionRecorder::EnterHost();
    m_Line.Word("call").Word(operation);
}

RecordedCall::~RecordedCall() { SessionRecorder::LeaveHost(); }

void RecordedCall::Begin() { m_Recorder.Emit(m_Line); }

void RecordedCall::Return() {
    char text[96];
    RecordLine line(text, sizeof text);
    WriteReturn(line, m_pOperation, nullptr, nullptr, 0);
    m_Recorder.Emit(line);
}

uint8_t RecordedCall::Return(uint8_t result) {
    char text[96];
    RecordLine line(text, sizeof text);
    WriteReturn(line, m_pOperation, &result, nullptr, 0);
    m_Recorder.Emit(line);
    return result;
}

uint8_t RecordedCall::Return(uint8_t result, const void* record, uint32_t size) {
    char text[kRecordBodyChars];
    RecordLine line(text, sizeof text);
    WriteReturn(line, m_pOperation, &result, record, size);
    m_Recorder.Emit(line);
    return result;
}
