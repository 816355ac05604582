#include "sim/recording_file.h"

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace testkit {

const char* const kRecordMarker = "zuvi-rec ";

namespace {

constexpr int kFormat = 1;
constexpr int64_t kMaxBytes = 1 << 20;

// The keys each record takes: every one of `required`, none outside it and
// `optional`. A name of "*" stands for any.
struct Shape {
    const char* kind;
    const char* name;
    const char* required;
    const char* optional;
};

const Shape kShapes[] = {
    {"recording", "", "format plugin", ""},
    {"created", "", "host filter ok", ""},
    {"call", "GetInfo", "info", ""},
    {"call", "Reserved1", "", ""},
    {"call", "ResetService", "", ""},
    {"call", "SetService", "apply rec", ""},
    {"call", "InvokeHostObject", "object first second", ""},
    {"call", "SendSatCommand", "rec", ""},
    {"call", "SetLnbPower", "on", ""},
    {"call", "EnableCi", "enable", ""},
    {"call", "IsCiEnabled", "", ""},
    {"call", "OpenMmi", "slot", ""},
    {"call", "CloseMmi", "slot", ""},
    {"call", "AnswerMmi", "slot choice text", ""},
    {"call", "OnSection", "length data", ""},
    {"call", "Reserved13", "", ""},
    {"call", "Reserved14", "", ""},
    {"call", "Reserved15", "", ""},
    {"call", "Reserved16", "", ""},
    {"call", "Destroy", "", ""},
    {"return", "*", "", "result rec"},
    {"cmd", "*", "in out count", "entry"},
    {"done", "*", "hr out returned", ""},
    {"notify", "StartSectionFilter", "pid program", ""},
    {"notify", "StopSectionFilter", "request", ""},
    {"notify", "OnCiStatus", "rec", ""},
    {"notify", "OnMmiMenu", "rec", ""},
    {"notify", "OnMmiEnquiry", "rec", ""},
    {"notified", "*", "result", ""},
    {"lost", "", "count", ""},
    {"end", "", "lost", ""},
};

// What answers what: the partner's kind.
const std::map<std::string, std::string> kAnswers = {
    {"return", "call"}, {"done", "cmd"}, {"notified", "notify"}};

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool contains(const char* list, const std::string& word) {
    for (const std::string& w : wordsOf(list)) {
        if (w == word) return true;
    }
    return false;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseNumber(const std::string& text, int64_t& out) {
    if (text.empty()) return false;
    size_t used = 0;
    try {
        if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
            out = static_cast<int64_t>(std::stoull(text.substr(2), &used, 16));
            used += 2;
        } else {
            out = std::stoll(text, &used, 10);
        }
    } catch (...) {
        return false;
    }
    return used == text.size();
}

// LEN:HEX with [N] for N zero bytes.
bool parseBytes(const std::string& text, std::vector<uint8_t>& out, std::string& error) {
    const size_t colon = text.find(':');
    int64_t length = 0;
    if (!parseNumber(text.substr(0, colon), length) || length < 0 || length > kMaxBytes) {
        error = "'" + text.substr(0, colon) + "' is no byte count";
        return false;
    }
    out.clear();
    const std::string hex = text.substr(colon + 1);
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == '[') {
            const size_t close = hex.find(']', i);
            int64_t zeros = 0;
            if (close == std::string::npos ||
                !parseNumber(hex.substr(i + 1, close - i - 1), zeros) || zeros < 0 ||
                zeros > kMaxBytes) {
                error = "a run of zero bytes is written [N]";
                return false;
            }
            out.insert(out.end(), static_cast<size_t>(zeros), 0);
            i = close + 1;
            continue;
        }
        const int high = hexDigit(hex[i]);
        const int low = i + 1 < hex.size() ? hexDigit(hex[i + 1]) : -1;
        if (high < 0 || low < 0) {
            error = i + 1 >= hex.size() && high >= 0
                        ? "hex of the wrong length: half a byte at the end"
                        : "'" + hex.substr(i, 2) + "' is not hex";
            return false;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    if (static_cast<int64_t>(out.size()) != length) {
        error = "hex of the wrong length: " + std::to_string(length) + " bytes stated, " +
                std::to_string(out.size()) + " given";
        return false;
    }
    return true;
}

bool parseValue(const std::string& text, RecordValue& out, std::string& error) {
    if (text.empty()) {
        error = "no value";
        return false;
    }
    out.text = text;
    if (text == "null") {
        out.kind = RecordValue::Kind::Bytes;
        out.null = true;
        return true;
    }
    if (text.find(':') != std::string::npos) {
        out.kind = RecordValue::Kind::Bytes;
        return parseBytes(text, out.bytes, error);
    }
    // A word that reads as a number is one (a version, 1.0.0, is not).
    out.kind = parseNumber(text, out.number) ? RecordValue::Kind::Number : RecordValue::Kind::Word;
    return true;
}

const Shape* findShape(const std::string& kind, const std::string& name) {
    for (const Shape& shape : kShapes) {
        if (kind != shape.kind) continue;
        if (std::string(shape.name) == "*" ? !name.empty() : name == shape.name) return &shape;
    }
    return nullptr;
}

bool knownKind(const std::string& kind) {
    for (const Shape& shape : kShapes) {
        if (kind == shape.kind) return true;
    }
    return false;
}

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
    for (const std::string& key : wordsOf(shape->required)) {
        if (r.field(key) == nullptr) {
            error = r.kind + " " + r.name + ": no " + key + "=";
            return false;
        }
    }
    for (const RecordField& f : r.fields) {
        if (!contains(shape->required, f.key) && !contains(shape->optional, f.key)) {
            error = r.kind + " " + r.name + ": unknown field " + f.key + "=";
            return false;
        }
    }
    return true;
}

bool fail(size_t line, const std::string& message, std::string& error) {
    error = "line " + std::to_string(line) + ": " + message;
    return false;
}

// The answer's partner: the latest open record of its thread it answers.
// After a lost line an answer may have lost what it answers, and stays alone.
bool pair(std::vector<Record>& records, std::vector<size_t>& open, bool lost, std::string& error) {
    Record& r = records.back();
    const auto answers = kAnswers.find(r.kind);
    if (answers == kAnswers.end()) {
        if (r.kind == "call" || r.kind == "cmd" || r.kind == "notify") {
            if (r.name != "Destroy") open.push_back(records.size() - 1);
        }
        return true;
    }
    for (size_t i = open.size(); i-- > 0;) {
        Record& asked = records[open[i]];
        if (asked.worker != r.worker || asked.kind != answers->second || asked.name != r.name)
            continue;
        asked.partner = records.size() - 1;
        r.partner = open[i];
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    if (lost) return true;
    return fail(r.line,
                "'" + r.kind + " " + r.name + "' answers no " + answers->second + " of its thread",
                error);
}

}  // namespace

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

const RecordValue* Record::field(const std::string& key) const {
    for (const RecordField& f : fields) {
        if (f.key == key) return &f.value;
    }
    return nullptr;
}

int64_t Record::number(const std::string& key) const {
    const RecordValue* v = field(key);
    return v != nullptr && v->kind == RecordValue::Kind::Number ? v->number : 0;
}

const std::vector<uint8_t>& Record::bytes(const std::string& key) const {
    static const std::vector<uint8_t> kNoBytes;
    const RecordValue* v = field(key);
    return v != nullptr && v->kind == RecordValue::Kind::Bytes ? v->bytes : kNoBytes;
}

bool Record::isNull(const std::string& key) const {
    const RecordValue* v = field(key);
    return v == nullptr || v->null || v->text == "none" || v->text == "null";
}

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
    if (words.size() > 1 && words[1].find('=') == std::string::npos) out.name = words[next++];
    for (; next < words.size(); ++next) {
        const size_t eq = words[next].find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "'" + words[next] + "' is not key=value";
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

bool sameRecord(const Record& a, const Record& b) {
    if (a.kind != b.kind || a.name != b.name || a.fields.size() != b.fields.size()) return false;
    for (const RecordField& f : a.fields) {
        const RecordValue* other = b.field(f.key);
        if (other == nullptr || !(*other == f.value)) return false;
    }
    return true;
}

bool readRecording(std::istream& in, Recording& out, std::string& error) {
    out = Recording{};
    std::map<bool, std::pair<int64_t, size_t>> lastTime;  // by thread: time and line
    std::vector<size_t> open;
    bool ended = false;
    size_t lineNumber = 0;
    for (std::string text; std::getline(in, text);) {
        ++lineNumber;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const size_t at = text.find(kRecordMarker);
        if (at == std::string::npos) {
            if (!text.empty() && text[0] != '#') ++out.otherLines;
            continue;
        }
        std::istringstream head(text.substr(at + std::strlen(kRecordMarker)));
        std::string instance, time, thread;
        head >> instance >> time >> thread;
        std::string body;
        std::getline(head, body);
        Record r;
        r.line = lineNumber;
        int64_t number = 0;
        if (!parseNumber(instance, number) || number <= 0) {
            return fail(lineNumber, "'" + instance + "' is no instance number", error);
        }
        r.instance = static_cast<uint32_t>(number);
        if (!parseNumber(time, r.tMs) || r.tMs < 0) {
            return fail(lineNumber, "'" + time + "' is no time in ms", error);
        }
        if (thread != "host" && thread != "worker") {
            return fail(lineNumber, "'" + thread + "' is no thread (host or worker)", error);
        }
        r.worker = thread == "worker";
        if (!out.records.empty() && r.instance != out.records.front().instance) {
            ++out.otherInstances;
            continue;
        }
        if (ended) return fail(lineNumber, "a record after the instance's end", error);
        std::string problem;
        if (!parseRecordBody(body.empty() ? body : body.substr(1), r, problem)) {
            return fail(lineNumber, problem, error);
        }
        if (out.records.empty()) {
            if (r.kind != "recording") {
                return fail(lineNumber,
                            "a recording begins with its version line ('recording format=1')",
                            error);
            }
            if (r.number("format") != kFormat) {
                return fail(lineNumber,
                            "format " + r.field("format")->text + " is not one this reads (" +
                                std::to_string(kFormat) + ")",
                            error);
            }
        } else if (r.kind == "recording") {
            return fail(lineNumber, "a second version line for one instance", error);
        }
        const auto last = lastTime.find(r.worker);
        if (last != lastTime.end() && r.tMs < last->second.first) {
            return fail(lineNumber,
                        "time goes back: " + std::to_string(r.tMs) + " ms after " +
                            std::to_string(last->second.first) + " ms on line " +
                            std::to_string(last->second.second) + " (the same thread)",
                        error);
        }
        lastTime[r.worker] = {r.tMs, lineNumber};
        if (r.kind == "lost" || r.kind == "end") {
            const int64_t lost = r.number(r.kind == "lost" ? "count" : "lost");
            if (lost > out.lost) out.lost = static_cast<uint32_t>(lost);
        }
        ended = r.kind == "end";
        out.records.push_back(std::move(r));
        if (!pair(out.records, open, out.lost > 0, error)) return false;
    }
    if (out.records.empty()) {
        return fail(lineNumber, "no record (lines with 'zuvi-rec ') in the recording", error);
    }
    // A loss may have taken an answer with it; the replay fails that command.
    if (!open.empty() && out.lost == 0) {
        const Record& r = out.records[open.front()];
        return fail(r.line, "truncated: the recording ends inside '" + r.kind + " " + r.name + "'",
                    error);
    }
    return true;
}

bool readRecordingFile(const std::string& path, Recording& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    if (!readRecording(in, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace testkit
