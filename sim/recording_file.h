// A recording (record/FORMAT.md) read back: one Record per line of the
// instance the recording begins with, each with its partner (a command's
// answer, a notification's result, a call's return) paired, and checked as
// a whole: version line first, known records with their fields, byte
// strings of their stated length, times that never go back on a thread,
// nothing left open at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace testkit {

// The text before each record in the plug-in's debugger lines.
extern const char* const kRecordMarker;

struct RecordValue {
    enum class Kind { Word, Number, Bytes };
    Kind kind = Kind::Word;
    std::string text;  // as written
    int64_t number = 0;
    std::vector<uint8_t> bytes;
    bool null = false;  // Bytes written as null

    bool operator==(const RecordValue& other) const;
};

struct RecordField {
    std::string key;
    RecordValue value;
};

struct Record {
    static constexpr size_t kNone = static_cast<size_t>(-1);

    size_t line = 0;   // in the file, from 1
    std::string text;  // the record as written, after the time and thread
    uint32_t instance = 0;
    int64_t tMs = 0;
    bool worker = false;
    std::string kind;  // recording, created, call, return, cmd, done, notify, notified, lost, end
    std::string name;  // the operation, command or host entry; empty for the others
    std::vector<RecordField> fields;
    size_t partner = kNone;  // index of the answering record, or of the one answered

    const RecordValue* field(const std::string& key) const;
    int64_t number(const std::string& key) const;  // 0 when missing or not a number
    const std::vector<uint8_t>& bytes(const std::string& key) const;
    bool isNull(const std::string& key) const;  // null or none
};

// "KIND [NAME] key=value...": false with a message.
bool parseRecordBody(const std::string& body, Record& out, std::string& error);
// Same kind, name and fields, however each was spelt.
bool sameRecord(const Record& a, const Record& b);

struct Recording {
    std::vector<Record> records;
    size_t otherLines = 0;      // lines without the marker (another program's output)
    size_t otherInstances = 0;  // records of instances after the first
    uint32_t lost = 0;          // the highest count a lost or end record gives
};

// False with "line N: ..." when the recording does not parse.
bool readRecording(std::istream& in, Recording& out, std::string& error);
bool readRecordingFile(const std::string& path, Recording& out, std::string& error);

}  // namespace testkit
