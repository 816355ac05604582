/*
 * Decodes text in an ISO 8859 part or an East Asian charset to UTF-32 with the converter of the
 * platform: Windows code pages, helped by two tables of its own, or iconv elsewhere. SystemDecode
 * is the entry point, and the other functions serve its Windows branch. It returns false, with the
 * output untouched, when the charset has no converter. Otherwise it appends to the output and
 * returns true, and bytes that cannot be decoded become U+FFFD instead of stopping the text.
 */
#include "tools/ts/system_charset.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>

#include <cerrno>
#include <vector>
#endif

namespace zuvi::ts {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

#ifdef _WIN32

// The two parts of ISO/IEC 8859 that Windows has no code page for (Wine has
// none either), from 0xA0 on; below that they are ASCII.
constexpr char16_t kIso8859_10[96] = {
    0x00A0, 0x0104, 0x0112, 0x0122, 0x012A, 0x0128, 0x0136, 0x00A7, 0x013B, 0x0110, 0x0160,
    0x0166, 0x017D, 0x00AD, 0x016A, 0x014A, 0x00B0, 0x0105, 0x0113, 0x0123, 0x012B, 0x0129,
    0x0137, 0x00B7, 0x013C, 0x0111, 0x0161, 0x0167, 0x017E, 0x2015, 0x016B, 0x014B, 0x0100,
    0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x012E, 0x010C, 0x00C9, 0x0118, 0x00CB,
    0x0116, 0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x0145, 0x014C, 0x00D3, 0x00D4, 0x00D5, 0x00D6,
    0x0168, 0x00D8, 0x0172, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x0101, 0x00E1,
    0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x012F, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x0117,
    0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x0146, 0x014D, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x0169,
    0x00F8, 0x0173, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x0138,
};
constexpr char16_t kIso8859_14[96] = {
    0x00A0, 0x1E02, 0x1E03, 0x00A3, 0x010A, 0x010B, 0x1E0A, 0x00A7, 0x1E80, 0x00A9, 0x1E82,
    0x1E0B, 0x1EF2, 0x00AD, 0x00AE, 0x0178, 0x1E1E, 0x1E1F, 0x0120, 0x0121, 0x1E40, 0x1E41,
    0x00B6, 0x1E56, 0x1E81, 0x1E57, 0x1E83, 0x1E60, 0x1EF3, 0x1E84, 0x1E85, 0x1E61, 0x00C0,
    0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB,
    0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0174, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6,
    0x1E6A, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x0176, 0x00DF, 0x00E0, 0x00E1,
    0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC,
    0x00ED, 0x00EE, 0x00EF, 0x0175, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x1E6B,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x0177, 0x00FF,
};

// The family is checked first because the part number counts only for ISO 8859. A null result
// sends the caller on to the code pages.
const char16_t* OwnTable(const Charset& c) {
    if (c.family != Charset::Iso8859) return nullptr;
    return c.part == 10 ? kIso8859_10 : c.part == 14 ? kIso8859_14 : nullptr;
}

UINT CodePage(const Charset& c) {
    switch (c.family) {
        case Charset::Korean:
            return 949;
        case Charset::SimplifiedChinese:
            return 936;
        case Charset::TraditionalChinese:
            return 950;
        case Charset::Iso8859:
            break;
    }
    // Parts 1 to 9 have consecutive code pages, so part 5 is 28595. Parts 10 and 14 never get this
    // far, as OwnTable has them; a part with no line here returns 0, which the caller takes as
    // unsupported.
    if (c.part >= 1 && c.part <= 9) return 28590 + static_cast<UINT>(c.part);
    if (c.part == 11) return 874;  // TIS-620, which part 11 is
    if (c.part == 13) return 28603;
    if (c.part == 15) return 28605;
    return 0;
}

// One character of `size` bytes, or none.
bool DecodeOne(UINT code_page, const uint8_t* bytes, int size, char32_t& out) {
    // Room for two units lets a result of two be seen and refused, since only a single unit is
    // accepted. MB_ERR_INVALID_CHARS makes bad input fail rather than come back as a substitute
    // character.
    wchar_t wide[2];
    const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS,
                                      reinterpret_cast<const char*>(bytes), size, wide, 2);
    // A single-byte code page's unassigned bytes may come back as private use.
    if (n != 1 || (wide[0] >= 0xE000 && wide[0] <= 0xF8FF)) return false;
    out = wide[0];
    return true;
}

