// Records exchanged with the host. Byte-packed, little-endian; host booleans
// are bytes and host texts are UTF-16 (WCHAR is 16 bits on both builds).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

#pragma pack(push, 1)

// Capability record, offline and per instance.
struct BdaExtInfo {
    uint32_t Size;
    // The number in a Fixed, Fill or Reserved name in these records is the field's own byte
    // offset: Fixed4 starts at byte 4, Fixed20 at byte 20. A field moved or resized makes the
    // names after it wrong as well as the layout.
    uint32_t Fixed4;
    uint8_t CiAvailable;
    uint8_t Fixed9[7];
    int32_t DeviceConfig;
    uint8_t Fixed20[12];
    uint8_t Fixed32;
};
// The odd size depends on the packing to one byte. With natural alignment the four-byte fields
// would round the record up to 36.
static_assert(sizeof(BdaExtInfo) == 33, "BdaExtInfo is 33 bytes");
// The size check alone would miss two fields of equal size changing places, since the total stays
// the same. The offset checks here and below catch that at compile time.
static_assert(offsetof(BdaExtInfo, Size) == 0, "BdaExtInfo layout");
static_assert(offsetof(BdaExtInfo, Fixed4) == 4, "BdaExtInfo layout");
static_assert(offsetof(BdaExtInfo, CiAvailable) == 8, "BdaExtInfo layout");
static_assert(offsetof(BdaExtInfo, Fixed9) == 9, "BdaExtInfo layout");
static_assert(offsetof(BdaExtInfo, DeviceConfig) == 16, "BdaExtInfo layout");
static_assert(offsetof(BdaExtInfo, Fixed20) == 20, "BdaExtInfo layout");
static_assert(offsetof(BdaExtInfo, Fixed32) == 32, "BdaExtInfo layout");

// Thirteen bytes the host recognises its service by; echoed, never read.
struct ServiceCookie {
    uint8_t Bytes[13];
};
static_assert(sizeof(ServiceCookie) == 13, "ServiceCookie is 13 bytes");

// One entry of ServiceRecord::Tracks; only Pid is read.
struct ServiceTrack {
    uint16_t Pid;
    uint8_t Rest[10];
};
// This size is also the stride of ServiceTrackPidOffset, so a change here moves each track after
// the first.
static_assert(sizeof(ServiceTrack) == 12, "ServiceTrack is 12 bytes");

// The host's description of the tuned service. The host owns the length of
// Tracks: an index up to 127 reaches into the bytes after the declared
// entries, so track PIDs are read by byte offset (ServiceTrackPidOffset).
struct ServiceRecord {
    uint8_t Head[4];
    uint16_t ProgramNumber;
    uint8_t Fill6[332];
    uint16_t PrimaryPid;
    uint8_t Fill340[4];
    uint16_t PmtPid;
    uint8_t Fill346[13];
    // The declared entries fill bytes 359 to 826 (39 times 12 is 468). The start is odd and the
    // stride even, so each Pid lies at an odd address when the record itself starts at an even
    // one; a read through a plain uint16_t pointer would be misaligned.
    ServiceTrack Tracks[39];
    uint8_t Fill827[3];
    // Signed, so the byte can hold -128 to 127. The upper end is where the limit of 127 for track
    // indexes comes from; a negative value names no track and must not reach
    // ServiceTrackPidOffset.
    int8_t SelectedTrack;
    uint8_t Fill831[32];
    ServiceCookie Cookie;
    uint8_t Fill876[1050];
};
static_assert(sizeof(ServiceRecord) == 1926, "ServiceRecord is 1,926 bytes");
static_assert(offsetof(ServiceRecord, ProgramNumber) == 4, "ServiceRecord layout");
static_assert(offsetof(ServiceRecord, PrimaryPid) == 338, "ServiceRecord layout");
static_assert(offsetof(ServiceRecord, PmtPid) == 344, "ServiceRecord layout");
static_assert(offsetof(ServiceRecord, Tracks) == 359, "ServiceRecord layout");
static_assert(offsetof(ServiceRecord, SelectedTrack) == 830, "ServiceRecord layout");
static_assert(offsetof(ServiceRecord, Cookie) == 863, "ServiceRecord layout");

// Gives the byte offset of a track's Pid, which is the first field of its entry. Index 0 gives
// 359, index 38 the last declared entry at 815, and index 42 gives 863, the first byte of Cookie.
// The index must not be negative: -1 would wrap around to 347, inside Fill346.
constexpr size_t ServiceTrackPidOffset(int index) {
    return offsetof(ServiceRecord, Tracks) + sizeof(ServiceTrack) * static_cast<size_t>(index);
}
// The highest index starts at 359 + 127 * 12 = 1883, and its two PID bytes end at 1885, within the
// 1,926 bytes. Only the PID is covered by this check, so shortening Fill876 is possible only down
// to that point.
static_assert(ServiceTrackPidOffset(127) + 2 <= sizeof(ServiceRecord),
              "every selectable track lies inside the record");

