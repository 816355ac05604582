// A minimal tuner card behind the vendor property set, for the MSVC-ABI
// host: it checks every command block the plug-in sends (property, block
// GUID, code, buffer sizes and addresses), answers as a card with a CI slot
// and a module whose MMI shows a menu and then an enquiry, and logs the
// commands the host drives (the MMI polls' reads are only counted).
#pragma once

#include "tests/msvc_host/msvc_com.h"
#include "tests/msvc_host/msvc_runtime.h"

namespace msvc_host {

constexpr uint32_t kDiseqcTransmit = 0xAA0001A0u;
constexpr uint32_t kConfigWrite = 0xAA0001C4u;
constexpr uint32_t kConfigRead = 0xAA0001C8u;
constexpr uint32_t kDeviceInfoRead = 0xAA0001F0u;
constexpr uint32_t kLnbControl = 0xAA000200u;
constexpr uint32_t kCiGetState = 0xAA000320u;
constexpr uint32_t kCiInitMmi = 0xAA000328u;
constexpr uint32_t kCiGetMmi = 0xAA00032Cu;
constexpr uint32_t kCiAnswer = 0xAA000330u;
constexpr uint32_t kCiCloseMmi = 0xAA000334u;
constexpr uint32_t kCiSendPmt = 0xAA000338u;

constexpr uint32_t kMmiObjectSize = 1684;
constexpr uint32_t kConfigBlockSize = 72;
constexpr uint8_t kCardDeviceConfig = 7;

// A command as the card received it: its input bytes or, for an MMI answer,
// the answer record it found in the output slot.
struct CardCommand {
    uint32_t Code;
    uint32_t Length;
    uint8_t Bytes[kMmiObjectSize];
    uint32_t Thread;
};

// What a step of the host expects the card to have received.
struct ExpectedCommand {
    uint32_t Code;
    const uint8_t* Bytes;  // null: no bytes to compare
    uint32_t Length;
};

// The bytes the card fills its configuration block with after byte 1.
uint8_t ConfigFiller(uint32_t offset);

class CTunerCard {
public:
    // One Set of a property on the card's pin.
    HRESULT Serve(const Guid& set, uint32_t id, void* instance, uint32_t instanceLength, void* data,
                  uint32_t dataLength);

    // The logged commands equal the expected ones, in order; the log is
    // emptied. step names the host's step in a failure.
    void Expect(const char* step, const ExpectedCommand* expected, int count);
    // The thread the last logged command of the given code arrived on.
    uint32_t ThreadOf(uint32_t code);
    int Polls();

private:
    void Log(uint32_t code, const void* bytes, uint32_t length);
    void Act(uint32_t code, uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize);
    void ShowScreen(uint8_t* object);

    enum class Screen { None, Menu, Enquiry, Closed };

    static constexpr int kLogCapacity = 32;
    SpinLock m_Lock;
    CardCommand m_Log[kLogCapacity] = {};
    int m_nLogged = 0;
    int m_nPolls = 0;
    Screen m_Screen = Screen::None;
};

}  // namespace msvc_host
