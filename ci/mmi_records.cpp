/*
 * Turns MMI objects, whose texts are bytes in the ANSI code page, into host records with UTF-16
 * texts, and a host's answer back into such an object. The status, menu and enquiry builders clear
 * their record, then stamp its size and the caller's service cookie; texts pass through
 * MmiHostText on the way to the host and through MmiDeviceAnswer on the way back. Both converters
 * shorten what does not fit and avoid ending on half a surrogate pair. No state is kept between
 * calls.
 */
#include "ci/mmi_records.h"

#include <cstring>

namespace {

const char kNoModuleText[] = "Wait data or no inserted CAM";
const char kMenuClosedText[] = "Menu closed!";
constexpr int32_t kServedSlot = 0;
constexpr int32_t kStatusModulePresent = 2;
constexpr int32_t kEnquiryAnswer = -1;

bool IsHighSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

// A field without a NUL counts as full: four bytes "ABCD" give 4, while "AB", NUL, "D" gives 2.
size_t MmiTextLength(const char* text, size_t field) {
    const void* end = std::memchr(text, '\0', field);
    return end == nullptr ? field : static_cast<size_t>(static_cast<const char*>(end) - text);
}

void MmiHostText(const char* text, size_t field, WCHAR (&host)[kHostTextChars]) {
    // A byte gives at most one unit, so a longer text never fits anyway.
    const size_t length = MmiTextLength(text, field);
    const int bytes = static_cast<int>(length < kHostTextChars ? length : kHostTextChars);
    if (bytes < kHostTextChars) {
        // Never more UTF-16 units than bytes: it fits the field with its NUL.
        const int units =
            bytes == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, text, bytes, host, kHostTextChars - 1);
        host[units > 0 ? units : 0] = 0;
        return;
    }
    // This many bytes may still make fewer units, as double-byte characters do, so the text is
    // converted in a scratch buffer with room for all of them and cut afterwards.
    WCHAR wide[kHostTextChars + 1];
    int units =
        bytes == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, text, bytes, wide, kHostTextChars + 1);
    if (units < 0) units = 0;
    if (units > kHostTextChars - 1) {
        units = kHostTextChars - 1;
        if (IsHighSurrogate(wide[units - 1])) --units;
    }
    std::memcpy(host, wide, sizeof(WCHAR) * static_cast<size_t>(units));
    host[units] = 0;
}

void MmiDeviceAnswer(const WCHAR* text, char (&answer)[kMmiAnswerBytes]) {
    std::memset(answer, 0, sizeof answer);
    if (text == nullptr) return;
    const size_t length = WideLength(text);
    int chars = static_cast<int>(length < kMmiAnswerBytes - 1 ? length : kMmiAnswerBytes - 1);
    // A conversion that does not fit returns 0, so the text loses one unit per try. With room for
    // 5 bytes and three units of two bytes each, 3 units fail and 2 are kept as 4 bytes.
    while (chars > 0) {
        if (IsHighSurrogate(text[chars - 1])) {
            --chars;  // never half a surrogate pair
            continue;
        }
        const int written = WideCharToMultiByte(CP_ACP, 0, text, chars, answer, kMmiAnswerBytes - 1,
                                                nullptr, nullptr);
        if (written > 0) {
            // Clears what a longer, failed try may have left behind the kept bytes.
            std::memset(answer + written, 0, sizeof answer - static_cast<size_t>(written));
            return;
        }
        --chars;
    }
    std::memset(answer, 0, sizeof answer);
}

int32_t MmiHostItemCount(int32_t deviceCount) {
    if (deviceCount < 0) return 0;
    return deviceCount > kMmiDeviceItems ? kMmiDeviceItems : deviceCount;
}

void MmiStatusRecord(int32_t slot, bool modulePresent, const char* text, size_t textField,
                     const ServiceCookie& cookie, CiStatusMsg& status) {
    const int32_t value = slot == kServedSlot && modulePresent ? kStatusModulePresent : 0;
    // A null text also gets the fixed text, but the status value chosen above stands. The field
    // size must change along with the pointer, as it bounds the search for the NUL.
    if (text == nullptr || value != kStatusModulePresent) {
        text = kNoModuleText;
        textField = sizeof kNoModuleText;
    }
    std::memset(&status, 0, sizeof status);
    status.Size = sizeof status;
    std::memcpy(&status.Cookie, &cookie, sizeof status.Cookie);
    status.Slot = slot;
    status.Status = value;
    MmiHostText(text, textField, status.Text);
}

bool MmiMenuRecord(const MmiObject& object, const ServiceCookie& cookie, MmiMenuMsg& menu) {
    // Refused before the record is touched, so the caller's menu keeps its old content.
    if (object.Type > kMmiTypeEnquiry) return false;
    std::memset(&menu, 0, sizeof menu);
    menu.Size = sizeof menu;
    std::memcpy(&menu.Cookie, &cookie, sizeof menu.Cookie);
    // Stays 1 unless the type is a list or an enquiry.
    menu.IsMenu = 1;
    if (object.Type == kMmiTypeClosed) {
        MmiHostText(kMenuClosedText, sizeof kMenuClosedText, menu.Title);
    } else {
        MmiHostText(object.Title, sizeof object.Title, menu.Title);
        MmiHostText(object.Subtitle, sizeof object.Subtitle, menu.Subtitle);
        MmiHostText(object.BottomText, sizeof object.BottomText, menu.BottomText);
    }
    if (object.Type == kMmiTypeMenu || object.Type == kMmiTypeList) {
        // Clamped before the loop: a device count of -1 gives no items, and one above
        // kMmiDeviceItems stops there.
        const int32_t count = MmiHostItemCount(object.ItemCount);
        for (int32_t i = 0; i < count; ++i) {
            MmiHostText(object.Items[i], sizeof object.Items[i], menu.Items[i]);
        }
        menu.Count = count;
        menu.IsMenu = object.Type == kMmiTypeMenu ? 1 : 0;
    } else if (object.Type == kMmiTypeEnquiry) {
        // An enquiry has no items, so its prompt travels as the only one; MmiEnquiryRecord carries
        // just the answer's length and the blind flag.
        MmiHostText(object.Prompt, sizeof object.Prompt, menu.Items[0]);
        menu.Count = 1;
        menu.IsMenu = 0;
    }
    return true;
}

void MmiEnquiryRecord(const MmiObject& object, const ServiceCookie& cookie,
                      MmiEnquiryMsg& enquiry) {
    std::memset(&enquiry, 0, sizeof enquiry);
    enquiry.Size = sizeof enquiry;
    std::memcpy(&enquiry.Cookie, &cookie, sizeof enquiry.Cookie);
    enquiry.Slot = kServedSlot;
    enquiry.AnswerLength = static_cast<int32_t>(object.AnswerLength);
    enquiry.Blind = object.BlindAnswer != 0 ? 1 : 0;
}

void MmiAnswerRecord(int32_t choice, const WCHAR* text, MmiObject& answer) {
    std::memset(&answer, 0, sizeof answer);
    if (choice == kEnquiryAnswer) {
        MmiDeviceAnswer(text, answer.AnswerText);
        // Counted in converted bytes, not UTF-16 units; a null text gives 0.
        answer.AnswerLength =
            static_cast<uint32_t>(MmiTextLength(answer.AnswerText, kMmiAnswerBytes));
        answer.Type = kMmiAnswerEnquiry;
    } else {
        answer.Choice = static_cast<uint32_t>(choice);
        answer.Type = kMmiAnswerMenu;
    }
}
