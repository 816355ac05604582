#include "record/record_lines.h"

#include "device/device_records.h"

namespace {

struct CommandName {
    uint32_t code;
    const char* name;
};

const CommandName kCommandNames[] = {
    {QORLIX_IOCTL_DISEQC_TRANSMIT, "DISEQC_TRANSMIT"},
    {QORLIX_IOCTL_CONFIG_WRITE, "CONFIG_WRITE"},
    {QORLIX_IOCTL_CONFIG_READ, "CONFIG_READ"},
    {QORLIX_IOCTL_DEVICE_INFO_READ, "DEVICE_INFO_READ"},
    {QORLIX_IOCTL_LNB_CONTROL, "LNB_CONTROL"},
    {QORLIX_IOCTL_CI_GET_STATE, "CI_GET_STATE"},
    {QORLIX_IOCTL_CI_INIT_MMI, "CI_INIT_MMI"},
    {QORLIX_IOCTL_CI_GET_MMI, "CI_GET_MMI"},
    {QORLIX_IOCTL_CI_ANSWER, "CI_ANSWER"},
    {QORLIX_IOCTL_CI_CLOSE_MMI, "CI_CLOSE_MMI"},
    {QORLIX_IOCTL_CI_SEND_PMT, "CI_SEND_PMT"},
};

const char* const kEntryNames[] = {"StartSectionFilter", "StopSectionFilter", "OnMmiMenu",
                                   "OnMmiEnquiry", "OnCiStatus"};

struct OsCallWords {
    const char* name;
    const char* key;
};
const OsCallWords kOsCalls[] = {
    {"CreateEventW", "ok"}, {"CreateThread", "ok"}, {"GetTickCount", "ms"}, {"Sleep", "ms"}};

void CommandWord(RecordLine& line, const char* kind, uint32_t code) {
    line.Word(kind);
    const char* name = RecordCommandName(code);
    if (name != nullptr) {
        line.Word(name);
    } else {
        line.Word("").Hex32(code);
    }
}

// A buffer the driver gets, or "none" for a null one.
void BytesOrNone(RecordLine& line, const void* data, uint32_t size) {
    if (data == nullptr) {
        line.Text("none");
    } else {
        line.Bytes(data, size);
    }
}

}  // namespace

const char* RecordCommandName(uint32_t code) {
    for (const CommandName& known : kCommandNames) {
        if (known.code == code) return known.name;
    }
    return nullptr;
}

const char* RecordEntryName(RecordEntry entry) { return kEntryNames[static_cast<int>(entry)]; }

void WriteCommand(RecordLine& line, uint32_t code, const void* in, uint32_t inSize, const void* out,
                  uint32_t outSize, bool countGiven) {
    CommandWord(line, "cmd", code);
    // A size without a buffer is what the driver gets: nothing to read.
    BytesOrNone(line.Key("in"), in, inSize);
    line.Key("out");
    if (out == nullptr) {
        line.Text("none");
    } else {
        line.Dec(outSize);
        // Only the answer travels in the output buffer; a read's buffer
        // holds whatever the caller's stack held, which is nobody's data.
        if (code == QORLIX_IOCTL_CI_ANSWER) line.Key("entry").Bytes(out, outSize);
    }
    line.Key("count").Text(countGiven ? "given" : "none");
}

void WriteCommandDone(RecordLine& line, uint32_t code, int32_t hr, const void* out,
                      uint32_t outSize, const uint32_t* returned) {
    CommandWord(line, "done", code);
    line.Key("hr").Hex32(static_cast<uint32_t>(hr));
    BytesOrNone(line.Key("out"), out, outSize);
    line.Key("returned");
    if (returned == nullptr) {
        line.Text("none");
    } else {
        line.Dec(*returned);
    }
}

void WriteCreated(RecordLine& line, bool hostGiven, bool filterGiven, uint8_t ok) {
    line.Word("created").Key("host").Text(hostGiven ? "given" : "null");
    line.Key("filter").Text(filterGiven ? "given" : "null").Key("ok").Dec(ok);
}

void WriteReturn(RecordLine& line, const char* operation, const uint8_t* result, const void* record,
                 uint32_t size) {
    line.Word("return").Word(operation);
    if (result != nullptr) line.Key("result").Dec(*result);
    if (record != nullptr) line.Key("rec").Bytes(record, size);
}

void WriteNotifyStart(RecordLine& line, uint32_t pid, uint32_t programNumber) {
    line.Word("notify").Word(RecordEntryName(RecordEntry::StartSectionFilter));
    line.Key("pid").Dec(pid).Key("program").Dec(programNumber);
}

void WriteNotifyStop(RecordLine& line, int32_t requestId) {
    line.Word("notify").Word(RecordEntryName(RecordEntry::StopSectionFilter));
    line.Key("request").Dec(requestId);
}

void WriteNotifyRecord(RecordLine& line, RecordEntry entry, const void* record, uint32_t size) {
    line.Word("notify").Word(RecordEntryName(entry)).Key("rec").Bytes(record, size);
}

void WriteNotified(RecordLine& line, RecordEntry entry, int32_t result) {
    line.Word("notified").Word(RecordEntryName(entry)).Key("result").Dec(result);
}

const char* RecordOsCallName(RecordOsCall call) { return kOsCalls[static_cast<int>(call)].name; }

void WriteOs(RecordLine& line, RecordOsCall call, uint32_t value) {
    const OsCallWords& words = kOsCalls[static_cast<int>(call)];
    line.Word("os").Word(words.name).Key(words.key).Dec(value);
}