#endif

}  // namespace

bool SystemDecode(const Charset& charset, std::span<const uint8_t> text, std::u32string& out) {
#ifdef _WIN32
    if (const char16_t* table = OwnTable(charset)) {
        for (const uint8_t b : text) {
            // Indexing starts at 0xA0, so the bytes 0x80 to 0x9F must be caught before the lookup;
            // they become U+FFFD.
            out += b < 0x80 ? char32_t{b} : b < 0xA0 ? kReplacement : char32_t{table[b - 0xA0]};
        }
        return true;
    }
    const UINT code_page = CodePage(charset);
    if (code_page == 0 || IsValidCodePage(code_page) == 0) return false;
    const bool double_byte = charset.family != Charset::Iso8859;
    for (size_t at = 0; at < text.size();) {
        if (text[at] < 0x80) {
            out += text[at++];
            continue;
        }
        // Two bytes are taken only when a second one exists, so a lead byte at the very end is
        // tried alone and nothing is read past the text.
        const int size = double_byte && at + 1 < text.size() &&
                                 IsDBCSLeadByteEx(code_page, text[at]) != 0
                             ? 2
                             : 1;
        char32_t c = kReplacement;
        if (DecodeOne(code_page, text.data() + at, size, c)) {
            at += static_cast<size_t>(size);
        } else {
            // Only one byte is skipped on failure, whatever size was tried. If a lead byte is
            // followed by an ASCII letter it cannot pair with, the letter is decoded on the next
            // round and not lost.
            ++at;
        }
        out += c;
    }
    return true;
#else
    std::string name;
    switch (charset.family) {
        case Charset::Korean:
            name = "CP949";
            break;
        case Charset::SimplifiedChinese:
            name = "CP936";
            break;
        case Charset::TraditionalChinese:
            name = "CP950";
            break;
        case Charset::Iso8859:
            name = "ISO-8859-" + std::to_string(charset.part);
            break;
    }
    // Naming the byte order keeps iconv from putting a byte order mark in front, and fixes the
    // layout that the loop below reads.
    iconv_t cd = iconv_open("UTF-32LE", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> in(text.begin(), text.end());
    // Four bytes for each input byte and one character more, enough when each character takes at
    // least one byte of input.
    std::vector<char> wide(4 * (in.size() + 1));
    char* from = in.data();
    size_t left = in.size();
    while (left > 0) {
        // The buffer is reused from its start on each round, while from and left carry the
        // position in the input.
        char* to = wide.data();
        size_t room = wide.size();
        const size_t done = iconv(cd, &from, &left, &to, &room);
        // Runs before the error check because iconv has already written the characters ahead of a
        // bad byte. The casts to uint8_t stop a negative char from setting the higher bits.
        for (const char* c = wide.data(); c < to; c += 4) {
            out += static_cast<char32_t>(static_cast<uint8_t>(c[0]) |
                                         static_cast<uint8_t>(c[1]) << 8 |
                                         static_cast<uint8_t>(c[2]) << 16 |
                                         static_cast<uint32_t>(static_cast<uint8_t>(c[3])) << 24);
        }
        // Any result other than -1 means that the whole input was consumed.
        if (done != static_cast<size_t>(-1)) break;
        // Unmapped (EILSEQ) or cut at the end (EINVAL): one byte is lost.
        out += kReplacement;
        // Stepping over the byte by hand guarantees progress, since iconv leaves from pointing at
        // the sequence it refused.
        ++from;
        --left;
    }
    iconv_close(cd);
    return true;
#endif
}

}  // namespace zuvi::ts
