// The vendor command block and the device-side records it carries. Byte
// records are packed; CommandBlock has the natural alignment of an I/O
// control request on a 64-bit target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Device I/O control code: device type 0xAA00, any access, buffered.
constexpr uint32_t CorvantaIoctl(uint32_t function) { return (0xAA00u << 16) | (function << 2); }

// The function number lands above the two low method bits: 104 is 0x68, shifted left by two gives
// 0x1A0, and with the device type on top the code is 0xAA0001A0.
constexpr uint32_t QORLIX_IOCTL_DISEQC_TRANSMIT = CorvantaIoctl(104);
constexpr uint32_t QORLIX_IOCTL_CONFIG_WRITE = CorvantaIoctl(113);
constexpr uint32_t QORLIX_IOCTL_CONFIG_READ = CorvantaIoctl(114);
constexpr uint32_t QORLIX_IOCTL_DEVICE_INFO_READ = CorvantaIoctl(124);
constexpr uint32_t QORLIX_IOCTL_LNB_CONTROL = CorvantaIoctl(128);
constexpr uint32_t QORLIX_IOCTL_CI_GET_STATE = CorvantaIoctl(200);
constexpr uint32_t QORLIX_IOCTL_CI_INIT_MMI = CorvantaIoctl(202);
constexpr uint32_t QORLIX_IOCTL_CI_GET_MMI = CorvantaIoctl(203);
constexpr uint32_t QORLIX_IOCTL_CI_ANSWER = CorvantaIoctl(204);
constexpr uint32_t QORLIX_IOCTL_CI_CLOSE_MMI = CorvantaIoctl(205);
constexpr uint32_t QORLIX_IOCTL_CI_SEND_PMT = CorvantaIoctl(206);

// The finished codes are spelled out so that a change to the shift or to a function number stops
// the build instead of sending the driver a different command.
static_assert(QORLIX_IOCTL_DISEQC_TRANSMIT == 0xAA0001A0u, "command code");
static_assert(QORLIX_IOCTL_CONFIG_WRITE == 0xAA0001C4u, "command code");
static_assert(QORLIX_IOCTL_CONFIG_READ == 0xAA0001C8u, "command code");
static_assert(QORLIX_IOCTL_DEVICE_INFO_READ == 0xAA0001F0u, "command code");
static_assert(QORLIX_IOCTL_LNB_CONTROL == 0xAA000200u, "command code");
static_assert(QORLIX_IOCTL_CI_GET_STATE == 0xAA000320u, "command code");
static_assert(QORLIX_IOCTL_CI_INIT_MMI == 0xAA000328u, "command code");
static_assert(QORLIX_IOCTL_CI_GET_MMI == 0xAA00032Cu, "command code");
static_assert(QORLIX_IOCTL_CI_ANSWER == 0xAA000330u, "command code");
static_assert(QORLIX_IOCTL_CI_CLOSE_MMI == 0xAA000334u, "command code");
static_assert(QORLIX_IOCTL_CI_SEND_PMT == 0xAA000338u, "command code");

// {255E0082-2017-4B03-90F8-856A62CB3D67}: first 16 bytes of every block.
constexpr GUID kCommandBlockGuid = {
    0x255E0082, 0x2017, 0x4B03, {0x90, 0xF8, 0x85, 0x6A, 0x62, 0xCB, 0x3D, 0x67}};
// {E5644CC4-17A1-4EED-BD90-74FDA1D65423}: the vendor property set.
constexpr GUID kCorvantaPropertySet = {
    0xE5644CC4, 0x17A1, 0x4EED, {0xBD, 0x90, 0x74, 0xFD, 0xA1, 0xD6, 0x54, 0x23}};
// {31EFAC30-515C-11D0-A9AA-00AA0061BE93}
constexpr GUID kIidKsPropertySet = {
    0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};
// {00000000-0000-0000-C000-000000000046}
constexpr GUID kIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// All commands share this one property; what tells them apart is the Code field inside the block.
constexpr uint32_t kCorvantaPropertyId = 0;
// SendCommand passes this many zero bytes as the instance data of the Set call, separate from the
// 64-byte block.
constexpr uint32_t kKsPropertyHeaderSize = 24;

// Buffer addresses are 64-bit integers, not pointers, so the block keeps its size in a 32-bit
// build. The Reserved fields spell out the padding: InSize ends at 36 and OutBuffer must start at
// 40, so four bytes are named between them and get zeroed with the rest.
struct CommandBlock {
    GUID BlockGuid;
    uint32_t Code;
    uint32_t Reserved20;
    uint64_t InBuffer;
    uint32_t InSize;
    uint32_t Reserved36;
    uint64_t OutBuffer;
    uint32_t OutSize;
    uint32_t Reserved52;
    uint64_t BytesReturned;
};
static_assert(sizeof(CommandBlock) == 64, "CommandBlock is 64 bytes");
static_assert(offsetof(CommandBlock, Code) == 16, "CommandBlock layout");
static_assert(offsetof(CommandBlock, InBuffer) == 24, "CommandBlock layout");
static_assert(offsetof(CommandBlock, InSize) == 32, "CommandBlock layout");
static_assert(offsetof(CommandBlock, OutBuffer) == 40, "CommandBlock layout");
static_assert(offsetof(CommandBlock, OutSize) == 48, "CommandBlock layout");
static_assert(offsetof(CommandBlock, BytesReturned) == 56, "CommandBlock layout");

#pragma pack(push, 1)

// A CamStatus of 0 is read as no module, which is why a caller can zero the whole record after a
// failed read and carry on. The packed sizes add up as 4 + 8 + 4 + 32 = 48, with MmiState at 12.
struct CiState {
    uint32_t CamStatus;
    uint8_t Opaque4[8];
    uint32_t MmiState;
    uint8_t Opaque16[32];
};
static_assert(sizeof(CiState) == 48, "CiState is 48 bytes");
static_assert(offsetof(CiState, MmiState) == 12, "CiState layout");

