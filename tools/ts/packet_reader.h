// Transport-stream packets from a byte source, each fault of the stream
// reported as an event instead of being printed or thrown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/ts/byte_source.h"
#include "tools/ts/stream_event.h"

namespace zuvi::ts {

constexpr size_t kPacketSize = 188;
// Packets as they lie in a file: 188 bytes, 192 (a 4-byte time code before
// each, as in M2TS) or 204 (16 bytes of parity after each).
constexpr size_t kPacketSizes[] = {188, 192, 204};
constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint16_t kMaxPid = 0x1FFF;

// One packet, copied out of the source so it outlives the reader's buffer.
struct Packet {
    std::array<uint8_t, kPacketSize> bytes{};
    uint64_t offset = 0;
    uint16_t pid = 0;
    bool payload_unit_start = false;
    bool transport_priority = false;
    uint8_t scrambling_control = 0;
    uint8_t adaptation_field_control = 0;
    uint8_t continuity_counter = 0;
    bool discontinuity_indicator = false;
    bool random_access_indicator = false;
    uint8_t adaptation_length = 0;  // the adaptation_field_length byte; 0 without one
    uint8_t payload_offset = kPacketSize;

    bool HasAdaptationField() const { return (adaptation_field_control & 2) != 0; }
    bool HasPayload() const { return (adaptation_field_control & 1) != 0; }
    // The adaptation field after its length byte.
    std::span<const uint8_t> AdaptationField() const;
    // program_clock_reference_base (90 kHz) when the adaptation field has a PCR.
    std::optional<uint64_t> PcrBase() const;
    std::span<const uint8_t> Payload() const;
};

// Splits a byte source into packets. The packet size (188, 192 or 204) is
// taken from the first run of sync bytes at one of those steps, the longest
// run winning. Where a sync byte is missing, alignment is taken again where
// sync bytes repeat at packet steps, and the bytes passed over are reported.
// Until the sync pattern has held over kLockPackets packets in a row (a
// shorter stream never locks) the reader is not locked, and it gives up after
// kLockSearchBytes skipped: data that never locks is no transport stream. A packet
// inside which an aligned packet starts (bytes of it were lost) is skipped
// rather than delivered with a foreign tail. Packets with transport errors or
// a broken adaptation field are reported and not delivered.
class PacketReader {
public:
    PacketReader(ByteSource& source, EventSink events);

    // The next intact packet; false at the end of the data.
    bool Next(Packet& packet);

    uint64_t packets_delivered() const { return delivered_; }
    uint64_t bytes_skipped() const { return skipped_; }
    uint64_t bytes_read() const { return buf_offset_ + end_; }
    // 0 until a first packet was found.
    size_t packet_size() const { return stride_; }
    bool locked() const { return locked_; }
    // The search for a first sync pattern gave up: the data is no stream.
    bool gave_up() const { return gave_up_; }

    static constexpr int kLockPackets = 5;
    static constexpr uint64_t kLockSearchBytes = 1024 * 1024;

private:
    // Sync bytes that must follow a candidate before alignment is taken. One
    // passes over a lone false sync byte in garbage; more would lose the
    // packets between two stretches of garbage that are shorter than that.
    static constexpr int kConfirmResync = 1;
    // A packet is only called cut short when the packet starting inside it is
    // the stronger reading: followed by this many more.
    static constexpr int kConfirmCut = 2;

    size_t Available() const { return end_ - pos_; }
    bool Fill(size_t need);
    // Fill without waiting on the source: what it holds now.
    void FillNow(size_t need);
    void Compact(size_t need);
    bool AlignedAt(size_t pos, int following, size_t stride) const;
    // Sync bytes at `stride` steps from pos, at most `most`, counting the end of data as one.
    int RunAt(size_t pos, int most, size_t stride) const;
    // Sync bytes in the data at packet steps after pos, the end of the data
    // counting as none: what locking takes.
    bool SyncRunAt(size_t pos, int following) const;
    // The packet size whose run from pos is longest (0: none confirmed).
    size_t StrideAt(size_t pos) const;
    bool Resynchronise();
    bool Parse(Packet& packet);
    void Report(EventKind kind, uint64_t offset, int pid, uint64_t count, std::string message);

    ByteSource& source_;
    EventSink events_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t buf_offset_ = 0;  // source offset of buf_[0]
    bool eof_ = false;
    size_t stride_ = 0;
    bool locked_ = false;
    bool gave_up_ = false;
    uint64_t delivered_ = 0;
    uint64_t skipped_ = 0;
};

}  // namespace zuvi::ts
