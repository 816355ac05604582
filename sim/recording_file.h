// A recording (record/FORMAT.md) read back: one Record per line of one
// recording of the file, in the order the plug-in made them, each with its
// partner (a command's answer, a notification's result, a call's return)
// paired, and checked as a whole: version line first, known records with
// their fields, each value within its type, byte strings of their stated
// length and of their record's own size, every numbered line present once,
// times that never go back on a thread, nothing left open at the end.
//
// A file may hold several recordings (instances of one process, a host
// started twice within one capture): the last complete one is read, or the
// last of the instance asked for. A debug viewer's saved log reads as it
// is: its columns before each line, lines it split, a UTF-16 save.
// Every length and count is checked against its bound before anything is
// allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// The text before each record in the plug-in's debugger lines.
extern const char* const kRecordMarker;

// The bounds a recording is read within: no record of the plug-in's comes
// near them.
constexpr size_t kRecordMaxBytes = 64 * 1024;               // one byte string
constexpr size_t kRecordMaxLineChars = 64 * 1024;           // one line, a viewer's columns included
constexpr size_t kRecordMaxPieces = 16;                     // a line a viewer split
constexpr int64_t kRecordMaxMs = 0xFFFFFFFFLL;              // a time: the tick count's range
constexpr size_t kRecordReorderWindow = 256;                // lines two threads wrote out of turn
constexpr size_t kRecordMaxTotalBytes = size_t{256} << 20;  // all byte strings together
constexpr size_t kRecordMaxRecords = size_t{8} << 20;       // a few days of a menu left open

struct RecordValue {
    enum class Kind { Word, Number, Bytes };
    Kind kind = Kind::Word;
    std::string text;  // as written; empty for bytes (the record's text holds them)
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
    int64_t sequence = -1;  // the line's number in its recording (format 2); -1 without
    int64_t tMs = 0;
    std::string thread;  // host, hostN or worker
    bool worker = false;
    std::string kind;  // recording, created, call, return, cmd, done, notify, notified, lost, end
    std::string name;  // the operation, command or host entry; empty for the others
    std::vector<RecordField> fields;
    size_t partner = kNone;  // index of the answering record, or of the one answered

    const RecordValue* field(const std::string& key) const;
    int64_t number(const std::string& key) const;  // 0 when missing or not a number
    const std::vector<uint8_t>& bytes(const std::string& key) const;
    bool isNull(const std::string& key) const;  // null or none
    bool isUnread(const std::string& key) const;
};

// "KIND [NAME] key=value...": false with a message.
bool parseRecordBody(const std::string& body, Record& out, std::string& error);
// Same kind, name and fields, however each was spelt.
bool sameRecord(const Record& a, const Record& b);

// One recording the file holds.
struct RecordingSpan {
    uint32_t instance = 0;
    size_t firstLine = 0;  // its version line, or its first line without one
    size_t lastLine = 0;
    size_t records = 0;
    bool versioned = false;  // begins with its version line
    bool complete = false;   // has its end line
};

struct ReadChoice {
    std::optional<uint32_t> instance;  // the last recording of this instance
};

struct Recording {
    std::vector<Record> records;
    int format = 0;
    uint32_t lost = 0;                  // the highest count a lost or end record gives
    size_t otherLines = 0;              // lines without the marker (another program's output)
    size_t foreignMarkers = 0;          // lines with the marker but no record after it
    size_t rejoined = 0;                // records put together from lines a viewer split
    bool utf16 = false;                 // the file was saved as UTF-16
    RecordingSpan taken;                // the recording read
    std::vector<RecordingSpan> others;  // the file's other recordings, not read
};

// False with "line N: ..." when the recording does not parse; `stop` is
// asked now and then, and a true ends the reading ("interrupted").
bool readRecording(std::istream& in, Recording& out, std::string& error,
                   const ReadChoice& choice = {}, const std::function<bool()>& stop = {});
// The lines of a recording held in memory (a capture, an edit of one).
bool readRecordingLines(const std::vector<std::string>& lines, Recording& out, std::string& error);
// Only a regular file: a pipe or a device may never end.
bool readRecordingFile(const std::string& path, Recording& out, std::string& error,
                       const ReadChoice& choice = {}, const std::function<bool()>& stop = {});

}  // namespace testkit
