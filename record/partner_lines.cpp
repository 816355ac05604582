#include "record/partner_lines.h"

#include "device/device_records.h"

namespace {

// What a failed call left in its out-argument is none of the plug-in's:
// it does not read it, and neither does the record.
const char* Given(HRESULT hr, bool given) {
    if (FAILED(hr)) return "unread";
    return given ? "given" : "null";
}

RecordLine& Answered(RecordLine& line, const char* name, HRESULT hr) {
    return line.Word("answered").Word(name).Key("hr").Hex32(static_cast<uint32_t>(hr));
}

}  // namespace

void WriteAskEnumPins(RecordLine& line) { line.Word("ask").Word("EnumPins"); }

void WriteAnsweredEnumPins(RecordLine& line, HRESULT hr, bool enumeratorGiven) {
    Answered(line, "EnumPins", hr).Key("enum").Text(Given(hr, enumeratorGiven));
}

void WriteAskReset(RecordLine& line) { line.Word("ask").Word("Reset"); }

void WriteAnsweredReset(RecordLine& line, HRESULT hr) { Answered(line, "Reset", hr); }

void WriteAskNext(RecordLine& line, uint32_t count) {
    line.Word("ask").Word("Next").Key("count").Dec(count);
}

void WriteAnsweredNext(RecordLine& line, HRESULT hr, uint32_t pins) {
    Answered(line, "Next", hr).Key("pins").Dec(pins);
}

void WriteAskQueryDirection(RecordLine& line, uint32_t pin) {
    line.Word("ask").Word("QueryDirection").Key("pin").Dec(pin);
}

void WriteAnsweredQueryDirection(RecordLine& line, HRESULT hr, const int32_t* direction) {
    Answered(line, "QueryDirection", hr).Key("direction");
    if (FAILED(hr)) {
        line.Text("unread");
    } else if (direction == nullptr) {
        line.Text("none");
    } else {
        line.Dec(*direction);
    }
}

void WriteAskQueryInterface(RecordLine& line, uint32_t pin, const GUID& iid) {
    line.Word("ask").Word("QueryInterface").Key("pin").Dec(pin).Key("iid");
    // The two a user reads by name; any other as its bytes.
    if (IsEqualGUID(iid, kIidKsPropertySet)) {
        line.Text("IKsPropertySet");
    } else if (IsEqualGUID(iid, kIidUnknown)) {
        line.Text("IUnknown");
    } else {
        line.Bytes(&iid, sizeof iid);
    }
}

void WriteAnsweredQueryInterface(RecordLine& line, HRESULT hr, bool interfaceGiven) {
    Answered(line, "QueryInterface", hr).Key("interface").Text(Given(hr, interfaceGiven));
}

void WriteAskHostObject(RecordLine& line, int entry, int32_t code, uintptr_t first,
                        uintptr_t second) {
    line.Word("ask").Word("HostObject").Key("entry").Dec(entry).Key("code").Dec(code);
    line.Key("first").Dec(static_cast<int64_t>(first));
    line.Key("second").Dec(static_cast<int64_t>(second));
}

void WriteAnsweredHostObject(RecordLine& line, HRESULT hr) { Answered(line, "HostObject", hr); }
