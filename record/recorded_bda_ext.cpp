#include "record/recorded_bda_ext.h"

#include <type_traits>

#include "record/recorded_host_object.h"
#include "record/session_recorder.h"

namespace {

// The plug-in reads at most 255 characters of an answer.
constexpr size_t kAnswerTextUnits = 256;
// The shortest section the plug-in reads, and the CRC it never reads.
constexpr int32_t kSectionLeast = 8;
constexpr int32_t kSectionCrc = 4;
constexpr int32_t kEnquiryAnswer = -1;

const char* Given(const void* p) { return p != nullptr ? "given" : "null"; }

// A record the host passed that the plug-in does not read: the recording
// build must not read it either, for the host may have passed anything.
const char kUnread[] = "unread";

size_t TextUnits(const WCHAR* text) {
    size_t n = 0;
    while (n < kAnswerTextUnits && text[n] != 0) ++n;
    return n;
}

// A call with no arguments: recorded around the plain operation.
template <class Plain>
auto Recorded(SessionRecorder& recorder, const char* operation, Plain plain) {
    RecordedCall call(recorder, operation);
    call.Begin();
    if constexpr (std::is_void_v<decltype(plain())>) {
        plain();
        call.Return();
    } else {
        return call.Return(plain());
    }
}

// A call with one number for its argument.
template <class Plain>
uint8_t RecordedWith(SessionRecorder& recorder, const char* operation, const char* key,
                     int64_t value, Plain plain) {
    RecordedCall call(recorder, operation);
    call.Args().Key(key).Dec(value);
    call.Begin();
    return call.Return(plain());
}

}  // namespace

// The engine is handed the proxy before it is made: it only keeps the
// address until creation is over.
CRecordedBdaExt::CRecordedBdaExt(IBdaExtHost* host)
    : CCorvantaBdaExt(host != nullptr ? &m_Host : nullptr),
      m_bHostGiven(host != nullptr),
      m_Host(m_Recording, host),
      m_Filter(m_Recording) {}

bool CRecordedBdaExt::Create(IBaseFilter* filter) {
    const bool ok = CCorvantaBdaExt::Create(m_Filter.Wrap(filter));
    m_Recording.Created(m_bHostGiven, filter != nullptr, ok ? 1 : 0);
    return ok;
}

void CRecordedBdaExt::DestroyFromHost() {
    // Only the call is written: the instance may be gone when it returns.
    RecordedCall call(m_Recording, "Destroy");
    call.Begin();
    CCorvantaBdaExt::DestroyFromHost();
}

HRESULT CRecordedBdaExt::Transmit(uint32_t code, const void* in, uint32_t inSize, void* out,
                                  uint32_t outSize, uint32_t* bytesReturned) {
    m_Recording.Command(code, in, inSize, out, outSize, bytesReturned);
    const HRESULT hr = CCorvantaBdaExt::Transmit(code, in, inSize, out, outSize, bytesReturned);
    m_Recording.CommandDone(code, hr, out, outSize, bytesReturned);
    return hr;
}

uint8_t CRecordedBdaExt::GetInfo(BdaExtInfo* info) {
    RecordedCall call(m_Recording, "GetInfo");
    call.Args().Key("info").Text(Given(info));
    call.Begin();
    const uint8_t result = CCorvantaBdaExt::GetInfo(info);
    if (result == 0) return call.Return(result);
    return call.Return(result, info, sizeof *info);
}

void CRecordedBdaExt::Reserved1() {
    Recorded(m_Recording, "Reserved1", [this] { CCorvantaBdaExt::Reserved1(); });
}

// The operations that may call the host hold the instance around their
// records too: the host may destroy it inside them.
void CRecordedBdaExt::ResetService() {
    InstanceHold hold(*this);
    Recorded(m_Recording, "ResetService", [this] { CCorvantaBdaExt::ResetService(); });
}

void CRecordedBdaExt::SetService(const ServiceRecord* record, int32_t apply) {
    InstanceHold hold(*this);
    RecordedCall call(m_Recording, "SetService");
    call.Args().Key("apply").Dec(apply).Key("rec");
    if (apply == 0 && record != nullptr) {
        call.Args().Text(kUnread);
    } else {
        call.Args().Bytes(record, sizeof *record);
    }
    call.Begin();
    CCorvantaBdaExt::SetService(record, apply);
    call.Return();
}

