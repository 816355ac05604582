#include "tools/ts/dvb_text.h"

#include <string_view>

#include "sim/text.h"
#include "tools/ts/latin_table.h"
#include "tools/ts/system_charset.h"

namespace zuvi::ts {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

enum class Coding { Latin, SingleByte, Ucs2, DoubleByte, Utf8, Unknown };

struct Table {
    Coding coding = Coding::Latin;
    Charset charset;
    size_t header = 0;  // the bytes that name the table
};

Table TableOf(std::span<const uint8_t> text) {
    if (text.empty() || text[0] >= 0x20) return {};
    const uint8_t first = text[0];
    // 0x01 to 0x0B: parts 5 to 15 of ISO/IEC 8859 (there is no part 12).
    if (first <= 0x0B && first != 0x00 && first != 0x08) {
        return {Coding::SingleByte, {Charset::Iso8859, first + 4}, 1};
    }
    if (first == 0x10) {
        const int part = text.size() >= 3 ? (text[1] << 8 | text[2]) : 0;
        if (part >= 1 && part <= 15 && part != 12) {
            return {Coding::SingleByte, {Charset::Iso8859, part}, 3};
        }
        return {Coding::Unknown, {}, text.size() < 3 ? text.size() : 3};
    }
    switch (first) {
        case 0x11:
            return {Coding::Ucs2, {}, 1};
        case 0x12:
            return {Coding::DoubleByte, {Charset::Korean, 0}, 1};
        case 0x13:
            return {Coding::DoubleByte, {Charset::SimplifiedChinese, 0}, 1};
        case 0x14:
            return {Coding::DoubleByte, {Charset::TraditionalChinese, 0}, 1};
        case 0x15:
            return {Coding::Utf8, {}, 1};
        case 0x1F:  // an encoding_type_id follows
            return {Coding::Unknown, {}, text.size() < 2 ? text.size() : 2};
        default:
            return {Coding::Unknown, {}, 1};
    }
}

// DVB's control codes (emphasis, line breaks) and C0/C1 controls are left
// out, but for DVB's line break (0x8A, 0xE08A in the two-byte tables),
// which becomes a line feed.
bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xE080 && c <= 0xE09F);
}

constexpr uint8_t kLineBreak = 0x8A;
constexpr char16_t kPairedLineBreak = 0xE08A;

// The bytes of a one-byte table without its control codes, its line
// breaks as line feeds (which every table reads as ASCII does).
std::basic_string<uint8_t> WithoutControls(std::span<const uint8_t> text) {
    std::basic_string<uint8_t> kept;
    for (const uint8_t b : text) {
        if (b == kLineBreak) {
            kept += '\n';
        } else if (!IsControl(b)) {
            kept += b;
        }
    }
    return kept;
}

// The same for a table of one- and two-byte characters, whose control
// codes are 0xE080 to 0xE09F; a byte from 0x80 on leads a pair.
std::basic_string<uint8_t> WithoutPairedControls(std::span<const uint8_t> text) {
    std::basic_string<uint8_t> kept;
    for (size_t at = 0; at < text.size(); ++at) {
        const uint8_t b = text[at];
        if (b < 0x80) {
            if (!IsControl(b)) kept += b;
            continue;
        }
        const bool pair = at + 1 < text.size();
        if (pair && b == 0xE0 && text[at + 1] >= 0x80 && text[at + 1] <= 0x9F) {
            if (text[++at] == kLineBreak) kept += '\n';
            continue;
        }
        kept += b;
        if (pair) kept += text[++at];
    }
    return kept;
}

// Characters as UTF-16 code units.
void AppendUnits(std::u32string_view chars, testkit::WString& out) {
    for (const char32_t c : chars) {
        if (c < 0x10000) {
            out += static_cast<WCHAR>(c);
        } else {
            out += static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
}

// The text as UTF-16, controls and all.
void Decode(const Table& table, std::span<const uint8_t> body, testkit::WString& units) {
    std::u32string chars;
    switch (table.coding) {
        case Coding::Latin:
            DecodeLatinTable(WithoutControls(body), chars);
            break;
        case Coding::SingleByte:
        case Coding::DoubleByte: {
            const std::basic_string<uint8_t> kept = table.coding == Coding::SingleByte
                                                        ? WithoutControls(body)
                                                        : WithoutPairedControls(body);
            if (SystemDecode(table.charset, kept, chars)) break;
            // No converter here: the ASCII part is common to every table.
            for (const uint8_t b : kept) chars += b < 0x80 ? char32_t{b} : kReplacement;
            break;
        }
        case Coding::Ucs2:
            for (size_t at = 0; at + 1 < body.size(); at += 2) {
                units += static_cast<WCHAR>(body[at] << 8 | body[at + 1]);
            }
            if (body.size() % 2 != 0) units += static_cast<WCHAR>(kReplacement);
            return;
        case Coding::Utf8:
            // What the stream calls UTF-8 may not be; each byte that starts
            // no whole sequence becomes U+FFFD.
            units = testkit::utf8ToUtf16(std::string(body.begin(), body.end()));
            return;
        case Coding::Unknown:
            for (const uint8_t b : WithoutControls(body)) {
                chars += b < 0x80 ? char32_t{b} : kReplacement;
            }
            break;
    }
    AppendUnits(chars, units);
}

}  // namespace

std::string DvbText(std::span<const uint8_t> text) {
    const Table table = TableOf(text);
    testkit::WString units;
    Decode(table, text.subspan(table.header), units);
    // A line feed left in the units of a byte table is a line break it had;
    // one in UCS-2 or UTF-8 is a control of its own.
    const bool feeds_are_breaks = table.coding != Coding::Ucs2 && table.coding != Coding::Utf8;
    testkit::WString shown;
    for (const WCHAR unit : units) {
        const auto c = static_cast<char16_t>(unit);
        if (c == kPairedLineBreak || (c == u'\n' && feeds_are_breaks)) {
            shown += static_cast<WCHAR>(u'\n');
        } else if (!IsControl(c)) {
            shown += unit;
        }
    }
    // A lone surrogate becomes U+FFFD here.
    return testkit::utf16ToUtf8(shown);
}

}  // namespace zuvi::ts
