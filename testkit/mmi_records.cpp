/*
 * Works out the host records that should result from a device record, and explains how received
 * bytes differ from them. Device texts are converted to UTF-16, cut to the host field and put into
 * a zeroed record, so unused and reserved bytes have a known value. The comparison runs over raw
 * bytes; field tables, chosen by record size, then turn the first differing offset into a field
 * name and readable values.
 */
#include "testkit/mmi_records.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace testkit {

namespace {

// At most 255 units, so the field keeps its NUL.
void put(WCHAR (&field)[kHostTextChars], const WString& text) {
    // Writes no NUL itself, so the record must be zeroed beforehand. A text of 300 units fills 255
    // and leaves the last one 0.
    std::copy_n(text.begin(), std::min<size_t>(text.size(), kHostTextChars - 1), field);
}

}  // namespace

MmiObject filledMmiObject(uint8_t fill, uint32_t type, int32_t itemCount) {
    MmiObject object;
    // With a non-zero fill the text fields hold no NUL at all, so a reader has to stop at the
    // field's end.
    std::memset(&object, fill, sizeof object);
    object.ItemCount = itemCount;
    // Only the top bit is set, so code that keeps just the low byte would take this for 0.
    object.BlindAnswer = 0x80000000u;
    object.AnswerLength = 0xFFFFFFFFu;
    object.Choice = 0xFFFFFFFFu;
    object.Type = type;
    return object;
}

WString hostTextOf(const char* field, size_t size) {
    WString text = utf8ToUtf16(windows1252ToUtf8(field, size));
    // Windows-1252 characters take one UTF-16 unit each, so the cut cannot split a surrogate pair.
    if (text.size() > kHostTextChars - 1) text.resize(kHostTextChars - 1);
    return text;
}

CiStatusMsg expectedStatus(const ServiceCookie& cookie, int32_t slot, int32_t status,
                           const WString& text) {
    CiStatusMsg message;
    // Also settles the reserved bytes and the rest of Text after its NUL, which firstDifference
    // compares too.
    std::memset(&message, 0, sizeof message);
    message.Size = sizeof message;
    message.Cookie = cookie;
    message.Slot = slot;
    message.Status = status;
    put(message.Text, text);
    return message;
}

std::unique_ptr<MmiMenuMsg> expectedMenu(const MmiObject& object, const ServiceCookie& cookie) {
    // Null stands for a type that has no menu record. The test relies on kMmiTypeEnquiry being the
    // highest known type.
    if (object.Type > kMmiTypeEnquiry) return nullptr;
    auto menu = std::make_unique<MmiMenuMsg>();
    std::memset(menu.get(), 0, sizeof *menu);
    menu->Size = sizeof *menu;
    menu->Cookie = cookie;
    // Holds for the closed notice as well, which keeps a Count of 0; enquiries and lists change it
    // below.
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
        // The prompt travels as the only item of a record that is not a menu.
        put(menu->Items[0], hostTextOf(object.Prompt, sizeof object.Prompt));
        return menu;
    }
    menu->IsMenu = object.Type == kMmiTypeMenu ? 1 : 0;
    // A negative count from the device is no items.
    const int32_t n =
        std::clamp(object.ItemCount, int32_t{0}, static_cast<int32_t>(kMmiDeviceItems));
    // Here n is within the device's nine entries: an ItemCount of 12 gives 9 and -1 gives 0.
    for (int32_t i = 0; i < n; ++i)
        put(menu->Items[i], hostTextOf(object.Items[i], kMmiDeviceItemText));
    menu->Count = n;
    return menu;
}

// Does not look at object.Type, so the caller decides whether an enquiry is due.
MmiEnquiryMsg expectedEnquiry(const MmiObject& object, const ServiceCookie& cookie) {
    MmiEnquiryMsg enquiry;
    std::memset(&enquiry, 0, sizeof enquiry);
    enquiry.Size = sizeof enquiry;
    enquiry.Cookie = cookie;
    enquiry.Slot = 0;
    // 0xFFFFFFFF, as filledMmiObject sets it, becomes -1.
    enquiry.AnswerLength = static_cast<int32_t>(object.AnswerLength);
    // Any non-zero value becomes 1, including 0x80000000.
    enquiry.Blind = object.BlindAnswer != 0 ? 1 : 0;
    return enquiry;
}

