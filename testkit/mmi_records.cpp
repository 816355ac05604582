#include "testkit/mmi_records.h"

#include <algorithm>
#include <cstring>

namespace testkit {

namespace {

// At most 255 units, so the field keeps its NUL.
void put(WCHAR (&field)[kHostTextChars], const WString& text) {
    std::copy_n(text.begin(), std::min<size_t>(text.size(), kHostTextChars - 1), field);
}

}  // namespace

MmiObject filledMmiObject(uint8_t fill, uint32_t type, int32_t itemCount) {
    MmiObject object;
    std::memset(&object, fill, sizeof object);
    object.ItemCount = itemCount;
    object.BlindAnswer = 0x80000000u;
    object.AnswerLength = 0xFFFFFFFFu;
    object.Choice = 0xFFFFFFFFu;
    object.Type = type;
    return object;
}

WString hostTextOf(const char* field, size_t size) {
    WString text = utf8ToUtf16(windows1252ToUtf8(field, size));
    if (text.size() > kHostTextChars - 1) text.resize(kHostTextChars - 1);
    return text;
}

CiStatusMsg expectedStatus(const ServiceCookie& cookie, int32_t slot, int32_t status,
                           const WString& text) {
    CiStatusMsg message;
    std::memset(&message, 0, sizeof message);
    message.Size = sizeof message;
    message.Cookie = cookie;
    message.Slot = slot;
    message.Status = status;
    put(message.Text, text);
    return message;
}

std::unique_ptr<MmiMenuMsg> expectedMenu(const MmiObject& object, const ServiceCookie& cookie) {
    if (object.Type > kMmiTypeEnquiry) return nullptr;
    auto menu = std::make_unique<MmiMenuMsg>();
    std::memset(menu.get(), 0, sizeof *menu);
    menu->Size = sizeof *menu;
    menu->Cookie = cookie;
    menu->IsMenu = 1;
    if (object.Type == kMmiTypeClosed) {
        put(menu->Title, utf8ToUtf16("Menu closed!"));
        return menu;
    }
    put(menu->Title, hostTextOf(object.Title, sizeof object.Title));
    put(menu->Subtitle, hostTextOf(object.Subtitle, sizeof object.Subtitle));
    put(menu->BottomText, hostTextOf(object.BottomText, sizeof object.BottomText));
    if (object.Type == kMmiTypeEnquiry) {
        menu->IsMenu = 0;
        menu->Count = 1;
        put(menu->Items[0], hostTextOf(object.Prompt, sizeof object.Prompt));
        return menu;
    }
    menu->IsMenu = object.Type == kMmiTypeMenu ? 1 : 0;
    // A negative count from the device is no items.
    const int32_t n =
        std::clamp(object.ItemCount, int32_t{0}, static_cast<int32_t>(kMmiDeviceItems));
    for (int32_t i = 0; i < n; ++i)
        put(menu->Items[i], hostTextOf(object.Items[i], kMmiDeviceItemText));
    menu->Count = n;
    return menu;
}

MmiEnquiryMsg expectedEnquiry(const MmiObject& object, const ServiceCookie& cookie) {
    MmiEnquiryMsg enquiry;
    std::memset(&enquiry, 0, sizeof enquiry);
    enquiry.Size = sizeof enquiry;
    enquiry.Cookie = cookie;
    enquiry.Slot = 0;
    enquiry.AnswerLength = static_cast<int32_t>(object.AnswerLength);
    enquiry.Blind = object.BlindAnswer != 0 ? 1 : 0;
    return enquiry;
}

std::string firstDifference(const std::vector<uint8_t>& got, const void* expected, size_t size) {
    if (got.size() != size) {
        return "size " + std::to_string(got.size()) + ", expected " + std::to_string(size);
    }
    const auto* want = static_cast<const uint8_t*>(expected);
    for (size_t i = 0; i < size; ++i) {
        if (got[i] != want[i]) {
            return "byte " + std::to_string(i) + " is " + hexDump(&got[i], 1) + ", expected " +
                   hexDump(&want[i], 1);
        }
    }
    return "";
}

}  // namespace testkit
