/*
 * Checks JSON by recursive descent and keeps the top object's members as raw text. ReadJsonObject
 * runs a JsonReader over the text; its parse methods share one cursor, at_, and each either moves
 * it past what it accepted or returns false with the reason stored. Nested objects and arrays come
 * back through Value and are only checked. String hands its raw bytes to IsUtf8, which can also be
 * called by itself.
 */
#include "fuzz/json_check.h"

#include <cstdint>
#include <cstring>

namespace zuvi_fuzz {

namespace {

// Deep enough for every event the simulator writes; deeper is none of its.
constexpr int kMaxDepth = 16;

bool OneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Holds a view of the text, so the text must outlive the reader. A reader is good for one pass,
// since at_ and why_ are not reset.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    bool TopObject(JsonMembers& members) {
        Space();
        if (!Object(0, &members)) return false;
        Space();
        return at_ == text_.size() || Fail("text after the object");
    }
    const std::string& why() const { return why_; }

private:
    bool Fail(const char* what) {
        // Only the first reason is kept, with the offset where the cursor stood.
        if (why_.empty()) why_ = std::string(what) + " at byte " + std::to_string(at_);
        return false;
    }
    bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    bool Take(char c) {
        if (!Peek(c)) return false;
        ++at_;
        return true;
    }
    void Space() {
        while (at_ < text_.size() && OneOf(text_[at_], " \t\r\n")) ++at_;
    }

    bool Object(int depth, JsonMembers* members) {
        if (!Take('{')) return Fail("an object expected");
        Space();
        // An empty object is accepted only here. After a comma the loop insists on another key, so
        // {"a":1,} is refused.
        if (Take('}')) return true;
        for (;;) {
            Space();
            const size_t key_at = at_;
            if (!String()) return false;
            // The cursor is now past the closing quote. For "ab" starting at 5 it is 9, and
            // substr(6, 2) yields ab. Escapes in the key stay undecoded.
            const std::string key(text_.substr(key_at + 1, at_ - key_at - 2));
            Space();
            if (!Take(':')) return Fail("':' expected");
            Space();
            const size_t value_at = at_;
            if (!Value(depth + 1)) return false;
            // Only the top object passes a map, so duplicate keys are looked for there and not in
            // nested objects.
            if (members != nullptr) {
                if (members->count(key) != 0) return Fail("a key given twice");
                (*members)[key] = std::string(text_.substr(value_at, at_ - value_at));
            }
            Space();
            if (Take('}')) return true;
            if (!Take(',')) return Fail("',' or '}' expected");
        }
    }

    bool Array(int depth) {
        Take('[');
        Space();
        if (Take(']')) return true;
        for (;;) {
            Space();
            if (!Value(depth + 1)) return false;
            Space();
            if (Take(']')) return true;
            if (!Take(',')) return Fail("',' or ']' expected");
        }
    }

    bool Value(int depth) {
        // Bounds the recursion. The top object has depth 0 and its values depth 1; a value at
        // depth 16 is still read, one at 17 is refused.
        if (depth > kMaxDepth) return Fail("nested too deep");
        if (Peek('{')) return Object(depth, nullptr);
        if (Peek('[')) return Array(depth);
        if (Peek('"')) return String();
        for (const std::string_view literal : {"true", "false", "null"}) {
            // Only the prefix is compared: "truex" passes here, and the caller then fails on the
            // x, which is neither a comma nor a closing bracket.
            if (text_.substr(at_, literal.size()) == literal) {
                at_ += literal.size();
                return true;
            }
        }
        return Number();
    }

    bool String() {
        if (!Take('"')) return Fail("a string expected");
        const size_t begin = at_;
        while (at_ < text_.size() && text_[at_] != '"') {
            // Without the cast, bytes from 0x80 up could be negative as char and be taken for
            // control characters.
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c < 0x20) return Fail("a raw control character in a string");
            if (c != '\\') {
                ++at_;
            } else if (!Escape()) {
                return false;
            }
        }
        if (at_ >= text_.size()) return Fail("an unterminated string");
        if (!IsUtf8(text_.substr(begin, at_ - begin))) return Fail("a string that is no UTF-8");
        ++at_;
        return true;
    }

    bool Escape() {
        ++at_;
        if (at_ >= text_.size()) return Fail("an escape cut short");
        const char e = text_[at_++];
        if (OneOf(e, "\"\\/bfnrt")) return true;
        if (e != 'u') return Fail("an unknown escape");
        for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ >= text_.size() || !OneOf(text_[at_], "0123456789abcdefABCDEF")) {
                return Fail("a \\u escape without four hex digits");
            }
        }
        return true;
    }

    bool Digits() {
        const size_t begin = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > begin;
    }

    bool Number() {
        Take('-');
        // A leading zero stands alone: in 012 the cursor stops at the 1, and the caller refuses it
        // as a missing separator.
        if (!Take('0') && !Digits()) return Fail("a value expected");
        if (Take('.') && !Digits()) return Fail("digits expected after '.'");
        if (Take('e') || Take('E')) {
            if (!Take('+')) Take('-');
            if (!Digits()) return Fail("digits expected in an exponent");
        }
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
    std::string why_;
};

struct Sequence {
    int length;      // 0: no sequence starts with the byte
    uint32_t least;  // below it the form is overlong
};

// Reads the length from the lead byte's high bits. Continuation bytes (0x80 to 0xBF) and bytes
// from 0xF8 up match no pattern and get length 0.
Sequence SequenceOf(uint8_t lead) {
    if (lead < 0x80) return {1, 0};
    if ((lead & 0xE0) == 0xC0) return {2, 0x80};
    if ((lead & 0xF0) == 0xE0) return {3, 0x800};
    if ((lead & 0xF8) == 0xF0) return {4, 0x10000};
    return {0, 0};
}

}  // namespace

bool ReadJsonObject(std::string_view text, JsonMembers& members, std::string& why) {
    // After a failure the map may still hold members read before the fault; why is written only on
    // failure.
    members.clear();
    JsonReader reader(text);
    if (reader.TopObject(members)) return true;
    why = reader.why();
    return false;
}

bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        const auto [length, least] = SequenceOf(lead);
        if (length == 0 || i + static_cast<size_t>(length) > text.size()) return false;
        // The mask keeps the lead byte's payload bits, 0x0F for length 3. E2 82 AC starts as 2,
        // becomes 0x82, then 0x20AC. A single byte is taken whole, as the mask for length 1 would
        // drop a bit.
        uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below the least 0x80 for two bytes, so it is overlong. Leads F5 to
        // F7 pass SequenceOf and are caught here by the upper limit.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += static_cast<size_t>(length);
    }
    return true;
}

}  // namespace zuvi_fuzz