namespace {

// A field of a host record: where it lies and whether it holds UTF-16 text.
struct Field {
    const char* name;
    size_t offset;
    size_t size;
    bool text;
};

constexpr size_t kText = sizeof(WCHAR) * kHostTextChars;

// The entries follow one another without gaps, reserved bytes included, so each byte of the record
// belongs to a named field.
const Field kStatusFields[] = {
    {"Size", 0, 4, false},  {"Cookie", 4, 13, false}, {"Reserved17", 17, 3, false},
    {"Slot", 20, 4, false}, {"Status", 24, 4, false}, {"Text", 28, kText, true},
};
// IsMenu sits right after the cookie at byte 17, where the other two records have reserved bytes.
const Field kMenuFields[] = {
    {"Size", 0, 4, false},
    {"Cookie", 4, 13, false},
    {"IsMenu", 17, 1, false},
    {"Title", offsetof(MmiMenuMsg, Title), kText, true},
    {"Subtitle", offsetof(MmiMenuMsg, Subtitle), kText, true},
    {"BottomText", offsetof(MmiMenuMsg, BottomText), kText, true},
    {"Items", offsetof(MmiMenuMsg, Items), kText* kMmiMenuItems, true},
    {"Reserved27154", offsetof(MmiMenuMsg, Reserved27154), 2, false},
    {"Count", offsetof(MmiMenuMsg, Count), 4, false},
};
const Field kEnquiryFields[] = {
    {"Size", 0, 4, false},        {"Cookie", 4, 13, false},       {"Reserved17", 17, 3, false},
    {"Slot", 20, 4, false},       {"AnswerLength", 24, 4, false}, {"Blind", 28, 1, false},
    {"Reserved29", 29, 3, false},
};
// Ties the literal offsets above to the real layout. Only a change of total size is caught; fields
// swapped within the same size would pass.
static_assert(sizeof(CiStatusMsg) == 28 + kText, "status fields");
static_assert(sizeof(MmiEnquiryMsg) == 32, "enquiry fields");

template <size_t N>
std::vector<Field> Fields(const Field (&fields)[N]) {
    return std::vector<Field>(fields, fields + N);
}

// The fields of the host record of this size; none for another size.
std::vector<Field> FieldsOfRecord(size_t size) {
    // Size is the only key, so the three records must keep different sizes.
    if (size == sizeof(CiStatusMsg)) return Fields(kStatusFields);
    if (size == sizeof(MmiMenuMsg)) return Fields(kMenuFields);
    if (size == sizeof(MmiEnquiryMsg)) return Fields(kEnquiryFields);
    return {};
}

std::string Shown(const uint8_t* bytes, const Field& field) {
    if (!field.text) return hexDump(bytes, field.size);
    WString text;
    for (size_t i = 0; i + 1 < field.size; i += 2) {
        // Joins the low byte first, as UTF-16LE: 0xAC, 0x20 gives 0x20AC, the euro sign. Going by
        // bytes also avoids any need for alignment.
        const auto unit = static_cast<WCHAR>(bytes[i] | (bytes[i + 1] << 8));
        // Units after the NUL are not shown, so a difference behind it prints two equal texts and
        // only the byte number tells them apart.
        if (unit == 0) break;
        text.push_back(unit);
    }
    return "\"" + utf16ToUtf8(text) + "\"";
}

}  // namespace

std::string firstDifference(const std::vector<uint8_t>& got, const void* expected, size_t size) {
    // Checked first, because the loop below indexes both buffers up to size.
    if (got.size() != size) {
        return "size " + std::to_string(got.size()) + ", expected " + std::to_string(size);
    }
    const auto* want = static_cast<const uint8_t*>(expected);
    size_t i = 0;
    while (i < size && got[i] == want[i]) ++i;
    if (i == size) return "";
    // Taken by value, because the Items case narrows its own copy to a single entry.
    for (Field field : FieldsOfRecord(size)) {
        if (i < field.offset || i >= field.offset + field.size) continue;
        std::string name = field.name;
        if (std::strcmp(field.name, "Items") == 0) {
            // With 512 bytes per item, a difference 1030 bytes into Items gives item 2, and only
            // that text is shown.
            const size_t item = (i - field.offset) / kText;
            name += "[" + std::to_string(item) + "]";
            field.offset += item * kText;
            field.size = kText;
        }
        return name + " is " + Shown(got.data() + field.offset, field) + ", expected " +
               Shown(want + field.offset, field) + " (byte " + std::to_string(i) + ")";
    }
    // Reached when the size matches none of the known records, so there is no field to name.
    return "byte " + std::to_string(i) + " is " + hexDump(&got[i], 1) + ", expected " +
           hexDump(&want[i], 1);
}

}  // namespace testkit
