/*
 * Turns menu and enquiry records into one MmiScreen value, and that value into console lines, JSON
 * fields or a verdict on an answer. ScreenFromMenu comes first; for an enquiry its result is
 * passed on to EnquiryScreen, which reshapes it. The functions share no state and work on their
 * arguments alone.
 */
#include "tools/bdaext-host/host/mmi_screen.h"

#include "sim/text.h"
#include "tools/bdaext-host/cli/option_values.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/output/number_format.h"

namespace zuvi::host {

const char* KindName(MmiScreen::Kind kind) {
    switch (kind) {
        case MmiScreen::Kind::Menu:
            return "menu";
        case MmiScreen::Kind::List:
            return "list";
        case MmiScreen::Kind::Enquiry:
            return "enquiry";
    }
    return "?";
}

MmiScreen ScreenFromMenu(const MmiMenuMsg& menu) {
    MmiScreen s;
    s.kind = menu.IsMenu != 0 ? MmiScreen::Kind::Menu : MmiScreen::Kind::List;
    s.title = testkit::utf16ToUtf8(menu.Title, kHostTextChars);
    s.subtitle = testkit::utf16ToUtf8(menu.Subtitle, kHostTextChars);
    s.bottom = testkit::utf16ToUtf8(menu.BottomText, kHostTextChars);
    s.count = menu.Count;
    // Clamped so that the loop stays inside Items: a negative Count gives no entries, one above
    // kMmiMenuItems gives kMmiMenuItems. The unclamped number stays in s.count, so the JSON's
    // count can differ from the number of items.
    const int32_t n = menu.Count < 0 ? 0 : menu.Count > kMmiMenuItems ? kMmiMenuItems : menu.Count;
    for (int32_t i = 0; i < n; ++i) {
        s.items.push_back(testkit::utf16ToUtf8(menu.Items[i], kHostTextChars));
    }
    return s;
}

MmiScreen EnquiryScreen(const MmiScreen& text, const MmiEnquiryMsg& enquiry) {
    MmiScreen s = text;
    s.kind = MmiScreen::Kind::Enquiry;
    // Must be read before the clear below, which also drops any entries after the first.
    s.prompt = s.items.empty() ? std::string() : s.items.front();
    s.items.clear();
    s.answer_length = enquiry.AnswerLength;
    s.blind = enquiry.Blind != 0;
    return s;
}

std::vector<std::string> RenderScreen(const MmiScreen& s) {
    std::vector<std::string> lines;
    lines.push_back("== " + s.title + " ==");
    if (!s.subtitle.empty()) lines.push_back(s.subtitle);
    if (s.kind == MmiScreen::Kind::Enquiry) {
        // Lengths of 1 to 64 are drawn at full width, others as four places, while the number
        // printed beside the field is the delivered one. A blind enquiry for 4 characters shows
        // "[****]", and an open one for 100 shows "[____] (100 characters".
        std::string field(s.answer_length > 0 && s.answer_length <= 64 ? s.answer_length : 4,
                          s.blind ? '*' : '_');
        lines.push_back(s.prompt + ": [" + field + "] (" + std::to_string(s.answer_length) +
                        " characters, " + (s.blind ? "hidden" : "shown") + " while typed)");
    } else {
        for (size_t i = 0; i < s.items.size(); ++i) {
            // A menu's entries are chosen by number; a list's are only read.
            lines.push_back(s.kind == MmiScreen::Kind::Menu
                                ? std::to_string(i + 1) + ". " + s.items[i]
                                : "- " + s.items[i]);
        }
        if (s.items.empty()) lines.push_back("(no entries)");
    }
    if (!s.bottom.empty()) lines.push_back("-- " + s.bottom);
    return lines;
}

void AddScreenFields(const MmiScreen& s, JsonObject& json) {
    json.Str("kind", KindName(s.kind))
        .Str("title", s.title)
        .Str("subtitle", s.subtitle)
        .Str("bottom", s.bottom);
    if (s.kind == MmiScreen::Kind::Enquiry) {
        json.Str("prompt", s.prompt).Int("answer_length", s.answer_length).Bool("blind", s.blind);
    } else {
        JsonArray items;
        for (const std::string& item : s.items) items.Str(item);
        json.Int("count", s.count).Raw("items", items.Text());
    }
}

namespace {

size_t Utf8Length(const std::string& text) {
    size_t n = 0;
    // Skips UTF-8 continuation bytes, those of the form 10xxxxxx, so the two bytes 0xC3 0xA9 count
    // as one character.
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

}  // namespace

std::string AnswerMisfit(const MmiScreen& s, const std::string& answer) {
    if (s.kind == MmiScreen::Kind::Enquiry) {
        // A length of zero or less asks for nothing that could be checked.
        if (answer == "cancel" || s.answer_length <= 0) return {};
        const size_t length = Utf8Length(answer);
        if (length == static_cast<size_t>(s.answer_length)) return {};
        return "an answer of " + Plural(length, "character", "characters") + " to \"" + s.prompt +
               "\", which asks for " + std::to_string(s.answer_length);
    }
    uint64_t n = 0;
    // Text that is no number passes here without a complaint; MmiWalk tests for that itself. Zero
    // means back and fits a menu of any size.
    if (!ParseUnsigned(answer, 0x7FFFFFFF, n) || n == 0) return {};
    // On a menu of three entries, 3 fits and 4 does not.
    if (s.kind == MmiScreen::Kind::List || n <= s.items.size()) return {};
    return "choice " + std::to_string(n) + " is not on the menu \"" + s.title + "\" (1 to " +
           std::to_string(s.items.size()) + ", 0 = back)";
}

std::string CookieText(const ServiceCookie& cookie) {
    size_t n = 0;
    bool printable = true;
    while (n < sizeof cookie.Bytes && cookie.Bytes[n] != 0) {
        if (cookie.Bytes[n] < 0x20 || cookie.Bytes[n] > 0x7E) printable = false;
        ++n;
    }
    // A non-zero byte after the first NUL would be lost in the text form, so it forces the hex
    // form of the whole field.
    for (size_t i = n; i < sizeof cookie.Bytes; ++i) {
        if (cookie.Bytes[i] != 0) printable = false;
    }
    if (printable) return std::string(reinterpret_cast<const char*>(cookie.Bytes), n);
    return testkit::hexDump(cookie.Bytes, sizeof cookie.Bytes);
}

}  // namespace zuvi::host