// The plain operation touches nothing of the instance after the host's
// entry, so a host may destroy it in there; the records after it do touch
// it, and hold it.
uint8_t CRecordedBdaExt::InvokeHostObject(void* object, uintptr_t first, uintptr_t second) {
    InstanceHold hold(*this);
    RecordedCall call(m_Recording, "InvokeHostObject");
    call.Args().Key("object").Text(Given(object));
    call.Args().Key("first").Dec(static_cast<int64_t>(first));
    call.Args().Key("second").Dec(static_cast<int64_t>(second));
    call.Begin();
    // A null object is the plug-in's own case: nothing to wrap.
    if (object == nullptr)
        return call.Return(CCorvantaBdaExt::InvokeHostObject(object, first, second));
    RecordedHostObject recorded(m_Recording, object);
    return call.Return(CCorvantaBdaExt::InvokeHostObject(recorded.Object(), first, second));
}

uint8_t CRecordedBdaExt::SendSatCommand(const SatCommand* command) {
    RecordedCall call(m_Recording, "SendSatCommand");
    call.Args().Key("rec").Bytes(command, sizeof *command);
    call.Begin();
    return call.Return(CCorvantaBdaExt::SendSatCommand(command));
}

uint8_t CRecordedBdaExt::SetLnbPower(uint8_t on) {
    return RecordedWith(m_Recording, "SetLnbPower", "on", on,
                        [&] { return CCorvantaBdaExt::SetLnbPower(on); });
}

uint8_t CRecordedBdaExt::EnableCi(uint8_t enable) {
    InstanceHold hold(*this);
    return RecordedWith(m_Recording, "EnableCi", "enable", enable,
                        [&] { return CCorvantaBdaExt::EnableCi(enable); });
}

uint8_t CRecordedBdaExt::IsCiEnabled() {
    return Recorded(m_Recording, "IsCiEnabled", [this] { return CCorvantaBdaExt::IsCiEnabled(); });
}

uint8_t CRecordedBdaExt::OpenMmi(int32_t slot) {
    InstanceHold hold(*this);
    return RecordedWith(m_Recording, "OpenMmi", "slot", slot,
                        [&] { return CCorvantaBdaExt::OpenMmi(slot); });
}

uint8_t CRecordedBdaExt::CloseMmi(int32_t slot) {
    return RecordedWith(m_Recording, "CloseMmi", "slot", slot,
                        [&] { return CCorvantaBdaExt::CloseMmi(slot); });
}

uint8_t CRecordedBdaExt::AnswerMmi(int32_t slot, int32_t choice, const WCHAR* text) {
    RecordedCall call(m_Recording, "AnswerMmi");
    call.Args().Key("slot").Dec(slot).Key("choice").Dec(choice).Key("text");
    // Only an enquiry's answer is text; with a menu choice the pointer is
    // meaningless and the plug-in never follows it.
    if (choice != kEnquiryAnswer && text != nullptr) {
        call.Args().Text(kUnread);
    } else {
        call.Args().Bytes(text, text != nullptr ? TextUnits(text) * sizeof(WCHAR) : 0);
    }
    call.Begin();
    return call.Return(CCorvantaBdaExt::AnswerMmi(slot, choice, text));
}

void CRecordedBdaExt::OnSection(const uint8_t* data, int32_t length) {
    RecordedCall call(m_Recording, "OnSection");
    // A section too short for the plug-in is not read at all; of the others
    // everything but the CRC may be, whatever their own length says.
    call.Args().Key("length").Dec(length).Key("data");
    if (data != nullptr && length < kSectionLeast) {
        call.Args().Text(kUnread);
    } else {
        call.Args().Bytes(data, data != nullptr ? static_cast<size_t>(length - kSectionCrc) : 0);
    }
    call.Begin();
    CCorvantaBdaExt::OnSection(data, length);
    call.Return();
}

uint8_t CRecordedBdaExt::Reserved13() {
    return Recorded(m_Recording, "Reserved13", [this] { return CCorvantaBdaExt::Reserved13(); });
}

uint8_t CRecordedBdaExt::Reserved14() {
    return Recorded(m_Recording, "Reserved14", [this] { return CCorvantaBdaExt::Reserved14(); });
}

uint8_t CRecordedBdaExt::Reserved15() {
    return Recorded(m_Recording, "Reserved15", [this] { return CCorvantaBdaExt::Reserved15(); });
}

uint8_t CRecordedBdaExt::Reserved16() {
    return Recorded(m_Recording, "Reserved16", [this] { return CCorvantaBdaExt::Reserved16(); });
}
