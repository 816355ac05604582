#include "tools/ts/dvb_text.h"

#include <string_view>

#include "testkit/text.h"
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

// DVB's control codes (emphasis, line breaks) and C0/C1 controls: names
// are shown on one line, without them.
bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xE080 && c <= 0xE09F);
}

// The bytes of a one-byte table without its control codes.
std::basic_string<uint8_t> WithoutControls(std::span<const uint8_t> text) {
    std::basic_string<uint8_t> kept;
    for (const uint8_t b : text) {
        if (!IsControl(b)) kept += b;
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
            ++at;
            continue;
        }
        kept += b;
        if (pair) kept += text[++at];
    }
    return kept;
}

// UTF-16 code units as characters; a lone surrogate is U+FFFD.
void DecodeUtf16(std::u16string_view units, std::u32string& out) {
    for (size_t at = 0; at < units.size(); ++at) {
        const char16_t u = units[at];
        if (u >= 0xD800 && u <= 0xDBFF && at + 1 < units.size() && units[at + 1] >= 0xDC00 &&
            units[at + 1] <= 0xDFFF) {
            out += 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[++at] - 0xDC00);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out += kReplacement;
        } else {
            out += u;
        }
    }
}

void AppendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void Decode(const Table& table, std::span<const uint8_t> body, std::u32string& chars) {
    switch (table.coding) {
        case Coding::Latin:
            DecodeLatinTable(WithoutControls(body), chars);
            return;
        case Coding::SingleByte:
        case Coding::DoubleByte: {
            const std::basic_string<uint8_t> kept = table.coding == Coding::SingleByte
                                                        ? WithoutControls(body)
                                                        : WithoutPairedControls(body);
            if (SystemDecode(table.charset, kept, chars)) return;
            // No converter here: the ASCII part is common to every table.
            for (const uint8_t b : kept) chars += b < 0x80 ? char32_t{b} : kReplacement;
            return;
        }
        case Coding::Ucs2: {
            std::u16string units;
            for (size_t at = 0; at + 1 < body.size(); at += 2) {
                units += static_cast<char16_t>(body[at] << 8 | body[at + 1]);
            }
            DecodeUtf16(units, chars);
            if (body.size() % 2 != 0) chars += kReplacement;
            return;
        }
        case Coding::Utf8: {
            // What the stream calls UTF-8 may not be; each byte that starts
            // no whole sequence becomes U+FFFD.
            const std::string bytes(body.begin(), body.end());
            const testkit::WString units = testkit::utf8ToUtf16(bytes);
            DecodeUtf16(std::u16string(units.begin(), units.end()), chars);
            return;
        }
        case Coding::Unknown:
            for (const uint8_t b : WithoutControls(body)) {
                chars += b < 0x80 ? char32_t{b} : kReplacement;
            }
            return;
    }
}

}  // namespace

std::string DvbText(std::span<const uint8_t> text) {
    const Table table = TableOf(text);
    std::u32string chars;
    Decode(table, text.subspan(table.header), chars);
    std::string out;
    for (const char32_t c : chars) {
        if (!IsControl(c)) AppendUtf8(c, out);
    }
    return out;
}

}  // namespace zuvi::ts
