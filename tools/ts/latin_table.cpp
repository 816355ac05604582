/*
 * Turns text in DVB's default character table into UTF-32, byte by byte. A byte outside the marks'
 * range goes through Spacing, which looks the upper half up in kUpper. A mark picks its row in
 * kMarks and takes the byte after it as its letter, and the pair becomes one composed character or
 * the letter with a combining mark. No state is kept between calls, so a mark and its letter must
 * lie in the same span.
 */
#include "tools/ts/latin_table.h"

namespace zuvi::ts {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr uint8_t kFirstMark = 0xC1, kLastMark = 0xCF;

// 0xA0 to 0xFF; 0 where the table is empty. The marks' row (0xC0-0xCF) is
// handled apart.
constexpr char16_t kUpper[96] = {
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x20AC, 0x00A5, 0,      0x00A7, 0x00A4, 0x2018, 0x201C,
    0x00AB, 0x2190, 0x2191, 0x2192, 0x2193, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00D7, 0x00B5,
    0x00B6, 0x00B7, 0x00F7, 0x2019, 0x201D, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0,
    0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,
    0,      0,      0,      0,      0x2014, 0x00B9, 0x00AE, 0x00A9, 0x2122, 0x266A, 0x00AC,
    0x00A6, 0,      0,      0,      0,      0x215B, 0x215C, 0x215D, 0x215E, 0x2126, 0x00C6,
    0x00D0, 0x00AA, 0x0126, 0,      0x0132, 0x013F, 0x0141, 0x00D8, 0x0152, 0x00BA, 0x00DE,
    0x0166, 0x014A, 0x0149, 0x0138, 0x00E6, 0x0111, 0x00F0, 0x0127, 0x0131, 0x0133, 0x0140,
    0x0142, 0x00F8, 0x0153, 0x00DF, 0x00FE, 0x0167, 0x014B, 0x00AD,
};

// Each mark: its combining character, the letters it composes with and
// their composed forms, in the same order.
struct Mark {
    // Zero means the row has no mark; DecodeLatinTable then writes U+FFFD.
    char32_t combining;
    const char* letters;
    const char16_t* composed;
};

// The row is the byte less 0xC1, so the two empty rows must stay to keep the later ones in place.
// Within a row both strings need the same length, as an index found in one is used in the other.
const Mark kMarks[kLastMark - kFirstMark + 1] = {
    {0x0300, "AEIOUaeiou", u"\u00C0\u00C8\u00CC\u00D2\u00D9\u00E0\u00E8\u00EC\u00F2\u00F9"},
    {0x0301, "ACEILNORSUYZaceilnorsuyz",
     u"\u00C1\u0106\u00C9\u00CD\u0139\u0143\u00D3\u0154\u015A\u00DA\u00DD\u0179\u00E1\u0107"
     u"\u00E9\u00ED\u013A\u0144\u00F3\u0155\u015B\u00FA\u00FD\u017A"},
    {0x0302, "ACEGHIJOSUWYaceghijosuwy",
     u"\u00C2\u0108\u00CA\u011C\u0124\u00CE\u0134\u00D4\u015C\u00DB\u0174\u0176\u00E2\u0109"
     u"\u00EA\u011D\u0125\u00EE\u0135\u00F4\u015D\u00FB\u0175\u0177"},
    {0x0303, "AINOUainou", u"\u00C3\u0128\u00D1\u00D5\u0168\u00E3\u0129\u00F1\u00F5\u0169"},
    {0x0304, "AEIOUaeiou", u"\u0100\u0112\u012A\u014C\u016A\u0101\u0113\u012B\u014D\u016B"},
    {0x0306, "AGUagu", u"\u0102\u011E\u016C\u0103\u011F\u016D"},
    {0x0307, "CEGIZcegz", u"\u010A\u0116\u0120\u0130\u017B\u010B\u0117\u0121\u017C"},
    {0x0308, "AEIOUYaeiouy",
     u"\u00C4\u00CB\u00CF\u00D6\u00DC\u0178\u00E4\u00EB\u00EF\u00F6\u00FC\u00FF"},
    {0, "", u""},  // 0xC9: empty
    {0x030A, "AUau", u"\u00C5\u016E\u00E5\u016F"},
    {0x0327, "CGKLNRSTcgklnrst",
     u"\u00C7\u0122\u0136\u013B\u0145\u0156\u015E\u0162\u00E7\u0123\u0137\u013C\u0146\u0157"
     u"\u015F\u0163"},
    {0, "", u""},  // 0xCC: empty
    {0x030B, "OUou", u"\u0150\u0170\u0151\u0171"},
    {0x0328, "AEIUaeiu", u"\u0104\u0118\u012E\u0172\u0105\u0119\u012F\u0173"},
    {0x030C, "CDELNRSTZcdelnrstz",
     u"\u010C\u010E\u011A\u013D\u0147\u0158\u0160\u0164\u017D\u010D\u010F\u011B\u013E\u0148"
     u"\u0159\u0161\u0165\u017E"},
};

// 0xA4 reads kUpper[4], the euro sign; 0xC0 reads a 0 and becomes U+FFFD, as do 0x80 to 0x9F.
char32_t Spacing(uint8_t b) {
    if (b < 0x80) return b;
    if (b < 0xA0) return kReplacement;
    const char16_t c = kUpper[b - 0xA0];
    return c == 0 ? kReplacement : c;
}

}  // namespace

void DecodeLatinTable(std::span<const uint8_t> text, std::u32string& out) {
    for (size_t at = 0; at < text.size(); ++at) {
        const uint8_t b = text[at];
        if (b < kFirstMark || b > kLastMark) {
            out += Spacing(b);
            continue;
        }
        const Mark& mark = kMarks[b - kFirstMark];
        const bool has_letter = at + 1 < text.size() &&
                                (text[at + 1] < kFirstMark || text[at + 1] > kLastMark);
        // The position stays on the mark, so the next byte is decoded in its own right: 0xC9 0x41
        // gives U+FFFD and then A.
        if (mark.combining == 0 || !has_letter) {
            out += kReplacement;
            continue;
        }
        const uint8_t letter = text[++at];
        const char32_t base = Spacing(letter);
        size_t i = 0;
        while (mark.letters[i] != '\0' && static_cast<uint8_t>(mark.letters[i]) != letter) ++i;
        // 0xC2 0x45 finds E at index 2 and gives U+00C9. 0xC7 0x69 finds no small i in its row and
        // gives i followed by U+0307.
        if (mark.letters[i] != '\0') {
            out += mark.composed[i];
        } else {
            out += base;
            out += mark.combining;
        }
    }
}

}  // namespace zuvi::ts
