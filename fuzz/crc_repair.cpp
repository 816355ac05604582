/*
 * Recomputes the CRC_32 of long-form sections in a transport stream, in place. RepairCrcs reads
 * packets from a private copy and passes each to Repair, which collects the sections of each PID
 * as lists of positions in the original buffer, because a section's bytes may be split over
 * packets. When a section's last byte arrives, the checksum is computed through those positions
 * and written back through them.
 */
#include "fuzz/crc_repair.h"

#include <map>
#include <span>
#include <vector>

#include "psi/crc32_mpeg2.h"
#include "tools/ts/packet_reader.h"
#include "tools/ts/section_demux.h"

namespace zuvi_fuzz {

namespace {

namespace ts = zuvi::ts;

constexpr size_t kCrcSize = 4;
constexpr size_t kLongHeader = 8;

class Repair {
public:
    explicit Repair(uint8_t* data) : data_(data) {}

    void Packet(const ts::Packet& packet) {
        if (!packet.HasPayload()) return;
        const size_t base = packet.offset + packet.payload_offset;
        const size_t size = packet.Payload().size();
        Section& s = sections_[packet.pid];
        if (!packet.payload_unit_start) {
            for (size_t i = 0; i < size && s.open; ++i) Add(s, base + i);
            return;
        }
        // The pointer field counts the bytes that still belong to the previous section; new
        // sections start behind it. A pointer past the payload drops the section under way.
        const size_t pointer = data_[base];
        if (1 + pointer > size) {
            s.open = false;
            return;
        }
        for (size_t i = 1; i < 1 + pointer && s.open; ++i) Add(s, base + i);
        s.open = false;
        for (size_t i = 1 + pointer; i < size; ++i) {
            if (!s.open) {
                if (data_[base + i] == 0xFF) return;
                s.open = true;
                s.at.clear();
            }
            Add(s, base + i);
        }
    }

private:
    struct Section {
        bool open = false;
        std::vector<size_t> at;  // where each byte of the section lies in the data
    };

    size_t Byte(const Section& s, size_t i) const { return data_[s.at[i]]; }

    // The size is known once three bytes are in: a 12-bit length of 0x00D means 3 + 13 = 16 bytes,
    // with the CRC over the first 12. A size over the limit, or a long form under 12 bytes, closes
    // the section unwritten.
    void Add(Section& s, size_t position) {
        s.at.push_back(position);
        if (s.at.size() < 3) return;
        const size_t total = 3 + ((Byte(s, 1) & 0x0F) << 8 | Byte(s, 2));
        const size_t limit =
            Byte(s, 0) < 0x40 ? ts::kMaxPsiSectionSize : ts::kMaxPrivateSectionSize;
        const bool long_form = (Byte(s, 1) & 0x80) != 0;
        if (total > limit || (long_form && total < kLongHeader + kCrcSize)) {
            s.open = false;
        } else if (s.at.size() == total) {
            if (long_form) WriteCrc(s);
            s.open = false;
        }
    }

    void WriteCrc(const Section& s) {
        std::vector<uint8_t> bytes(s.at.size() - kCrcSize);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = data_[s.at[i]];
        const uint32_t crc = psi::Crc32Mpeg2(bytes);
        for (size_t k = 0; k < kCrcSize; ++k) {
            data_[s.at[bytes.size() + k]] = static_cast<uint8_t>(crc >> (24 - 8 * k));
        }
    }

    uint8_t* data_;
    std::map<uint16_t, Section> sections_;
};

}  // namespace

void RepairCrcs(uint8_t* data, size_t size) {
    // The reader takes its own copy as it goes; the repair writes the original.
    const std::vector<uint8_t> copy(data, data + size);
    ts::MemorySource source(copy);
    ts::PacketReader reader(source, nullptr);
    Repair repair(data);
    ts::Packet packet;
    while (reader.Next(packet)) repair.Packet(packet);
}

}  // namespace zuvi_fuzz
