#include "record/recorded_bda_ext.h"

#include <type_traits>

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

CRecordedBdaExt::CRecordedBdaExt(IBdaExtHost* host, IBaseFilter* filter, uint8_t& ok)
    : CCorvantaBdaExt(host, filter, ok) {
    Recording().Created(host != nullptr, filter != nullptr, ok);
}

uint8_t CRecordedBdaExt::GetInfo(BdaExtInfo* info) {
    RecordedCall call(Recording(), "GetInfo");
    call.Args().Key("info").Text(Given(info));
    call.Begin();
    const uint8_t result = CCorvantaBdaExt::GetInfo(info);
    if (result == 0) return call.Return(result);
    return call.Return(result, info, sizeof *info);
}

void CRecordedBdaExt::Reserved1() {
    Recorded(Recording(), "Reserved1", [this] { CCorvantaBdaExt::Reserved1(); });
}

void CRecordedBdaExt::ResetService() {
    Recorded(Recording(), "ResetService", [this] { CCorvantaBdaExt::ResetService(); });
}

void CRecordedBdaExt::SetService(const ServiceRecord* record, int32_t apply) {
    RecordedCall call(Recording(), "SetService");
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

uint8_t CRecordedBdaExt::InvokeHostObject(void* object, uintptr_t first, uintptr_t second) {
    RecordedCall call(Recording(), "InvokeHostObject");
    call.Args().Key("object").Text(Given(object));
    call.Args().Key("first").Dec(static_cast<int64_t>(first));
    call.Args().Key("second").Dec(static_cast<int64_t>(second));
    call.Begin();
    return call.Return(CCorvantaBdaExt::InvokeHostObject(object, first, second));
}

uint8_t CRecordedBdaExt::SendSatCommand(const SatCommand* command) {
    RecordedCall call(Recording(), "SendSatCommand");
    call.Args().Key("rec").Bytes(command, sizeof *command);
    call.Begin();
    return call.Return(CCorvantaBdaExt::SendSatCommand(command));
}

uint8_t CRecordedBdaExt::SetLnbPower(uint8_t on) {
    return RecordedWith(Recording(), "SetLnbPower", "on", on,
                        [&] { return CCorvantaBdaExt::SetLnbPower(on); });
}

uint8_t CRecordedBdaExt::EnableCi(uint8_t enable) {
    return RecordedWith(Recording(), "EnableCi", "enable", enable,
                        [&] { return CCorvantaBdaExt::EnableCi(enable); });
}

uint8_t CRecordedBdaExt::IsCiEnabled() {
    return Recorded(Recording(), "IsCiEnabled", [this] { return CCorvantaBdaExt::IsCiEnabled(); });
}

uint8_t CRecordedBdaExt::OpenMmi(int32_t slot) {
    return RecordedWith(Recording(), "OpenMmi", "slot", slot,
                        [&] { return CCorvantaBdaExt::OpenMmi(slot); });
}

uint8_t CRecordedBdaExt::CloseMmi(int32_t slot) {
    return RecordedWith(Recording(), "CloseMmi", "slot", slot,
                        [&] { return CCorvantaBdaExt::CloseMmi(slot); });
}

uint8_t CRecordedBdaExt::AnswerMmi(int32_t slot, int32_t choice, const WCHAR* text) {
    RecordedCall call(Recording(), "AnswerMmi");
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
    RecordedCall call(Recording(), "OnSection");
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
    return Recorded(Recording(), "Reserved13", [this] { return CCorvantaBdaExt::Reserved13(); });
}

uint8_t CRecordedBdaExt::Reserved14() {
    return Recorded(Recording(), "Reserved14", [this] { return CCorvantaBdaExt::Reserved14(); });
}

uint8_t CRecordedBdaExt::Reserved15() {
    return Recorded(Recording(), "Reserved15", [this] { return CCorvantaBdaExt::Reserved15(); });
}

uint8_t CRecordedBdaExt::Reserved16() {
    return Recorded(Recording(), "Reserved16", [this] { return CCorvantaBdaExt::Reserved16(); });
}
