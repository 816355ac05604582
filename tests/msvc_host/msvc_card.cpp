/*
 * Plays the card's side of each property command and keeps a record for the host to check. Serve
 * tests a command in stages and hands a well-formed one to Act, which moves the MMI screen, fills
 * the output buffer and then either counts the command as a poll or logs it. Expect compares that
 * log with a step's list and empties it, so ThreadOf has to be asked first. Screen, log and poll
 * counter share one lock.
 */
#include "tests/msvc_host/msvc_card.h"

namespace msvc_host {

namespace {

// {E5644CC4-17A1-4EED-BD90-74FDA1D65423}
constexpr Guid kVendorPropertySet = {
    0xE5644CC4, 0x17A1, 0x4EED, {0xBD, 0x90, 0x74, 0xFD, 0xA1, 0xD6, 0x54, 0x23}};
// {255E0082-2017-4B03-90F8-856A62CB3D67} in its memory order.
constexpr uint8_t kBlockGuidBytes[16] = {0x82, 0x00, 0x5E, 0x25, 0x17, 0x20, 0x03, 0x4B,
                                         0x90, 0xF8, 0x85, 0x6A, 0x62, 0xCB, 0x3D, 0x67};
constexpr uint32_t kPropertyHeaderSize = 24;
// Just covers the fields Serve reads: GUID at 0, code at 16, input address and size at 24 and 32,
// output address and size at 40 and 48, and the byte count's address at 56, whose eight bytes end
// at 64.
constexpr uint32_t kBlockSize = 64;
constexpr uint32_t kAnyLength = 0xFFFFFFFFu;

struct CommandShape {
    uint32_t Code;
    uint32_t InSize;  // kAnyLength: one or more bytes
    uint32_t OutSize;
    bool Returned;  // sent with the address of a byte count
    bool Poll;      // an MMI poll's read: counted, not logged
};

// One row per accepted code; sizes must match exactly, except for kAnyLength. kCiAnswer has no
// input: its record travels in the output slot, so its size stands under OutSize.
constexpr CommandShape kShapes[] = {
    {kDiseqcTransmit, 16, 0, true, false},
    {kConfigWrite, kConfigBlockSize, 0, false, false},
    {kConfigRead, 0, kConfigBlockSize, true, false},
    {kDeviceInfoRead, 0, 240, true, false},
    {kLnbControl, 20, 0, true, false},
    {kCiGetState, 0, 48, true, true},
    {kCiInitMmi, 0, 0, true, false},
    {kCiGetMmi, 0, kMmiObjectSize, true, true},
    {kCiAnswer, 0, kMmiObjectSize, true, false},
    {kCiCloseMmi, 0, 0, true, false},
    {kCiSendPmt, kAnyLength, 0, true, false},
};

// Builds the value low byte first, so p needs no alignment: A0 01 00 AA gives 0xAA0001A0,
// kDiseqcTransmit.
uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Load64(const uint8_t* p) {
    return static_cast<uint64_t>(Load32(p)) | static_cast<uint64_t>(Load32(p + 4)) << 32;
}

void Store32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Stops at the terminating zero without writing it, so the text ends only where the object already
// holds a zero.
void PutText(uint8_t* object, uint32_t offset, const char* text) {
    for (uint32_t i = 0; text[i] != 0; ++i) object[offset + i] = static_cast<uint8_t>(text[i]);
}

const CommandShape* ShapeOf(uint32_t code) {
    for (const CommandShape& shape : kShapes) {
        if (shape.Code == code) return &shape;
    }
    return nullptr;
}

// MmiObject offsets, as the device fills the record.
constexpr uint32_t kMmiSubtitle = 256;
constexpr uint32_t kMmiBottom = 512;
// Item i starts at 768 + 42 * i, so ShowScreen's three texts land at 768, 810 and 852.
constexpr uint32_t kMmiItems = 768;
constexpr uint32_t kMmiItemSize = 42;
constexpr uint32_t kMmiItemCount = 1148;
constexpr uint32_t kMmiBlind = 1156;
constexpr uint32_t kMmiAnswerLength = 1160;
constexpr uint32_t kMmiPrompt = 1164;
constexpr uint32_t kMmiType = 1680;

}  // namespace

uint8_t ConfigFiller(uint32_t offset) { return static_cast<uint8_t>(0x40 + offset); }

// Each stage relies on the one before: the arguments must be right before the block is read, the
// code known before its shape is used, the sizes right before Act touches a buffer. A failure
// returns kInvalidArgument, and the command is neither acted on nor logged.
HRESULT CTunerCard::Serve(const Guid& set, uint32_t id, void* instance, uint32_t instanceLength,
                          void* data, uint32_t dataLength) {
    if (!Check(SameBytes(&set, &kVendorPropertySet, sizeof set) && id == 0,
               "a command is the vendor property set's property 0") ||
        !Check(instance != nullptr && instanceLength == kPropertyHeaderSize,
               "a command carries a 24-byte property header") ||
        !Check(data != nullptr && dataLength == kBlockSize, "a command block is 64 bytes")) {
        return kInvalidArgument;
    }
    const auto* block = static_cast<const uint8_t*>(data);
    const uint32_t code = Load32(block + 16);
    const CommandShape* shape = ShapeOf(code);
    if (!Check(SameBytes(block, kBlockGuidBytes, sizeof kBlockGuidBytes),
               "a command block starts with its GUID") ||
        !Check(shape != nullptr, "a command block carries a known code")) {
        return kInvalidArgument;
    }
    auto* in = reinterpret_cast<uint8_t*>(Load64(block + 24));
    const uint32_t inSize = Load32(block + 32);
    auto* out = reinterpret_cast<uint8_t*>(Load64(block + 40));
    const uint32_t outSize = Load32(block + 48);
    auto* returned = reinterpret_cast<uint32_t*>(Load64(block + 56));
    const bool inFits = shape->InSize == kAnyLength ? inSize > 0 : inSize == shape->InSize;
    // An address must be null exactly when its size is zero, so a pointer sent with an empty
    // buffer is rejected too.
    if (!Check(inFits && (in != nullptr) == (inSize > 0), "a command's input size and address") ||
        !Check(outSize == shape->OutSize && (out != nullptr) == (outSize > 0),
               "a command's output size and address") ||
        !Check((returned != nullptr) == shape->Returned && (returned == nullptr || *returned == 0),
               "a command's byte count: present (set to 0) on every command but the write")) {
        return kInvalidArgument;
    }
    Act(code, in, inSize, out, outSize);
    return kOk;
}

void CTunerCard::Act(uint32_t code, uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize) {
    // Held to the end of the function, because ShowScreen and Log use the shared state without
    // locking it themselves.
    Locked locked(m_Lock);
    switch (code) {
        case kDeviceInfoRead:
            Check(AllZero(out, outSize),
                  "the device information record is cleared before the read");
            // The fill comes first; after out[43] it would overwrite the slot byte.
            for (uint32_t i = 0; i < outSize; ++i) out[i] = 0xC3;  // bytes nobody interprets
            out[43] = 1;                                           // a CI slot
            break;
        case kConfigRead:
            Check(AllZero(out, outSize), "the configuration block is cleared before the read");
            out[0] = 0x5A;
            out[1] = kCardDeviceConfig;
            for (uint32_t i = 2; i < outSize; ++i) out[i] = ConfigFiller(i);
            break;
        case kCiGetState:
            Store32(out, 1);        // a module is present
            Store32(out + 12, 15);  // an MMI state word the plug-in does not act on
            break;
        case kCiGetMmi:
            ShowScreen(out);
            break;
        case kCiInitMmi:
            m_Screen = Screen::Menu;
            break;
        case kCiAnswer:
            // The record's type must fit the current screen: 2 answers the menu, 3 the enquiry.
            // The chosen item or text isn't examined, so any type 2 answer to the menu leads to
            // the enquiry. A mismatch leaves the screen as it was but is still logged.
            if (m_Screen == Screen::Menu && Load32(out + kMmiType) == 2) {
                m_Screen = Screen::Enquiry;
            } else if (m_Screen == Screen::Enquiry && Load32(out + kMmiType) == 3) {
                m_Screen = Screen::Closed;
            }
            break;
        case kCiCloseMmi:
            m_Screen = Screen::None;
            break;
        default:
            break;
    }
    // Not null here, since Serve has already found the same code in the table.
    const CommandShape* shape = ShapeOf(code);
    // Expect demands an exact number of log entries, which a varying number of polls would upset.
    if (shape->Poll) {
        ++m_nPolls;
    } else if (code == kCiAnswer) {
        Log(code, out, outSize);
    } else {
        Log(code, in, inSize);
    }
}

void CTunerCard::ShowScreen(uint8_t* object) {
    if (m_Screen == Screen::Menu) {
        PutText(object, 0, "Main menu");
        PutText(object, kMmiSubtitle, "Module in slot 0");
        PutText(object, kMmiBottom, "Select, 0 = exit");
        const char* items[] = {"Status", "Change PIN", "About"};
        for (uint32_t i = 0; i < 3; ++i) PutText(object, kMmiItems + kMmiItemSize * i, items[i]);
        Store32(object + kMmiItemCount, 3);
        Store32(object + kMmiType, 1);
    } else if (m_Screen == Screen::Enquiry) {
        PutText(object, 0, "Change PIN");
        PutText(object, kMmiPrompt, "Enter PIN");
        Store32(object + kMmiBlind, 1);
        Store32(object + kMmiAnswerLength, 4);
        Store32(object + kMmiType, 3);
    } else {
        Store32(object + kMmiType, 0);  // no menu
    }
}

void CTunerCard::Log(uint32_t code, const void* bytes, uint32_t length) {
    if (!Check(m_nLogged < kLogCapacity, "the card's log has room")) return;
    // Keeps the copy inside entry.Bytes; the shape of kCiSendPmt sets no upper limit on its input.
    if (!Check(length <= kMmiObjectSize, "a logged command fits the log")) return;
    CardCommand& entry = m_Log[m_nLogged++];
    entry.Code = code;
    entry.Length = length;
    memcpy(entry.Bytes, bytes, length);
    entry.Thread = GetCurrentThreadId();
}

void CTunerCard::Expect(const char* step, const ExpectedCommand* expected, int count) {
    Locked locked(m_Lock);
    bool same = m_nLogged == count;
    for (int i = 0; same && i < count; ++i) {
        const CardCommand& got = m_Log[i];
        // A null Bytes compares the code alone and ignores Length as well. Otherwise the lengths
        // are compared first, so SameBytes runs only on equal lengths.
        same =
            got.Code == expected[i].Code &&
            (expected[i].Bytes == nullptr || (got.Length == expected[i].Length &&
                                              SameBytes(got.Bytes, expected[i].Bytes, got.Length)));
    }
    if (!Check(same, step)) {
        for (int i = 0; i < m_nLogged; ++i) {
            SayLine("  the card received:");
            SayHex(&m_Log[i].Code, sizeof m_Log[i].Code);
            SayHex(m_Log[i].Bytes, m_Log[i].Length < 64 ? m_Log[i].Length : 64);
        }
    }
    // Emptied after a failure too, so one wrong step doesn't spoil the next comparison. m_nPolls
    // keeps running.
    m_nLogged = 0;
}

uint32_t CTunerCard::ThreadOf(uint32_t code) {
    Locked locked(m_Lock);
    // Searches backwards so that the newest match wins. The result is 0 if the code wasn't logged
    // since the last Expect, and for polls, which never enter the log.
    for (int i = m_nLogged - 1; i >= 0; --i) {
        if (m_Log[i].Code == code) return m_Log[i].Thread;
    }
    return 0;
}

int CTunerCard::Polls() {
    Locked locked(m_Lock);
    return m_nPolls;
}

}  // namespace msvc_host