// These sizes are part of the device layout: changing one moves every later field of MmiObject. A
// text may fill its array without a NUL, so reads have to be bounded by the field size.
constexpr int kMmiDeviceText = 256;
constexpr int kMmiDeviceItems = 9;
constexpr int kMmiDeviceItemText = 42;

// One record serves both directions: the device fills it with a screen, and an answer goes back in
// the same layout at full size. Three texts of 256 bytes put Items at 768, and nine items of 42
// bytes end at 1146, so two reserved bytes bring ItemCount to the 4-byte boundary at 1148.
struct MmiObject {
    char Title[kMmiDeviceText];
    char Subtitle[kMmiDeviceText];
    char BottomText[kMmiDeviceText];
    char Items[kMmiDeviceItems][kMmiDeviceItemText];
    uint8_t Reserved1146[2];
    // Comes from the device as it stands and is signed, so it needs limiting to 0 to 9 before it
    // is used to index Items.
    int32_t ItemCount;
    uint8_t Opaque1152[4];
    uint32_t BlindAnswer;
    uint32_t AnswerLength;
    char Prompt[kMmiDeviceText];
    uint32_t Choice;
    char AnswerText[kMmiDeviceText];
    // Last in the record, at 1424 + 256 = 1680; a change in the size of any earlier field would
    // make the device and the host disagree on the kind of screen.
    uint32_t Type;
};
static_assert(sizeof(MmiObject) == 1684, "MmiObject is 1684 bytes");
static_assert(offsetof(MmiObject, Subtitle) == 256, "MmiObject layout");
static_assert(offsetof(MmiObject, BottomText) == 512, "MmiObject layout");
static_assert(offsetof(MmiObject, Items) == 768, "MmiObject layout");
static_assert(offsetof(MmiObject, ItemCount) == 1148, "MmiObject layout");
static_assert(offsetof(MmiObject, BlindAnswer) == 1156, "MmiObject layout");
static_assert(offsetof(MmiObject, AnswerLength) == 1160, "MmiObject layout");
static_assert(offsetof(MmiObject, Prompt) == 1164, "MmiObject layout");
static_assert(offsetof(MmiObject, Choice) == 1420, "MmiObject layout");
static_assert(offsetof(MmiObject, AnswerText) == 1424, "MmiObject layout");
static_assert(offsetof(MmiObject, Type) == 1680, "MmiObject layout");

// MmiObject::Type as the device reports it, and as an answer carries it.
constexpr uint32_t kMmiTypeClosed = 0;
// The meaning of a value depends on direction: 2 is a list when the device reports it but a menu
// choice when an answer carries it, while 3 is an enquiry both ways. Use the constant of the
// matching group.
constexpr uint32_t kMmiTypeMenu = 1;
constexpr uint32_t kMmiTypeList = 2;
constexpr uint32_t kMmiTypeEnquiry = 3;
constexpr uint32_t kMmiAnswerMenu = 2;
constexpr uint32_t kMmiAnswerEnquiry = 3;

// The opaque runs hold CiPresent at byte 43 and keep the full size: 43 + 1 + 196 = 240.
struct DeviceInfo {
    uint8_t Opaque0[43];
    uint8_t CiPresent;
    uint8_t Opaque44[196];
};
static_assert(sizeof(DeviceInfo) == 240, "DeviceInfo is 240 bytes");
static_assert(offsetof(DeviceInfo, CiPresent) == 43, "DeviceInfo layout");

// Two named bytes and 70 opaque ones make the 72-byte transfer size, so the tail has to stay even
// though no field in it is named.
struct ConfigBlock {
    uint8_t Setting;
    uint8_t DeviceConfig;
    uint8_t Opaque2[70];
};
static_assert(sizeof(ConfigBlock) == 72, "ConfigBlock is 72 bytes");
static_assert(offsetof(ConfigBlock, DeviceConfig) == 1, "ConfigBlock layout");

// Packing adds no padding, so the reserved bytes do it: two after Option1 put Frequency1 at 4, and
// two at the end round the record from 18 up to 20.
struct LnbParams {
    uint8_t Power;
    uint8_t Option1;
    uint8_t Reserved2[2];
    uint32_t Frequency1;
    uint32_t Frequency2;
    uint32_t Frequency3;
    uint8_t Option2;
    uint8_t Zero17;
    uint8_t Reserved18[2];
};
static_assert(sizeof(LnbParams) == 20, "LnbParams is 20 bytes");
static_assert(offsetof(LnbParams, Option1) == 1, "LnbParams layout");
static_assert(offsetof(LnbParams, Frequency1) == 4, "LnbParams layout");
static_assert(offsetof(LnbParams, Frequency2) == 8, "LnbParams layout");
static_assert(offsetof(LnbParams, Frequency3) == 12, "LnbParams layout");
static_assert(offsetof(LnbParams, Option2) == 16, "LnbParams layout");
static_assert(offsetof(LnbParams, Zero17) == 17, "LnbParams layout");

// Sets both the room in Data and the record size, 4 + 12 = 16; copying more than 12 bytes into
// Data would run past the end of the record.
constexpr int kDiseqcMaxBytes = 12;

struct DiseqcMessage {
    uint32_t Length;
    uint8_t Data[kDiseqcMaxBytes];
};
static_assert(sizeof(DiseqcMessage) == 16, "DiseqcMessage is 16 bytes");
static_assert(offsetof(DiseqcMessage, Data) == 4, "DiseqcMessage layout");

#pragma pack(pop)
