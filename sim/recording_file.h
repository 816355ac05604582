// A recording (record/FORMAT.md) read back: the records of one recording
// of the file, in the order the plug-in made them, each answer with the
// record it answers (a command's answer, a notification's result, a
// call's return), and checked as a whole: version line first, known
// records with their fields, each value within its type, byte strings of
// their stated length and of their record's own size, every numbered line
// present once, times that never go back on a thread, nothing left open
// at the end.
//
// A file may hold several recordings (instances of one process, a host
// started twice within one capture): the last complete one is read, or the
// last of the instance asked for. A debug viewer's saved log reads as it
// is: its columns before each line, lines it split, a UTF-16 save.
// Every length and count is checked against its bound before anything is
// allocated for it.
//
// A replay reads a recording three times, each in memory that does not
// grow with its length: once for where its recordings lie, once to check
// the one chosen as a whole (surveyRecording), and once as it goes
// (RecordStream, from which the replay keeps a window). readRecording
// keeps every record, for a recording small enough to hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// The text before each record in the plug-in's debugger lines.
extern const char* const kRecordMarker;

// The bounds a recording is read within: no record of the plug-in's comes
// near them.
constexpr size_t kRecordMaxBytes = 64 * 1024;      // one byte string
constexpr size_t kRecordMaxLineChars = 64 * 1024;  // one line, a viewer's columns included
constexpr size_t kRecordMaxPieces = 16;            // a line a viewer split
constexpr int64_t kRecordMaxMs = 0xFFFFFFFFLL;     // a time: the tick count's range
constexpr size_t kRecordReorderWindow = 256;       // lines two threads wrote out of turn
constexpr size_t kRecordMaxOpen = 1024;            // records awaiting their answer at once
// A record and its answer at most this many records apart: a replay holds
// what lies between them.
constexpr size_t kRecordMaxAnswerDistance = 16 * 1024;
// Kept whole (readRecording) only up to these.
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

// True for a record format 3 brought (ask, answered, os): a recording of
// format 1 or 2 holds none. `body` is "KIND ...", blanks before it allowed.
bool recordSinceFormat3(const std::string& body);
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
    // A command answered later than this is found (RecordingSummary::stall).
    std::optional<int64_t> stallLimitMs;
};

// A host thread's calls (creation's own thread included).
struct HostLane {
    std::string thread;
    size_t lastCall = Record::kNone;  // its last call before the first Destroy
};

// What a whole reading of a recording learns, without its records.
struct RecordingSummary {
    int format = 0;
    uint32_t lost = 0;                  // the highest count a lost or end record gives
    size_t otherLines = 0;              // lines without the marker (another program's output)
    size_t foreignMarkers = 0;          // lines with the marker but no record after it
    size_t rejoined = 0;                // records put together from lines a viewer split
    bool utf16 = false;                 // the file was saved as UTF-16
    RecordingSpan taken;                // the recording read
    std::vector<RecordingSpan> others;  // the file's other recordings, not read
    size_t count = 0;                   // its records
    Record last;                        // its last record
    size_t created = Record::kNone;     // creation's end (the first created record)
    std::optional<Record> createdRecord;
    size_t destroy = Record::kNone;  // the first Destroy
    std::vector<HostLane> lanes;     // by first call
    // The first command answered later than ReadChoice::stallLimitMs: its
    // line, and how much later.
    size_t stallLine = 0;
    int64_t stallMs = 0;
    // The first QueryInterface that handed out an interface other than the
    // property set or IUnknown: its ask's line.
    size_t foreignInterfaceLine = 0;
};

struct Recording : RecordingSummary {
    std::vector<Record> records;
};

// The chosen recording's records in order, one at a time, checked as they
// come; an answer's partner is the index of what it answers (the record
// answered learns its partner from its answer, later).
class RecordStream {
public:
    // `summary` is the survey's, the span to read among others.
    RecordStream(std::istream& in, const RecordingSummary& summary,
                 const std::function<bool()>& stop);
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // False at the end (error empty) or with "line N: ...".
    bool next(Record& out, std::string& error);
    // After an answer: the time of the record it answers.
    int64_t askedMs() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Opens the recording again for each reading.
using RecordingInput = std::function<std::unique_ptr<std::istream>()>;
RecordingInput recordingFileInput(const std::string& path);

// The records before `line` in the file (all when 0), the last `count` of
// them, each "LINE: THREAD TEXT": what a user reads above a line.
std::vector<std::string> recordsBefore(std::istream& in, const RecordingSummary& summary,
                                       size_t line, size_t count,
                                       const std::function<bool()>& stop = {});

// The whole reading, keeping nothing of the records but what the summary
// holds: false with "line N: ..." when the recording does not parse.
bool surveyRecording(std::istream& in, RecordingSummary& out, std::string& error,
                     const ReadChoice& choice = {}, const std::function<bool()>& stop = {});
bool surveyRecordingFile(const std::string& path, RecordingSummary& out, std::string& error,
                         const ReadChoice& choice = {}, const std::function<bool()>& stop = {});

// The same, keeping every record (at most kRecordMaxRecords of them, their
// byte strings within kRecordMaxTotalBytes); `stop` is asked now and then,
// and a true ends the reading ("interrupted").
bool readRecording(std::istream& in, Recording& out, std::string& error,
                   const ReadChoice& choice = {}, const std::function<bool()>& stop = {});
// The lines of a recording held in memory (a capture, an edit of one).
bool readRecordingLines(const std::vector<std::string>& lines, Recording& out, std::string& error);
// Only a regular file: a pipe or a device may never end.
bool readRecordingFile(const std::string& path, Recording& out, std::string& error,
                       const ReadChoice& choice = {}, const std::function<bool()>& stop = {});

}  // namespace testkit
