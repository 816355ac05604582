#include "tools/ts/dvb_text.h"

#include "testkit/text.h"

namespace zuvi::ts {

std::string DvbText(std::span<const uint8_t> text) {
    size_t at = 0;
    bool utf8 = false;
    if (!text.empty() && text[0] < 0x20) {
        utf8 = text[0] == 0x15;
        // 0x10 names its table in the two bytes after it; 0x1F in one.
        at = text[0] == 0x10 ? 3 : text[0] == 0x1F ? 2 : 1;
    }
    std::string out;
    for (; at < text.size(); ++at) {
        const uint8_t c = text[at];
        if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80 && c < 0xA0)) continue;
        if (utf8 || c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // What the stream calls UTF-8 may not be; the text goes on into JSON.
    return utf8 ? testkit::utf16ToUtf8(testkit::utf8ToUtf16(out)) : out;
}

}  // namespace zuvi::ts
