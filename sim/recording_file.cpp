/*
 * Turns the lines of a captured text file into typed, checked records. A first pass looks at line
 * heads alone and chooses one instance's span; a second reads that span through a chain in which
 * LineSource decodes lines, LineWalk finds markers, SpanRecords rejoins split lines and parses
 * them, Reader restores number order, checks and pairs records, and Stream hands them out.
 * RecordingSummary carries the chosen span from one pass to the next, so the input must be rewound
 * or opened again in between. The first error ends the reading.
 */
#include "sim/recording_file.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "include/bda_ext_records.h"

namespace testkit {

// The blank at the end belongs to the marker, so the text handed to parseHead begins with the
// instance column.
const char* const kRecordMarker = "zuvi-rec ";

namespace {

// Lines of this format carry no sequence number: accept takes them in the file's order and refuses
// a numbered one. checkSection also applies a looser rule to them.
constexpr int kFormatWithoutNumbers = 1;
// Format 3 brought the records of the plug-in's calls to the filter, its
// pins and the host object (ask, answered), and the platform's results
// (os records).
constexpr int kFormatWithPartners = 3;
constexpr int kFormatWithPlatform = 3;
constexpr int kFormat = 3;

// What a value may be. Numbers carry their range; a list of words the
// values allowed besides.
enum class Type {
    // The types say what checkType accepts, not how a value is stored: parseValue knows only
    // Number, Bytes and Word, and has chosen among them before the key's type is looked up.
    U8,
    I32,
    U32,
    I64,
    Bytes,
    BytesOrNull,
    // Here "none" is a word of its own. It differs from "null", which parseValue stores as a Bytes
    // value with its null flag set.
    BytesOrNone,
    Given,
    // Takes the words "given" or "none", not a number.
    Count,
    SizeOrNone,
    CountOrNone,
    Word,
    // Allows "unread" by type alone; whether it may stand in a particular record is decided later
    // by checkUnread.
    Read,
    Iid,
    GivenOrUnread,
    NumberOrUnread
};

struct Key {
    const char* key;
    Type type;
};

// The keys each record takes: every one of `required`, none outside it and
// `optional`. A name of "*" stands for any.
struct Shape {
    const char* kind;
    const char* name;
    std::vector<Key> required;
    std::vector<Key> optional;
};

// checkShape finds a record here by kind and name. An empty name means the record takes none,
// while "*" demands a name but does not say which. For an answer such as "return", the name is
// compared afterwards, when pair looks for an open question of the same name. A key in neither
// list makes the record invalid, so a new field must be entered here before it can be read.
const Shape kShapes[] = {
    {"recording", "", {{"format", Type::U32}, {"plugin", Type::Word}}, {}},
    {"created", "", {{"host", Type::Given}, {"filter", Type::Given}, {"ok", Type::U8}}, {}},
    {"call", "GetInfo", {{"info", Type::Given}}, {}},
    {"call", "Reserved1", {}, {}},
    {"call", "ResetService", {}, {}},
    {"call", "SetService", {{"apply", Type::I32}, {"rec", Type::Read}}, {}},
    {"call",
     "InvokeHostObject",
     {{"object", Type::Given}, {"first", Type::I64}, {"second", Type::I64}},
     {}},
    {"call", "SendSatCommand", {{"rec", Type::BytesOrNull}}, {}},
    {"call", "SetLnbPower", {{"on", Type::U8}}, {}},
    {"call", "EnableCi", {{"enable", Type::U8}}, {}},
    {"call", "IsCiEnabled", {}, {}},
    {"call", "OpenMmi", {{"slot", Type::I32}}, {}},
    {"call", "CloseMmi", {{"slot", Type::I32}}, {}},
    {"call", "AnswerMmi", {{"slot", Type::I32}, {"choice", Type::I32}, {"text", Type::Read}}, {}},
    {"call", "OnSection", {{"length", Type::I32}, {"data", Type::Read}}, {}},
    {"call", "Reserved13", {}, {}},
    {"call", "Reserved14", {}, {}},
    {"call", "Reserved15", {}, {}},
    {"call", "Reserved16", {}, {}},
    {"call", "Destroy", {}, {}},
    {"return", "*", {}, {{"result", Type::U8}, {"rec", Type::Bytes}}},
    {"cmd",
     "*",
     {{"in", Type::BytesOrNone}, {"out", Type::SizeOrNone}, {"count", Type::Count}},
     {{"entry", Type::Bytes}}},
    {"done",
     "*",
     {{"hr", Type::U32}, {"out", Type::BytesOrNone}, {"returned", Type::CountOrNone}},
     {}},
    {"notify", "StartSectionFilter", {{"pid", Type::U32}, {"program", Type::U32}}, {}},
    {"notify", "StopSectionFilter", {{"request", Type::I32}}, {}},
    {"notify", "OnCiStatus", {{"rec", Type::BytesOrNull}}, {}},
    {"notify", "OnMmiMenu", {{"rec", Type::BytesOrNull}}, {}},
    {"notify", "OnMmiEnquiry", {{"rec", Type::BytesOrNull}}, {}},
    {"notified", "*", {{"result", Type::I32}}, {}},
    {"ask", "EnumPins", {}, {}},
    {"ask", "Reset", {}, {}},
    {"ask", "Next", {{"count", Type::U32}}, {}},
    {"ask", "QueryDirection", {{"pin", Type::U32}}, {}},
    {"ask", "QueryInterface", {{"pin", Type::U32}, {"iid", Type::Iid}}, {}},
    {"ask",
     "HostObject",
     {{"entry", Type::U32}, {"code", Type::I32}, {"first", Type::I64}, {"second", Type::I64}},
     {}},
    {"answered", "EnumPins", {{"hr", Type::U32}, {"enum", Type::GivenOrUnread}}, {}},
    {"answered", "Reset", {{"hr", Type::U32}}, {}},
    {"answered", "Next", {{"hr", Type::U32}, {"pins", Type::U32}}, {}},
    {"answered", "QueryDirection", {{"hr", Type::U32}, {"direction", Type::NumberOrUnread}}, {}},
    {"answered", "QueryInterface", {{"hr", Type::U32}, {"interface", Type::GivenOrUnread}}, {}},
    {"answered", "HostObject", {{"hr", Type::U32}}, {}},
    {"os", "CreateEventW", {{"ok", Type::U8}}, {}},
    {"os", "CreateThread", {{"ok", Type::U8}}, {}},
    {"os", "GetTickCount", {{"ms", Type::U32}}, {}},
    {"os", "Sleep", {{"ms", Type::U32}}, {}},
    {"lost", "", {{"count", Type::U32}}, {}},
    {"end", "", {{"lost", Type::U32}}, {}},
};

// A host record's own size: a recording that gives another cannot be one
// the plug-in made, and would be cut or padded when replayed.
struct OwnSize {
    const char* kind;
    const char* name;
    const char* key;
    size_t size;
};

// The sizes come from the interface's own structs, so a change to a struct's layout also changes
// which recordings are accepted.
const OwnSize kOwnSizes[] = {
    {"call", "SetService", "rec", sizeof(ServiceRecord)},
    {"call", "SendSatCommand", "rec", sizeof(SatCommand)},
    {"return", "GetInfo", "rec", sizeof(BdaExtInfo)},
    {"notify", "OnCiStatus", "rec", sizeof(CiStatusMsg)},
    {"notify", "OnMmiMenu", "rec", sizeof(MmiMenuMsg)},
    {"notify", "OnMmiEnquiry", "rec", sizeof(MmiEnquiryMsg)},
};

// The answers and what they answer.
struct Answer {
    const char* kind;
    const char* asked;
};
// pair spells out the asked kinds a second time when it decides what to put on its open list, so a
// new pair of kinds has to be added in both places.
const Answer kAnswers[] = {
    {"return", "call"}, {"done", "cmd"}, {"notified", "notify"}, {"answered", "ask"}};

// Null means that the kind answers nothing, which pair uses to tell answers from other records.
const char* askedBy(const std::string& kind) {
    for (const Answer& a : kAnswers) {
        if (kind == a.kind) return a.asked;
    }
    return nullptr;
}

// Words of a text separated by spaces or tabs.
std::vector<std::string> wordsOf(const std::string& text, size_t from = 0) {
    // A run of blanks counts as one separator, and blanks at either end give no empty word: " a  b
    // " yields "a" and "b".
    std::vector<std::string> words;
    size_t i = from;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal (with a sign) or hex after 0x, within int64 (hex within uint64,
// kept as its bits).
bool parseNumber(const std::string& text, int64_t& out) {
    // Both branches demand that the whole text is used up, so "12x" is no number. A lone "0x" is
    // too short for the hex branch and fails in the decimal one, which stops at the x. Hex takes
    // no sign and keeps its 64 bits as they are: 0xFFFFFFFFFFFFFFFF comes out as -1.
    const char* first = text.data();
    const char* last = first + text.size();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint64_t value = 0;
        const auto [end, ec] = std::from_chars(first + 2, last, value, 16);
        if (ec != std::errc() || end != last) return false;
        out = static_cast<int64_t>(value);
        return true;
    }
    const auto [end, ec] = std::from_chars(first, last, out, 10);
    return ec == std::errc() && end == last && !text.empty();
}

// Returns false so that a check can set its message and leave in one statement.
bool fail(size_t line, const std::string& message, std::string& error) {
    error = "line " + std::to_string(line) + ": " + message;
    return false;
}

// LEN:HEX with [N] for N zero bytes, every count checked before its bytes
// are made.
bool parseBytes(const std::string& text, std::vector<uint8_t>& out, std::string& error) {
    // parseValue calls this only for a text with a colon, so the substr calls below have a
    // position to work with. As an example, "6:01[4]FF" states six bytes and gives 01, four zeros
    // and FF.
    const size_t colon = text.find(':');
    int64_t length = 0;
    if (!parseNumber(text.substr(0, colon), length) || length < 0 ||
        length > static_cast<int64_t>(kRecordMaxBytes)) {
        error = "'" + text.substr(0, colon) + "' is no byte count (0 to " +
                std::to_string(kRecordMaxBytes) + ")";
        return false;
    }
    const auto stated = static_cast<size_t>(length);
    out.clear();
    out.reserve(stated);
    const std::string hex = text.substr(colon + 1);
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == '[') {
            const size_t close = hex.find(']', i);
            int64_t zeros = 0;
            if (close == std::string::npos ||
                !parseNumber(hex.substr(i + 1, close - i - 1), zeros) || zeros < 0) {
                error = "a run of zero bytes is written [N]";
                return false;
            }
            // Neither branch lets out grow past stated, so the subtraction cannot wrap. In
            // "4:AA[4]" three bytes are left after AA, and the run of four is refused before any
            // memory is filled.
            if (static_cast<uint64_t>(zeros) > stated - out.size()) {
                error = "hex of the wrong length: " + std::to_string(stated) +
                        " bytes stated, a run of " + std::to_string(zeros) + " zero bytes after " +
                        std::to_string(out.size());
                return false;
            }
            out.insert(out.end(), static_cast<size_t>(zeros), 0);
            i = close + 1;
            continue;
        }
        const int high = hexDigit(hex[i]);
        // A missing second digit becomes -1 as well, and the message below then tells half a byte
        // at the end from characters that are not hex.
        const int low = i + 1 < hex.size() ? hexDigit(hex[i + 1]) : -1;
        if (high < 0 || low < 0) {
            error = i + 1 >= hex.size() && high >= 0
                        ? "hex of the wrong length: half a byte at the end"
                        : "'" + hex.substr(i, 2) + "' is not hex";
            return false;
        }
        // Tested before the push, so that surplus hex is reported at its first byte.
        if (out.size() == stated) {
            error =
                "hex of the wrong length: " + std::to_string(stated) + " bytes stated, more given";
            return false;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    // Too many bytes were refused above, so only too few can get here.
    if (out.size() != stated) {
        error = "hex of the wrong length: " + std::to_string(stated) + " bytes stated, " +
                std::to_string(out.size()) + " given";
        return false;
    }
    return true;
}

// Chooses the kind from the spelling alone, in this order: null, anything with a colon as bytes, a
// number, else a word. A plain word may therefore arrive as a Number, which is why Type::Word
// accepts numbers too.
bool parseValue(const std::string& text, RecordValue& out, std::string& error) {
    if (text.empty()) {
        error = "no value";
        return false;
    }
    // Kept for null, numbers and words, because checkType compares the spelling of "given",
    // "none", "null" and "unread".
    out.text = text;
    if (text == "null") {
        out.kind = RecordValue::Kind::Bytes;
        out.null = true;
        return true;
    }
    if (text.find(':') != std::string::npos) {
        out.kind = RecordValue::Kind::Bytes;
        // The record's own text holds the hex already: kept once.
        out.text.clear();
        out.text.shrink_to_fit();
        return parseBytes(text, out.bytes, error);
    }
    // A word that reads as a number is one (a version, 1.0.0, is not).
    out.kind = parseNumber(text, out.number) ? RecordValue::Kind::Number : RecordValue::Kind::Word;
    return true;
}

bool isNumber(const RecordValue& v, int64_t least, int64_t most) {
    return v.kind == RecordValue::Kind::Number && v.number >= least && v.number <= most;
}

// null is stored under Kind::Bytes too, so the kind alone does not prove that there is content.
bool isBytes(const RecordValue& v) { return v.kind == RecordValue::Kind::Bytes && !v.null; }

// The value within its type; false with what it should be.
bool checkType(const RecordValue& v, Type type, std::string& should) {
    // Each case fills should before it tests, so should has a meaning only when the result is
    // false. Words are matched by their text, which lets one type take numbers and a word
    // together: SizeOrNone accepts both 188 and none.
    switch (type) {
        case Type::U8:
            should = "a number from 0 to 255";
            return isNumber(v, 0, 255);
        case Type::I32:
            should =
                "a number from " + std::to_string(INT32_MIN) + " to " + std::to_string(INT32_MAX);
            return isNumber(v, INT32_MIN, INT32_MAX);
        case Type::U32:
            should = "a number from 0 to " + std::to_string(UINT32_MAX);
            return isNumber(v, 0, UINT32_MAX);
        case Type::I64:
            should = "a number";
            return v.kind == RecordValue::Kind::Number;
        case Type::Bytes:
            should = "bytes (LEN:HEX)";
            return isBytes(v);
        case Type::BytesOrNull:
            should = "bytes or null";
            return v.kind == RecordValue::Kind::Bytes;
        case Type::BytesOrNone:
            should = "bytes or none";
            return isBytes(v) || v.text == "none";
        case Type::Read:
            should = "bytes, null or unread";
            return v.kind == RecordValue::Kind::Bytes || v.text == "unread";
        // "null" is matched by text although its kind is Bytes; parseValue leaves that text in
        // place.
        case Type::Given:
            should = "given or null";
            return v.text == "given" || v.text == "null";
        case Type::Count:
            should = "given or none";
            return v.text == "given" || v.text == "none";
        case Type::SizeOrNone:
        case Type::CountOrNone:
            should = "a number from 0 to " + std::to_string(UINT32_MAX) + " or none";
            return isNumber(v, 0, UINT32_MAX) || v.text == "none";
        case Type::Word:
            should = "a word";
            return v.kind != RecordValue::Kind::Bytes;
        // An interface other than the two named ones has to be written out, as 16: and its hex.
        case Type::Iid:
            should = "IKsPropertySet, IUnknown or 16 bytes";
            return v.text == "IKsPropertySet" || v.text == "IUnknown" ||
                   (isBytes(v) && v.bytes.size() == 16);
        case Type::GivenOrUnread:
            should = "given, null or unread";
            return v.text == "given" || v.text == "null" || v.text == "unread";
        case Type::NumberOrUnread:
            should = "a number from " + std::to_string(INT32_MIN) + " to " +
                     std::to_string(INT32_MAX) + ", none or unread";
            return isNumber(v, INT32_MIN, INT32_MAX) || v.text == "none" || v.text == "unread";
    }
    return false;
}

// Since "*" needs some name, a bare "cmd" finds no shape, and checkShape then reports that it
// needs a name.
const Shape* findShape(const std::string& kind, const std::string& name) {
    for (const Shape& shape : kShapes) {
        if (kind != shape.kind) continue;
        if (std::string(shape.name) == "*" ? !name.empty() : name == shape.name) return &shape;
    }
    return nullptr;
}

// Kept apart from findShape so that checkShape can tell an unknown kind from a known kind with a
// wrong name.
bool knownKind(const std::string& kind) {
    for (const Shape& shape : kShapes) {
        if (kind == shape.kind) return true;
    }
    return false;
}

const Key* findKey(const std::vector<Key>& keys, const std::string& key) {
    for (const Key& k : keys) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

// Measures only bytes that are there: a missing field, null and "unread" pass, and so does a
// record with no entry in the table.
bool checkOwnSizes(const Record& r, std::string& error) {
    for (const OwnSize& own : kOwnSizes) {
        if (r.kind != own.kind || r.name != own.name) continue;
        const RecordValue* v = r.field(own.key);
        if (v == nullptr || !isBytes(*v) || v->bytes.size() == own.size) continue;
        error = r.kind + " " + r.name + ": " + own.key + "= of " + std::to_string(v->bytes.size()) +
                " bytes, where the record is " + std::to_string(own.size);
        return false;
    }
    return true;
}

// Runs as part of parsing, so a failure here is also how a line that a viewer split gets noticed:
// SpanRecords keeps such a line and tries again with the next one appended. A new rule here must
// therefore hold for the record text alone; rules that need the format or earlier records belong
// in Reader::accept.
bool checkShape(const Record& r, std::string& error) {
    if (!knownKind(r.kind)) {
        error = "unknown record '" + r.kind + "'";
        return false;
    }
    const Shape* shape = findShape(r.kind, r.name);
    if (shape == nullptr) {
        error = r.name.empty() ? "'" + r.kind + "' needs a name"
                               : "unknown " + r.kind + " '" + r.name + "'";
        return false;
    }
    const std::string what = r.kind + (r.name.empty() ? "" : " " + r.name);
    for (const Key& key : shape->required) {
        if (r.field(key.key) == nullptr) {
            error = what + ": no " + key.key + "=";
            return false;
        }
    }
    for (size_t i = 0; i < r.fields.size(); ++i) {
        const RecordField& f = r.fields[i];
        const Key* key = findKey(shape->required, f.key);
        if (key == nullptr) key = findKey(shape->optional, f.key);
        if (key == nullptr) {
            error = what + ": unknown field " + f.key + "=";
            return false;
        }
        // Compares with the fields before this one. A repeated key has to be refused because
        // Record::field returns the first match, and the second value would go unnoticed.
        // sameRecord relies on unique keys as well.
        for (size_t j = 0; j < i; ++j) {
            if (r.fields[j].key == f.key) {
                error = what + ": " + f.key + "= given twice";
                return false;
            }
        }
        std::string should;
        if (!checkType(f.value, key->type, should)) {
            // At most 40 characters of the value are quoted, which keeps the message short for a
            // long word.
            error = what + ": " + f.key + "=" + f.value.text.substr(0, 40) + " is not " + should;
            return false;
        }
    }
    return true;
}

// A section the plug-in reads is recorded up to its CRC; one it does not
// read, not at all. Format 1 wrote the section as its own length gave it.
bool checkSection(const Record& r, int format, std::string& error) {
    // checkShape has made sure that data= is there, so the pointer may be used without a test.
    // Data that is null or unread is not measured here.
    if (r.kind != "call" || r.name != "OnSection" || !isBytes(*r.field("data"))) return true;
    const int64_t length = r.number("length");
    const size_t data = r.bytes("data").size();
    // From format 2 on, data holds everything but the 4 CRC bytes, so length=20 goes with 16
    // bytes, and a length below 8 may carry no bytes at all. In format 1 data only has to be no
    // longer than length, where a negative length counts as 0, and length itself must stay within
    // kRecordMaxBytes.
    if (format == kFormatWithoutNumbers
            ? data <= static_cast<size_t>(std::max<int64_t>(length, 0)) &&
                  length <= static_cast<int64_t>(kRecordMaxBytes)
            : length >= 8 && data + 4 == static_cast<size_t>(length)) {
        return true;
    }
    error = "call OnSection: data= of " + std::to_string(data) +
            " bytes for length=" + std::to_string(length) +
            (format == kFormatWithoutNumbers ? "" : " (a section is recorded up to its CRC)");
    return false;
}

// The platform's results came with format 3: an older recording that holds
// one was edited by hand from another format.
bool checkOsFormat(const Record& r, int format, std::string& error) {
    if (r.kind != "os" || format >= kFormatWithPlatform) return true;
    error = "os " + r.name + " in a format " + std::to_string(format) +
            " recording (the platform's results are recorded from format " +
            std::to_string(kFormatWithPlatform) + " on)";
    return false;
}

// "unread" stands only where the plug-in reads nothing: a menu choice's
// text, the record of a service not applied, a section too short.
bool checkUnread(const Record& r, std::string& error) {
    struct Where {
        const char* name;
        const char* key;
        bool (*unread)(const Record&);
    };
    // Each test looks at another field of the same record and says whether the plug-in skips this
    // one: OnSection with length=7 may say data=unread, with length=8 it may not.
    static const Where kWhere[] = {
        {"AnswerMmi", "text", [](const Record& x) { return x.number("choice") != -1; }},
        {"SetService", "rec", [](const Record& x) { return x.number("apply") == 0; }},
        {"OnSection", "data", [](const Record& x) { return x.number("length") < 8; }},
    };
    if (r.kind != "call") return true;
    for (const Where& w : kWhere) {
        // Passed over are rows for another call, fields that were read, and unread fields whose
        // condition holds; what is left is an error.
        if (r.name != w.name || !r.isUnread(w.key) || w.unread(r)) continue;
        error = "call " + r.name + ": " + w.key + "=unread, where the plug-in reads it";
        return false;
    }
    return true;
}

// A record awaiting its answer.
struct Asked {
    size_t index = 0;  // in the recording's order
    size_t line = 0;
    int64_t tMs = 0;
    std::string thread;
    std::string kind;
    std::string name;
    // Empty when the iid was given as bytes, since parseValue clears the text of those.
    std::string iid;  // a QueryInterface's
};

// The filter's and the host object's records came with format 3; an
// answer's out-argument is "unread" exactly when its call failed.
bool checkPartnerAnswer(const Record& r, int format, std::string& error) {
    if (r.kind != "ask" && r.kind != "answered") return true;
    if (format < kFormatWithPartners) {
        error = "'" + r.kind + " " + r.name + "' in a format " + std::to_string(format) +
                " recording (format " + std::to_string(kFormatWithPartners) + " brought them)";
        return false;
    }
    // hr is recorded as an unsigned 32-bit number; taken as signed, its top bit becomes the sign.
    // 0x80004005 is then below zero and a failure, while 0 and 1 are successes. An "ask" has no
    // hr, so number gives 0, and the loop below skips it.
    const bool failed = static_cast<int32_t>(static_cast<uint32_t>(r.number("hr"))) < 0;
    for (const char* key : {"enum", "interface", "direction"}) {
        if (r.kind != "answered" || r.field(key) == nullptr || r.isUnread(key) == failed) continue;
        error = "answered " + r.name + ": " + key + "=" + r.field(key)->text +
                (failed ? " after a failed call, which leaves nothing the plug-in reads (unread)"
                        : ": unread only after a failed call");
        return false;
    }
    return true;
}

// The answer's partner: the latest open record of its thread it answers.
// After a lost line an answer may have lost what it answers, and stays alone.
bool pair(Record& r, size_t index, std::vector<Asked>& open, bool lost, Asked& answered,
          std::string& error) {
    // Questions are put on the open list and answers take them off again. The kinds "recording",
    // "created", "os", "lost" and "end" are neither and pass through unchanged.
    const char* asked = askedBy(r.kind);
    if (asked == nullptr) {
        // Destroy is never put on the open list, so a recording may end after it without counting
        // as cut off inside a call.
        if ((r.kind == "call" || r.kind == "cmd" || r.kind == "notify" || r.kind == "ask") &&
            r.name != "Destroy") {
            // After a loss an old one's answer may be gone: the oldest gives way.
            if (open.size() >= kRecordMaxOpen && lost) open.erase(open.begin());
            if (open.size() >= kRecordMaxOpen) {
                return fail(r.line,
                            "more than " + std::to_string(kRecordMaxOpen) +
                                " records awaiting their answers at once",
                            error);
            }
            const RecordValue* iid = r.kind == "ask" ? r.field("iid") : nullptr;
            open.push_back(
                Asked{index, r.line, r.tMs, r.thread, r.kind, r.name, iid ? iid->text : ""});
        }
        return true;
    }
    // Searched from the newest, so nested calls pair like brackets: with two open calls of the
    // same name on one thread, the first return closes the later one.
    for (size_t i = open.size(); i-- > 0;) {
        const Asked& question = open[i];
        if (question.thread != r.thread || question.kind != asked || question.name != r.name)
            continue;
        // Both indexes count accepted records, not lines of the file. RecordWindow::partnerOf
        // stops looking after the same distance, so the two have to use one limit. An answer
        // exactly that many records later still passes.
        if (index - question.index > kRecordMaxAnswerDistance) {
            return fail(question.line,
                        "'" + question.kind + " " + question.name + "' is answered on line " +
                            std::to_string(r.line) + ", " + std::to_string(index - question.index) +
                            " records later: a replay holds at most " +
                            std::to_string(kRecordMaxAnswerDistance) +
                            " records between a record and its answer; cut the recording "
                            "(record/FORMAT.md)",
                        error);
        }
        // Only the answer gets its partner here, because the question may have been handed on
        // already. RecordWindow::readOne and readRecording write the other direction.
        r.partner = question.index;
        answered = question;
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    if (lost) return true;
    return fail(
        r.line,
        "'" + r.kind + " " + r.name + "' answers no " + asked + " of its thread (" + r.thread + ")",
        error);
}

// Accepts "worker", "host" and "host1" to "host64". The test of word[4] refuses a leading zero, so
// "host01" is out, and so is hex such as "host0x5", which parseNumber alone would take.
bool isThread(const std::string& word) {
    if (word == "worker" || word == "host") return true;
    if (word.size() < 5 || word.compare(0, 4, "host") != 0) return false;
    int64_t slot = 0;
    return parseNumber(word.substr(4), slot) && slot >= 1 && slot <= 64 && word[4] != '0';
}

// The columns after the marker: instance, time, thread, number (from format 2).
struct Head {
    uint32_t instance = 0;
    // -1 when the line has no number. accept compares this with the format, and Reader::take uses
    // it to skip the reordering.
    int64_t sequence = -1;
    int64_t tMs = 0;
    std::string thread;
    size_t bodyAt = 0;  // in the text after the marker
    std::string kind;
};

// Stricter than parseNumber, which also takes a minus sign and hex: a first column of "-5" or
// "0x10" makes the text foreign, not malformed.
bool allDigits(const std::string& word) {
    return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

// What follows a marker: a record head, another program's text that
// happens to hold the marker (it does not look like a head), or a head
// out of its ranges (`problem` says which).
enum class HeadKind { Record, Foreign, Malformed };

// No record's kind is a number, so a number after the thread is the line's.
HeadKind parseHead(const std::string& text, Head& out, std::string& problem) {
    // Tests the look of the columns first and their ranges second, because only text that looks
    // like a head may stop the reading. "3 120 host 7 call GetInfo info=given" gives instance 3,
    // time 120 ms, thread "host", number 7 and kind "call". Without the 7, the kind is the fourth
    // word and sequence stays -1.
    const std::vector<std::string> words = wordsOf(text);
    if (words.size() < 4 || !allDigits(words[0]) || !allDigits(words[1]) || !isThread(words[2])) {
        return HeadKind::Foreign;
    }
    int64_t instance = 0;
    // Digits too many for 64 bits make parseNumber fail and are reported here too, cut to 24
    // characters in the message.
    if (!parseNumber(words[0], instance) || instance <= 0 || instance > UINT32_MAX) {
        problem = "'" + words[0].substr(0, 24) + "' is no instance number (1 to " +
                  std::to_string(UINT32_MAX) + ")";
        return HeadKind::Malformed;
    }
    out.instance = static_cast<uint32_t>(instance);
    if (!parseNumber(words[1], out.tMs) || out.tMs > kRecordMaxMs) {
        problem = "'" + words[1].substr(0, 24) + "' is no time in ms (0 to " +
                  std::to_string(kRecordMaxMs) + ")";
        return HeadKind::Malformed;
    }
    out.thread = words[2];
    size_t kindAt = 3;
    out.sequence = -1;
    if (allDigits(words[3])) {
        // A number must still be followed by a kind, hence the demand for a fifth word.
        if (!parseNumber(words[3], out.sequence) || out.sequence > UINT32_MAX || words.size() < 5) {
            problem = "'" + words[3].substr(0, 24) + "' is no line number (0 to " +
                      std::to_string(UINT32_MAX) + ") before a record";
            return HeadKind::Malformed;
        }
        kindAt = 4;
    }
    out.kind = words[kindAt];
    // The body begins at the record's kind.
    size_t at = 0;
    // Each column is searched from the end of the one before it, so equal columns, as in "1 1 host
    // 1 call", are not mixed up. For "3 120 host 7 call" the loop ends at 12, and the blank after
    // it puts bodyAt at 13.
    for (size_t w = 0; w < kindAt; ++w) at = text.find(words[w], at) + words[w].size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    out.bodyAt = at;
    return HeadKind::Record;
}

// Where a record begins in a line: the marker at the line's start or after
// a column's end.
size_t markerAt(const std::string& line) {
    // A marker inside a word does not count, but the search goes on behind it: in "xzuvi-rec [1]
    // zuvi-rec " the first has an x before it and the second, after a blank, is taken.
    for (size_t at = line.find(kRecordMarker); at != std::string::npos;
         at = line.find(kRecordMarker, at + 1)) {
        if (at == 0) return at;
        const char before = line[at - 1];
        if (before == ' ' || before == '\t' || before == ']' || before == ':' || before == '|')
            return at;
    }
    return std::string::npos;
}

// A byte no record holds: records are printable ASCII.
std::optional<uint8_t> foreignByte(const std::string& text) {
    // A tab passes because wordsOf takes it as a separator. The first foreign byte is returned,
    // for the message.
    for (const char c : text) {
        const auto b = static_cast<uint8_t>(c);
        if ((b < 0x20 && b != '\t') || b > 0x7E) return b;
    }
    return std::nullopt;
}

std::string hexByte(uint8_t b) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[b >> 4] + kDigits[b & 0xF];
}

// The line with its first `columns` columns and the one blank after them
// taken off: the rest of a line a viewer split.
std::string withoutColumns(const std::string& line, size_t columns) {
    // With two columns, "12 0.5 ven" leaves "ven". Only one blank is removed after the columns: a
    // second one belongs to the record, where it may be the gap between two fields. A line with
    // fewer columns leaves an empty text.
    size_t at = 0;
    for (size_t c = 0; c < columns; ++c) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    }
    if (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return line.substr(at);
}

// Pass one: where each recording lies, from the heads alone.
class Survey {
public:
    void seen(size_t line) { lines_ = line; }
    size_t lines() const { return lines_; }

    // A version line opens a new span even if its instance number was seen before, since one file
    // may hold several recordings with equal numbers. A record whose instance has no span yet
    // opens one as well, marked as unversioned. Spans of different instances may overlap, so
    // lastLine is only the last line of this one.
    void take(size_t line, const Head& head) {
        lines_ = line;
        RecordingSpan* span = open(head.instance);
        if (head.kind == "recording" || span == nullptr) {
            spans_.push_back(RecordingSpan{});
            span = &spans_.back();
            span->instance = head.instance;
            span->firstLine = line;
            span->versioned = head.kind == "recording";
        }
        span->lastLine = line;
        ++span->records;
        if (head.kind == "end") span->complete = true;
    }

    // The span to read, or null with a message.
    const RecordingSpan* choose(const ReadChoice& choice, std::string& error) const {
        // Takes the last matching span that has both a version line and an end record; without
        // one, the last matching span in whatever state. The result points into spans_ and is good
        // only as long as the Survey lives and takes no more records.
        const RecordingSpan* last = nullptr;
        const RecordingSpan* lastComplete = nullptr;
        for (const RecordingSpan& s : spans_) {
            if (choice.instance && s.instance != *choice.instance) continue;
            last = &s;
            if (s.complete && s.versioned) lastComplete = &s;
        }
        if (last == nullptr) {
            error = choice.instance ? "no record of instance " + std::to_string(*choice.instance) +
                                          " in the recording"
                                    : "no record (lines with 'zuvi-rec ') in the recording";
            return nullptr;
        }
        return lastComplete != nullptr ? lastComplete : last;
    }

    const std::vector<RecordingSpan>& spans() const { return spans_; }

private:
    RecordingSpan* open(uint32_t instance) {
        // From the back, so that a record goes to the newest span of its instance.
        for (size_t i = spans_.size(); i-- > 0;) {
            if (spans_[i].instance == instance) return &spans_[i];
        }
        return nullptr;
    }

    std::vector<RecordingSpan> spans_;
    size_t lines_ = 0;
};

// Pass two and three: the chosen recording's records, put in their
// numbers' order and checked one by one, handed on as they are ready.
class Reader {
public:
    // Keeps references to the three arguments, which must outlive the Reader.
    Reader(RecordingSummary& out, std::string& error, std::deque<Record>& ready)
        : out_(out), error_(error), ready_(ready) {}

    const Asked& answered() const { return answered_; }

    bool take(Record&& r) {
        // The version line is the first line made: without it nothing is in order.
        if (r.sequence < 0 || (next_ == 0 && r.kind != "recording")) return accept(std::move(r));
        // Below next_ the number was handed on already; in pending_ it is still waiting. Either
        // way this line is its second appearance.
        if (r.sequence < static_cast<int64_t>(next_) || pending_.count(r.sequence) != 0) {
            return fail(r.line,
                        "line number " + std::to_string(r.sequence) + " of instance " +
                            std::to_string(r.instance) + " comes twice (" + firstOf(r.sequence) +
                            "): two recordings are mixed in this file (two programs captured "
                            "at once?); capture one at a time, or keep one program's lines",
                        error_);
        }
        // Saved now, because r is moved into pending_ next and gap may need its line.
        const size_t line = r.line;
        pending_.emplace(r.sequence, std::move(r));
        while (!pending_.empty() && pending_.begin()->first == static_cast<int64_t>(next_)) {
            Record ready = std::move(pending_.begin()->second);
            pending_.erase(pending_.begin());
            ++next_;
            if (!accept(std::move(ready))) return false;
        }
        // With so many later lines waiting, next_ counts as lost and not as late. The limit also
        // bounds what pending_ can hold.
        if (pending_.size() > kRecordReorderWindow) return gap(line);
        return true;
    }

    bool finish(size_t lastLine) {
        // At the end of the input no missing number can still arrive, so one waiting line is
        // enough for a gap.
        if (!pending_.empty()) return gap(pending_.begin()->second.line);
        if (accepted_ == 0) {
            return fail(lastLine, "no record (lines with 'zuvi-rec ') in the recording", error_);
        }
        // A loss may have taken an answer with it; the replay fails that command.
        if (!open_.empty() && out_.lost == 0) {
            // The newest open record is named, as the one the recording broke off in.
            const Asked& r = open_.back();
            return fail(r.line,
                        "truncated: the recording ends inside '" + r.kind + " " + r.name + "'",
                        error_);
        }
        return true;
    }

private:
    // The numbers of the last lines accepted, with their lines.
    static constexpr size_t kRecent = 4 * kRecordReorderWindow;

    // Call it only for a number that has come before. From next_ on such a number is in pending_,
    // so the lookup inserts nothing. Below next_, its slot in recent_ holds it until a number
    // kRecent higher takes the slot; another number there means the first appearance is too far
    // back to name its line.
    std::string firstOf(int64_t sequence) {
        if (sequence >= static_cast<int64_t>(next_)) {
            return "first on line " + std::to_string(pending_[sequence].line);
        }
        const auto& seen = recent_[static_cast<size_t>(sequence) % kRecent];
        return seen.first == sequence
                   ? "first on line " + std::to_string(seen.second)
                   : "first more than " + std::to_string(kRecent) + " lines before";
    }

    // Needs a waiting line in pending_, from which it takes the instance number.
    bool gap(size_t line) {
        return fail(line,
                    "line number " + std::to_string(next_) + " of instance " +
                        std::to_string(pending_.begin()->second.instance) +
                        " is missing, and later ones are here: lines were lost between the "
                        "plug-in and this file (a full debug-output buffer, an edit); "
                        "capture again, or cut the recording before the gap (record/FORMAT.md)",
                    error_);
    }

    // Takes one record whose turn has come. The version line is dealt with first because the
    // checks after it depend on out_.format. Pairing comes last, when the record is known to be
    // valid, and is given accepted_ as the index, which is the record's place in the recording.
    // That index matches the place in ready_'s order only because the count goes up once for each
    // record pushed.
    bool accept(Record&& r) {
        if (ended_) return fail(r.line, "a record after the instance's end", error_);
        if (accepted_ == 0) {
            if (r.kind != "recording") {
                return fail(r.line,
                            "a recording begins with its version line ('recording format=" +
                                std::to_string(kFormat) +
                                "'): the capture began after the instance was created; start "
                                "the capture before the host",
                            error_);
            }
            const int64_t format = r.number("format");
            if (format < kFormatWithoutNumbers || format > kFormat) {
                return fail(r.line,
                            "format " + r.field("format")->text + " is not one this reads (" +
                                std::to_string(kFormatWithoutNumbers) + " to " +
                                std::to_string(kFormat) + ")",
                            error_);
            }
            out_.format = static_cast<int>(format);
        } else if (r.kind == "recording") {
            return fail(r.line, "a second version line for one instance", error_);
        }
        const bool numbered = out_.format != kFormatWithoutNumbers;
        // Numbers are all or nothing: format 1 has none, and later formats must have one on each
        // line, since a line without it could not be put in order.
        if (numbered != (r.sequence >= 0)) {
            return fail(r.line,
                        numbered ? "a line without its number in a format " +
                                       std::to_string(out_.format) + " recording"
                                 : std::string("a numbered line in a format 1 recording"),
                        error_);
        }
        std::string problem;
        if (!checkOwnSizes(r, problem) || !checkSection(r, out_.format, problem) ||
            !checkUnread(r, problem) || !checkPartnerAnswer(r, out_.format, problem) ||
            !checkOsFormat(r, out_.format, problem)) {
            return fail(r.line, problem, error_);
        }
        // Times are compared within one thread only. A host line of 90 ms may follow a worker line
        // of 100 ms, but not another host line of 100 ms; equal times pass.
        const auto last = lastTime_.find(r.thread);
        if (last != lastTime_.end() && r.tMs < last->second.first) {
            return fail(r.line,
                        "time goes back: " + std::to_string(r.tMs) + " ms after " +
                            std::to_string(last->second.first) + " ms on line " +
                            std::to_string(last->second.second) + " (the same thread, " + r.thread +
                            ")",
                        error_);
        }
        lastTime_[r.thread] = {r.tMs, r.line};
        if (r.kind == "lost" || r.kind == "end") {
            // The largest count is kept, not a sum: count=3 in a "lost" record followed by lost=3
            // in the "end" record leaves 3. From the first loss on, pair and finish are lenient
            // about missing partners.
            const int64_t lost = r.number(r.kind == "lost" ? "count" : "lost");
            if (lost > out_.lost) out_.lost = static_cast<uint32_t>(lost);
        }
        // From here on a further record is refused by the test at the top.
        ended_ = r.kind == "end";
        if (r.sequence >= 0) {
            // The first numbered record creates the slots, so a format 1 recording never has them.
            // They start at -1, which matches no number and so keeps an unused slot from being
            // taken for number 0.
            if (recent_.empty()) recent_.assign(kRecent, {-1, 0});
            recent_[static_cast<size_t>(r.sequence) % kRecent] = {r.sequence, r.line};
        }
        if (!pair(r, accepted_, open_, out_.lost > 0, answered_, error_)) return false;
        ++accepted_;
        ready_.push_back(std::move(r));
        return true;
    }

    RecordingSummary& out_;
    std::string& error_;
    std::deque<Record>& ready_;
    std::map<int64_t, Record> pending_;
    size_t next_ = 0;
    size_t accepted_ = 0;
    std::vector<Asked> open_;
    Asked answered_;
    std::vector<std::pair<int64_t, size_t>> recent_;              // by number modulo kRecent
    std::map<std::string, std::pair<int64_t, size_t>> lastTime_;  // by thread: time and line
    bool ended_ = false;
};

// The file's lines, in UTF-8 or UTF-16 (either order, with or without its
// mark), each at most kRecordMaxLineChars: the rest of a longer one is
// read past, never kept.
class LineSource {
public:
    LineSource(std::istream& in, const std::function<bool()>& stop) : in_(in), stop_(stop) {}

    // Known once start has looked at the first bytes, so ask only after a line was read.
    bool utf16() const { return units_ != 1; }
    bool stopped() const { return stopped_; }

    // False at the end; `cut` when the line was longer than kept.
    bool next(std::string& line, bool& cut) {
        line.clear();
        cut = false;
        if (!started_) start();
        bool any = false;
        // Ends at a newline or when unit has nothing more. any tells an empty line, which is still
        // a line, from the end of the input, and lets a last line without a newline through.
        for (int32_t c; (c = unit()) >= 0;) {
            any = true;
            // Compared as a whole unit: in UTF-16 the character U+010A contains a byte 0x0A but
            // does not end the line.
            if (c == '\n') break;
            // The rest is read on to the newline so that the next call begins at a line's start.
            // The size is tested before a character is added, so one of three bytes can take the
            // line up to two bytes past the limit.
            if (line.size() >= kRecordMaxLineChars) {
                cut = true;
                continue;
            }
            appendUtf8(line, static_cast<uint32_t>(c));
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return any;
    }

private:
    void start() {
        started_ = true;
        const int32_t a = byte();
        const int32_t b = byte();
        // Tells UTF-16 by the first two bytes. FF FE and FE FF are marks and are dropped. Without
        // a mark, 'z' 00 means little-endian and 00 'z' big-endian; the two bytes are used up by
        // then, so their character waits in held_ for the first call of unit.
        if (a == 0xFF && b == 0xFE) {
            units_ = 2;
            little_ = true;
        } else if (a == 0xFE && b == 0xFF) {
            units_ = 2;
            little_ = false;
        } else if (a > 0 && b == 0) {
            // No mark: an ASCII first character says little-endian UTF-16.
            units_ = 2;
            little_ = true;
            held_ = a;
        } else if (a == 0 && b > 0) {
            units_ = 2;
            little_ = false;
            held_ = b;
        } else {
            back_[0] = a;
            back_[1] = b;
            backCount_ = 2;
            if (a == 0xEF && b == 0xBB) {
                const int32_t c = byte();
                if (c == 0xBF)
                    backCount_ = 0;
                else
                    back_[backCount_++] = c;
            }
        }
    }

    // Bytes come back as 0 to 255, which leaves -1 free for the end of the input and for a stop;
    // stopped_ tells these two apart.
    int32_t byte() {
        if (backAt_ < backCount_) return back_[backAt_++];
        if (at_ == size_) {
            // Asked only when the buffer is used up, about once per 64 KiB, so a stop takes effect
            // at the next refill and not at once.
            if (stop_ && stop_()) {
                stopped_ = true;
                return -1;
            }
            in_.read(buffer_, sizeof buffer_);
            size_ = static_cast<size_t>(in_.gcount());
            at_ = 0;
            if (size_ == 0) return -1;
        }
        return static_cast<uint8_t>(buffer_[at_++]);
    }

    int32_t unit() {
        if (held_ >= 0) {
            const int32_t c = held_;
            held_ = -1;
            return c;
        }
        const int32_t a = byte();
        if (units_ == 1 || a < 0) return a;
        const int32_t b = byte();
        // An odd byte at the end of a UTF-16 file makes no unit and is dropped.
        if (b < 0) return -1;
        // The bytes 41 00 give 0x0041 in little-endian order, and 00 41 gives the same in
        // big-endian order.
        return little_ ? (b << 8 | a) : (a << 8 | b);
    }

    // U+00E9 becomes C3 A9. Whatever is made from a code of 0x80 or more consists of bytes above
    // 0x7E, so foreignByte finds it if it stands in a record.
    static void appendUtf8(std::string& line, uint32_t c) {
        if (c < 0x80) {
            line.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            line.push_back(static_cast<char>(0xC0 | c >> 6));
            line.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            line.push_back(static_cast<char>(0xE0 | c >> 12));
            line.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            line.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    std::istream& in_;
    // A reference: the caller's function has to live as long as this source does.
    const std::function<bool()>& stop_;
    // Part of the object, so a LineWalk or Stream that is a local variable takes these 64 KiB from
    // the stack.
    char buffer_[64 * 1024];
    size_t at_ = 0;
    size_t size_ = 0;
    int32_t back_[3] = {-1, -1, -1};
    size_t backAt_ = 0;
    size_t backCount_ = 0;
    int32_t held_ = -1;
    int units_ = 1;
    bool little_ = true;
    bool started_ = false;
    bool stopped_ = false;
};

// One marker line of the file: its head and the record text after it, or
// why it is none.
struct MarkerLine {
    size_t line = 0;
    size_t columns = 0;  // the viewer's columns before the marker
    std::string text;    // from the marker on
    Head head;
};

// The file's lines, one at a time: a marker line with its head, or any
// other line.
class LineWalk {
public:
    enum class Got { Marker, Other, End };

    LineWalk(std::istream& in, const std::function<bool()>& stop) : source_(in, stop) {}

    bool utf16() const { return source_.utf16(); }
    size_t foreignMarkers() const { return foreign_; }

    // False with an error: a malformed head, or a stop ("interrupted").
    bool next(Got& got, MarkerLine& m, std::string& text, std::string& error) {
        // Reads one line per call. Numbers start at 1 and include lines that are not records, so
        // messages point to the place in the file itself. text holds the whole line in either
        // case, which SpanRecords needs for joining.
        bool cut = false;
        while (source_.next(text, cut)) {
            ++number_;
            const size_t at = markerAt(text);
            m = MarkerLine{};
            m.line = number_;
            got = Got::Other;
            if (at == std::string::npos) return true;
            // Starts behind the marker, and head.bodyAt counts from the same place.
            m.text = text.substr(at + std::strlen(kRecordMarker));
            std::string problem;
            const HeadKind kind = parseHead(m.text, m.head, problem);
            if (kind == HeadKind::Malformed) return fail(number_, problem, error);
            // Another program's line that contains the marker is counted and passed on as an
            // ordinary line.
            if (kind == HeadKind::Foreign) {
                ++foreign_;
                return true;
            }
            // Only a record line may not be too long; a long line from another program has
            // returned above, cut short and without an error.
            if (cut) {
                return fail(number_,
                            "longer than " + std::to_string(kRecordMaxLineChars) +
                                " characters: no record is",
                            error);
            }
            // For "12 0.5 zuvi-rec ..." this is 2. SpanRecords takes as many columns off the lines
            // that continue this one.
            m.columns = wordsOf(text.substr(0, at)).size();
            got = Got::Marker;
            return true;
        }
        got = Got::End;
        // source_.next is false both at the end and after a stop, so the two are told apart here.
        if (source_.stopped()) return fail(number_, "interrupted", error);
        return true;
    }

private:
    LineSource source_;
    size_t number_ = 0;
    size_t foreign_ = 0;
};

// The records of one span in the file's order, each line a viewer split
// joined again: a record line that does not parse may go on in the lines
// after it, each with the viewer's columns again.
class SpanRecords {
public:
    SpanRecords(std::istream& in, const RecordingSpan& span, const std::function<bool()>& stop)
        : walk_(in, stop), span_(span) {}

    size_t lastLine() const { return lastLine_; }
    size_t otherLines() const { return otherLines_; }
    size_t rejoined() const { return rejoined_; }
    bool utf16() const { return walk_.utf16(); }

    // False at the end (error empty) or with an error.
    bool next(Record& r, std::string& error) {
        // While split_ is set, it holds a record line that did not parse. Ordinary lines after it
        // are appended until the text parses, a limit is passed, or a marker line or the end
        // arrives; in the last three cases settle makes it an error.
        error.clear();
        MarkerLine m;
        std::string text;
        for (LineWalk::Got got; walk_.next(got, m, text, error);) {
            if (got == LineWalk::Got::End) {
                if (settle(error)) error.clear();
                return false;
            }
            lastLine_ = m.line;
            if (got == LineWalk::Got::Marker) {
                // Comes before the instance is looked at, so a marker line of another instance
                // ends the waiting too. Pieces must follow their first line with no other record
                // in between.
                if (!settle(error)) return false;
                // Other instances' records are skipped here, as are those of the same instance
                // outside the chosen span. Both ends of the span count as inside.
                if (m.head.instance != span_.instance || m.line < span_.firstLine ||
                    m.line > span_.lastLine) {
                    continue;
                }
                std::string problem;
                if (parse(m, r, problem)) return true;
                split_ = m;
                pieces_ = 1;
                splitError_ = problem;
                continue;
            }
            if (!split_) {
                // Empty lines and lines that begin with '#' are not counted.
                if (!text.empty() && text[0] != '#') ++otherLines_;
                continue;
            }
            // A first line ending in "info=gi" and a second with the same columns and "ven" give
            // "info=given". The problem of a failed try is dropped: the error shown in the end is
            // the first line's own, kept in splitError_.
            MarkerLine joined = *split_;
            joined.text += withoutColumns(text, split_->columns);
            std::string problem;
            if (parse(joined, r, problem)) {
                ++rejoined_;
                split_.reset();
                return true;
            }
            // pieces_ starts at 1 for the first line. split_ is set at this point, so settle
            // reports the error; without a limit, an invalid record would swallow the lines after
            // it for as long as no marker came.
            if (++pieces_ > kRecordMaxPieces || joined.text.size() > kRecordMaxLineChars) {
                if (!settle(error)) return false;
                continue;
            }
            split_->text = joined.text;
        }
        return false;
    }

private:
    static bool parse(const MarkerLine& m, Record& r, std::string& problem) {
        // Looked for before parsing, so the message names the byte and not whatever the parser
        // stumbles over.
        if (const std::optional<uint8_t> b = foreignByte(m.text)) {
            problem = "a byte " + hexByte(*b) + " that no record holds (records are ASCII)";
            return false;
        }
        // Cleared because an earlier try may have left fields in it. The head found on the first
        // line still fits a joined text, as pieces are only added at its end.
        r = Record{};
        r.line = m.line;
        r.instance = m.head.instance;
        r.sequence = m.head.sequence;
        r.tMs = m.head.tMs;
        r.thread = m.head.thread;
        r.worker = r.thread == "worker";
        return parseRecordBody(m.text.substr(m.head.bodyAt), r, problem);
    }

    // A split line that never came together is the error at its first line.
    bool settle(std::string& error) {
        // True when no line is waiting. Otherwise the line number is saved before reset destroys
        // it, and the result is false with the kept problem.
        if (!split_) return true;
        const size_t line = split_->line;
        split_.reset();
        return fail(line, splitError_, error);
    }

    LineWalk walk_;
    // A copy, so the reading does not depend on the caller's summary after construction.
    const RecordingSpan span_;
    std::optional<MarkerLine> split_;
    size_t pieces_ = 0;
    std::string splitError_;
    size_t lastLine_ = 0;
    size_t otherLines_ = 0;
    size_t rejoined_ = 0;
};

// The chosen span's records, checked and in their order.
class Stream {
public:
    Stream(std::istream& in, const RecordingSummary& summary, const std::function<bool()>& stop)
        : records_(in, summary.taken, stop), reader_(seen_, error_, ready_) {}

    // False at the end (error empty) or with an error.
    bool next(Record& out, std::string& error) {
        // One line read may make no record ready, or several, so this loops until the queue has
        // one. The end is acted on only with an empty queue, and finish runs once, after the last
        // line, to find gaps and unanswered records. Callers must take the first false as final
        // and look at error to tell the end from a failure.
        while (ready_.empty()) {
            if (finished_) {
                error.clear();
                return false;
            }
            Record r;
            if (!records_.next(r, error)) {
                if (!error.empty()) return false;
                finished_ = true;
                if (!reader_.finish(records_.lastLine())) return failed(error);
                continue;
            }
            if (!reader_.take(std::move(r))) return failed(error);
        }
        out = std::move(ready_.front());
        ready_.pop_front();
        return true;
    }

    const Asked& answered() const { return reader_.answered(); }

    // What the reading saw besides the records.
    void tell(RecordingSummary& out) const {
        // These are counts of the second pass, complete only once next has reported the end.
        out.format = seen_.format;
        out.lost = seen_.lost;
        out.otherLines = records_.otherLines();
        out.rejoined = records_.rejoined();
        out.utf16 = records_.utf16();
    }

private:
    bool failed(std::string& error) const {
        error = error_;
        return false;
    }

    SpanRecords records_;
    RecordingSummary seen_;
    std::string error_;
    std::deque<Record> ready_;
    // Declared after seen_, error_ and ready_, to which it holds references, so it is destroyed
    // before them.
    Reader reader_;
    bool finished_ = false;
};

// Pass one: which recording to read, and the file's others.
bool choose(std::istream& in, RecordingSummary& out, std::string& error, const ReadChoice& choice,
            const std::function<bool()>& stop) {
    error.clear();
    Survey survey;
    LineWalk walk(in, stop);
    MarkerLine m;
    std::string text;
    // Walks the whole file even after a complete recording, since a later one would be preferred
    // and the rest are listed in others.
    for (LineWalk::Got got; walk.next(got, m, text, error) && got != LineWalk::Got::End;) {
        if (got == LineWalk::Got::Marker)
            survey.take(m.line, m.head);
        else
            survey.seen(m.line);
    }
    // The loop ends in the same way at the end of the file and on an error; only the message tells
    // which.
    if (!error.empty()) return false;
    const RecordingSpan* span = survey.choose(choice, error);
    if (span == nullptr) return fail(survey.lines(), error + " (at the end of the file)", error);
    // Copied, because the survey is gone when this returns.
    out.taken = *span;
    for (const RecordingSpan& s : survey.spans()) {
        // Compared by address, as two spans may have the same instance number.
        if (&s != span) out.others.push_back(s);
    }
    out.foreignMarkers = walk.foreignMarkers();
    return true;
}

// What the summary keeps of each record, in the recording's order.
void summarize(const Record& r, const Asked& answered, const ReadChoice& choice,
               RecordingSummary& out, size_t& stallAt) {
    // Called once for each record in order, so the count before it is raised is the record's
    // index.
    const size_t index = out.count++;
    if (r.kind == "created" && out.created == Record::kNone) {
        out.created = index;
        out.createdRecord = r;
    }
    if (r.kind == "recording" || r.kind == "call") {
        auto lane = std::find_if(out.lanes.begin(), out.lanes.end(),
                                 [&](const HostLane& l) { return l.thread == r.thread; });
        if (lane == out.lanes.end()) lane = out.lanes.insert(lane, HostLane{r.thread});
        // Set before the lane's test, so neither the first Destroy nor a call after it becomes a
        // lane's last call.
        if (r.name == "Destroy" && out.destroy == Record::kNone) out.destroy = index;
        if (r.kind == "call" && out.destroy == Record::kNone) lane->lastCall = index;
    }
    // The replay's pins give the card's property set and themselves only.
    if (r.kind == "answered" && r.name == "QueryInterface" && r.partner != Record::kNone &&
        out.foreignInterfaceLine == 0 && answered.iid != "IKsPropertySet" &&
        answered.iid != "IUnknown" && r.field("interface") != nullptr &&
        r.field("interface")->text == "given") {
        out.foreignInterfaceLine = answered.line;
    }
    if (r.kind != "done" || r.partner == Record::kNone || !choice.stallLimitMs) return;
    const int64_t stall = r.tMs - answered.tMs;
    // The first command of the recording's order, whichever answer came first.
    if (stall > *choice.stallLimitMs && answered.index < stallAt) {
        stallAt = answered.index;
        out.stallLine = answered.line;
        out.stallMs = stall;
    }
}

// Passes one and two: `each` is given every record and may keep it.
template <class Each>
bool readWhole(std::istream& in, RecordingSummary& out, std::string& error,
               const ReadChoice& choice, const std::function<bool()>& stop, Each each) {
    // The caller's position is kept, so the recording need not begin at the start of the stream.
    // The survey reads to the end and leaves the stream in a failed state, in which seekg would do
    // nothing; clear has to come first.
    const std::streampos begin = in.tellg();
    if (!choose(in, out, error, choice, stop)) return false;
    in.clear();
    in.seekg(begin);
    Stream stream(in, out, stop);
    Record r;
    size_t stallAt = Record::kNone;
    while (stream.next(r, error)) {
        summarize(r, stream.answered(), choice, out, stallAt);
        // When each refuses a record, it has to have set error itself.
        if (!each(std::move(r))) return false;
    }
    if (!error.empty()) return false;
    // Reached only after a whole, valid reading; a failed one leaves these fields as they were.
    stream.tell(out);
    return true;
}

std::unique_ptr<std::istream> openRegular(const std::string& path, std::string& error) {
    std::error_code ec;
    // With an error code in place of an exception, a path that cannot be examined counts as not
    // regular and ends in one of the messages below.
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = std::filesystem::exists(path, ec)
                    ? path +
                          ": not a regular file (a pipe or a device may never end): save the "
                          "recording to a file and replay that"
                    : "cannot open " + path;
        return nullptr;
    }
    auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*in) {
        error = "cannot open " + path;
        return nullptr;
    }
    return in;
}

template <class Read>
bool readFile(const std::string& path, std::string& error, Read read) {
    const std::unique_ptr<std::istream> in = openRegular(path, error);
    if (in == nullptr) return false;
    if (!read(*in)) {
        // Puts the path before the line number, so messages read "path: line N: ...".
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace

// Compares meaning and not spelling: 0x10 equals 16, and a run written [2] equals 0000. Two nulls
// are equal, but null is not equal to zero bytes of content, "0:".
bool RecordValue::operator==(const RecordValue& other) const {
    if (kind != other.kind || null != other.null) return false;
    switch (kind) {
        case Kind::Number:
            return number == other.number;
        case Kind::Bytes:
            return bytes == other.bytes;
        case Kind::Word:
            return text == other.text;
    }
    return false;
}

// The pointer leads into fields and is lost when these change or the record is moved or destroyed.
const RecordValue* Record::field(const std::string& key) const {
    for (const RecordField& f : fields) {
        if (f.key == key) return &f.value;
    }
    return nullptr;
}

// Gives 0 for a missing key and for a value that is no number, so a caller that must tell these
// from a real 0 has to use field.
int64_t Record::number(const std::string& key) const {
    const RecordValue* v = field(key);
    return v != nullptr && v->kind == RecordValue::Kind::Number ? v->number : 0;
}

const std::vector<uint8_t>& Record::bytes(const std::string& key) const {
    // Static, so that a reference can be returned when the key is missing or is not bytes. A null
    // value has an empty vector of its own, so it looks the same.
    static const std::vector<uint8_t> kNoBytes;
    const RecordValue* v = field(key);
    return v != nullptr && v->kind == RecordValue::Kind::Bytes ? v->bytes : kNoBytes;
}

// A missing key counts as null too; "unread" does not.
bool Record::isNull(const std::string& key) const {
    const RecordValue* v = field(key);
    return v == nullptr || v->null || v->text == "none" || v->text == "null";
}

bool Record::isUnread(const std::string& key) const {
    const RecordValue* v = field(key);
    return v != nullptr && v->text == "unread";
}

// Fills kind, name, fields and text and leaves the head's values, such as line and thread, to the
// caller. After a failure out may be half filled.
bool parseRecordBody(const std::string& body, Record& out, std::string& error) {
    const std::vector<std::string> words = wordsOf(body);
    if (words.empty()) {
        error = "an empty record";
        return false;
    }
    out.text = body;
    out.kind = words[0];
    out.name.clear();
    out.fields.clear();
    size_t next = 1;
    // The second word is a name if it has no '=': "call OpenMmi slot=0" has the name OpenMmi,
    // "created host=given filter=given ok=1" has none.
    if (words.size() > 1 && words[1].find('=') == std::string::npos) out.name = words[next++];
    for (; next < words.size(); ++next) {
        // Only the first '=' divides, so a value may contain another; an empty key is refused.
        const size_t eq = words[next].find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "'" + words[next].substr(0, 40) + "' is not key=value";
            return false;
        }
        RecordField f;
        f.key = words[next].substr(0, eq);
        std::string problem;
        if (!parseValue(words[next].substr(eq + 1), f.value, problem)) {
            error = f.key + "=: " + problem;
            return false;
        }
        out.fields.push_back(std::move(f));
    }
    return checkShape(out, error);
}

// Line, time, thread, number and the order of the fields do not count. Looking up a's keys in b is
// enough, because the field counts are equal and checkShape allows no key twice.
bool sameRecord(const Record& a, const Record& b) {
    if (a.kind != b.kind || a.name != b.name || a.fields.size() != b.fields.size()) return false;
    for (const RecordField& f : a.fields) {
        const RecordValue* other = b.field(f.key);
        if (other == nullptr || !(*other == f.value)) return false;
    }
    return true;
}

// Holds the Stream, whose type is known only in this file, behind a pointer.
struct RecordStream::State {
    State(std::istream& in, const RecordingSummary& summary, const std::function<bool()>& stop)
        : stream(in, summary, stop) {}
    Stream stream;
};

// in and stop are kept by reference and must outlive the stream; of summary only a copy of the
// chosen span is kept.
RecordStream::RecordStream(std::istream& in, const RecordingSummary& summary,
                           const std::function<bool()>& stop)
    : state_(std::make_unique<State>(in, summary, stop)) {}

// Defined here, where State is complete, as the unique_ptr needs that to destroy it.
RecordStream::~RecordStream() = default;

bool RecordStream::next(Record& out, std::string& error) { return state_->stream.next(out, error); }

// Opens the file anew on each call, for a reading from the start. A file that cannot be opened
// gives a stream in a failed state and not null.
RecordingInput recordingFileInput(const std::string& path) {
    return [path]() -> std::unique_ptr<std::istream> {
        return std::make_unique<std::ifstream>(path, std::ios::binary);
    };
}

std::vector<std::string> recordsBefore(std::istream& in, const RecordingSummary& summary,
                                       size_t line, size_t count,
                                       const std::function<bool()>& stop) {
    std::deque<std::string> kept;
    SpanRecords records(in, summary.taken, stop);
    Record r;
    std::string error;
    while (records.next(r, error) && (line == 0 || r.line < line)) {
        kept.push_back(std::to_string(r.line) + ": " + r.thread + " " + r.text);
        if (kept.size() > count) kept.pop_front();
    }
    return {kept.begin(), kept.end()};
}

bool surveyRecording(std::istream& in, RecordingSummary& out, std::string& error,
                     const ReadChoice& choice, const std::function<bool()>& stop) {
    out = RecordingSummary{};
    Record last;
    // Each record replaces the one before, so memory does not grow with the recording's length.
    // After a failure, last is the last record that was read.
    const bool read = readWhole(in, out, error, choice, stop, [&](Record&& r) {
        last = std::move(r);
        return true;
    });
    out.last = std::move(last);
    return read;
}

bool readRecording(std::istream& in, Recording& out, std::string& error, const ReadChoice& choice,
                   const std::function<bool()>& stop) {
    out = Recording{};
    std::vector<Record>& records = out.records;
    size_t totalBytes = 0;
    const bool read = readWhole(in, out, error, choice, stop, [&](Record&& r) {
        // Tested before the record is added, so exactly kRecordMaxRecords are still accepted.
        if (records.size() >= kRecordMaxRecords) {
            return fail(r.line,
                        "more than " + std::to_string(kRecordMaxRecords) +
                            " records: cut the recording to the part that shows the fault "
                            "(record/FORMAT.md)",
                        error);
        }
        // Counts the decoded bytes, not the records' own text. A short [N] can stand for many
        // bytes, so the file's size would be no measure.
        for (const RecordField& f : r.fields) totalBytes += f.value.bytes.size();
        if (totalBytes > kRecordMaxTotalBytes) {
            return fail(r.line,
                        "the recording's byte strings come to more than " +
                            std::to_string(kRecordMaxTotalBytes >> 20) +
                            " MB: cut it to the part that shows the fault (record/FORMAT.md)",
                        error);
        }
        // The stream delivers records in index order and each is kept, so a partner's index is
        // also its place here. An answer at 7 to the call at 4 sets records[4].partner to 7.
        if (r.partner != Record::kNone) records[r.partner].partner = records.size();
        records.push_back(std::move(r));
        return true;
    });
    if (!records.empty()) out.last = records.back();
    return read;
}

bool surveyRecordingFile(const std::string& path, RecordingSummary& out, std::string& error,
                         const ReadChoice& choice, const std::function<bool()>& stop) {
    return readFile(path, error, [&](std::istream& in) {
        return surveyRecording(in, out, error, choice, stop);
    });
}

bool readRecordingFile(const std::string& path, Recording& out, std::string& error,
                       const ReadChoice& choice, const std::function<bool()>& stop) {
    return readFile(path, error,
                    [&](std::istream& in) { return readRecording(in, out, error, choice, stop); });
}

// Looks at the first word alone and does not check the rest. The kinds have to match those that
// checkPartnerAnswer and checkOsFormat refuse in older formats.
bool recordSinceFormat3(const std::string& body) {
    const size_t from = body.find_first_not_of(' ');
    if (from == std::string::npos) return false;
    // When no blank follows, the count is npos less from, still huge, and substr cuts it to the
    // end of the text.
    const std::string kind = body.substr(from, body.find(' ', from) - from);
    return kind == "ask" || kind == "answered" || kind == "os";
}

bool readRecordingLines(const std::vector<std::string>& lines, Recording& out, std::string& error) {
    // Puts the lines together as one text in memory; a stringstream can be rewound, which
    // readWhole needs for its second pass.
    std::stringstream text;
    for (const std::string& line : lines) text << line << '\n';
    return readRecording(text, out, error);
}

}  // namespace testkit