// The host's satellite command: LNB parameters (Kind 1) or a DiSEqC message.
struct SatCommand {
    uint8_t Fill0[4];
    uint8_t Message[12];
    // Signed and independent of the array above, which holds 12 bytes. A reader has to limit it to
    // 0 to 12 before using it as a copy length.
    int32_t MessageLength;
    int32_t Kind;
    uint8_t Option1;
    uint8_t Fill25[3];
    uint32_t Frequency1;
    uint32_t Frequency2;
    uint32_t Frequency3;
    uint8_t Power;
    uint8_t Fill41[3];
    int32_t SingleFrequency;
    uint8_t Fill48;
    uint8_t Option2;
    uint8_t Fill50[10];
    int32_t RepeatCount;
    uint32_t RepeatDelay;
};
static_assert(sizeof(SatCommand) == 68, "SatCommand is 68 bytes");
static_assert(offsetof(SatCommand, Message) == 4, "SatCommand layout");
static_assert(offsetof(SatCommand, MessageLength) == 16, "SatCommand layout");
static_assert(offsetof(SatCommand, Kind) == 20, "SatCommand layout");
static_assert(offsetof(SatCommand, Option1) == 24, "SatCommand layout");
static_assert(offsetof(SatCommand, Frequency1) == 28, "SatCommand layout");
static_assert(offsetof(SatCommand, Frequency2) == 32, "SatCommand layout");
static_assert(offsetof(SatCommand, Frequency3) == 36, "SatCommand layout");
static_assert(offsetof(SatCommand, Power) == 40, "SatCommand layout");
static_assert(offsetof(SatCommand, SingleFrequency) == 44, "SatCommand layout");
static_assert(offsetof(SatCommand, Option2) == 49, "SatCommand layout");
// RepeatCount and RepeatDelay have the same width, so only these two offset checks would notice
// them being swapped.
static_assert(offsetof(SatCommand, RepeatCount) == 60, "SatCommand layout");
static_assert(offsetof(SatCommand, RepeatDelay) == 64, "SatCommand layout");

// Counted in UTF-16 units, not bytes: each text takes 512 bytes, and a terminating NUL leaves room
// for 255 units.
constexpr int kHostTextChars = 256;

// Delivered through IBdaExtHost::OnCiStatus.
struct CiStatusMsg {
    uint32_t Size;
    ServiceCookie Cookie;
    // Pads the 4 + 13 bytes before it to 20, so that Slot falls on a multiple of four although the
    // packing adds no padding of its own.
    uint8_t Reserved17[3];
    int32_t Slot;
    int32_t Status;
    WCHAR Text[kHostTextChars];
};
static_assert(sizeof(CiStatusMsg) == 540, "CiStatusMsg is 540 bytes");
static_assert(offsetof(CiStatusMsg, Cookie) == 4, "CiStatusMsg layout");
static_assert(offsetof(CiStatusMsg, Slot) == 20, "CiStatusMsg layout");
static_assert(offsetof(CiStatusMsg, Status) == 24, "CiStatusMsg layout");
static_assert(offsetof(CiStatusMsg, Text) == 28, "CiStatusMsg layout");

constexpr int kMmiMenuItems = 50;

// Delivered through IBdaExtHost::OnMmiMenu.
struct MmiMenuMsg {
    uint32_t Size;
    ServiceCookie Cookie;
    // Takes the single byte left after the cookie, which puts Title at the even offset 18; the
    // 512-byte texts that follow therefore all start at even offsets too.
    uint8_t IsMenu;
    WCHAR Title[kHostTextChars];
    WCHAR Subtitle[kHostTextChars];
    WCHAR BottomText[kHostTextChars];
    // Item n starts at 1554 + 512 * n, so the last one, 49, starts at 26642 and ends at 27154.
    // Count follows the full array whatever number of items is in use. At about 27 KB the record
    // is large for a stack variable.
    WCHAR Items[kMmiMenuItems][kHostTextChars];
    uint8_t Reserved27154[2];
    int32_t Count;
};
static_assert(sizeof(MmiMenuMsg) == 27160, "MmiMenuMsg is 27,160 bytes");
static_assert(offsetof(MmiMenuMsg, Cookie) == 4, "MmiMenuMsg layout");
static_assert(offsetof(MmiMenuMsg, IsMenu) == 17, "MmiMenuMsg layout");
static_assert(offsetof(MmiMenuMsg, Title) == 18, "MmiMenuMsg layout");
static_assert(offsetof(MmiMenuMsg, Subtitle) == 530, "MmiMenuMsg layout");
static_assert(offsetof(MmiMenuMsg, BottomText) == 1042, "MmiMenuMsg layout");
static_assert(offsetof(MmiMenuMsg, Items) == 1554, "MmiMenuMsg layout");
static_assert(offsetof(MmiMenuMsg, Count) == 27156, "MmiMenuMsg layout");

// Delivered through IBdaExtHost::OnMmiEnquiry, after the enquiry's text.
struct MmiEnquiryMsg {
    uint32_t Size;
    ServiceCookie Cookie;
    uint8_t Reserved17[3];
    int32_t Slot;
    int32_t AnswerLength;
    uint8_t Blind;
    uint8_t Reserved29[3];
};
static_assert(sizeof(MmiEnquiryMsg) == 32, "MmiEnquiryMsg is 32 bytes");
static_assert(offsetof(MmiEnquiryMsg, Cookie) == 4, "MmiEnquiryMsg layout");
static_assert(offsetof(MmiEnquiryMsg, Slot) == 20, "MmiEnquiryMsg layout");
static_assert(offsetof(MmiEnquiryMsg, AnswerLength) == 24, "MmiEnquiryMsg layout");
static_assert(offsetof(MmiEnquiryMsg, Blind) == 28, "MmiEnquiryMsg layout");

#pragma pack(pop)
