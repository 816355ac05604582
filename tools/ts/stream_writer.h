// Writing transport streams: PSI sections from their parsed form, packets
// from their fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/ts/packet_reader.h"
#include "tools/ts/tables.h"

namespace zuvi::ts {

// One section each, CRC_32 appended. Lengths are not checked: a Pat or Pmt
// too large for one section gives a section that says so by its length.
std::vector<uint8_t> SerializePat(const Pat& pat);
std::vector<uint8_t> SerializePmt(const Pmt& pmt);
// Each service with a service descriptor of its type, provider and name
// (written as they are, with no character table byte).
std::vector<uint8_t> SerializeSdt(const Sdt& sdt);
std::vector<uint8_t> SerializeCat(const Cat& cat);
// The network descriptors, and no transport stream.
std::vector<uint8_t> SerializeNit(const Nit& nit);

Descriptor MakeCaDescriptor(uint16_t ca_system_id, uint16_t ca_pid,
                            std::vector<uint8_t> private_data = {});
Descriptor MakeNetworkNameDescriptor(const std::string& name);
Descriptor MakeLanguageDescriptor(const std::string& code, uint8_t audio_type = 0);

// An adaptation field (after its length byte) that carries only a PCR.
std::vector<uint8_t> PcrField(uint64_t base, bool random_access = false);

struct PacketFields {
    uint16_t pid = 0;
    bool payload_unit_start = false;
    bool transport_error = false;
    uint8_t scrambling_control = 0;  // transport_scrambling_control
    uint8_t continuity_counter = 0;
    // The adaptation field after its length byte; adaptation_field_control
    // gets its adaptation bit when present.
    std::optional<std::vector<uint8_t>> adaptation;
    bool has_payload = true;
    // Cut at the end of the packet; what is left of the packet after it is 0xFF.
    std::vector<uint8_t> payload;
};

using PacketBytes = std::array<uint8_t, kPacketSize>;

PacketBytes BuildPacket(const PacketFields& fields);

// Appends packets to a stream, keeping a continuity counter per PID.
class TsWriter {
public:
    // Sections back to back on one PID: every packet in which one begins has
    // payload_unit_start and a pointer_field to it; 0xFF fills the last one.
    void Sections(uint16_t pid, const std::vector<std::vector<uint8_t>>& sections);
    // One packet of a PES stream with optional adaptation field, filled with
    // pseudo-random elementary-stream bytes.
    void EsPacket(uint16_t pid, bool unit_start, std::optional<std::vector<uint8_t>> adaptation,
                  uint8_t stream_id, uint64_t pts);
    // Payload bytes alone, as a scrambled elementary stream's packet has
    // them, with this transport_scrambling_control (0: clear).
    void Scrambled(uint16_t pid, uint8_t scrambling_control);
    // Adaptation field only: the counter does not advance.
    void AdaptationOnly(uint16_t pid, std::vector<uint8_t> adaptation);
    void NullPackets(int count);
    void Raw(std::span<const uint8_t> bytes);

    const std::vector<uint8_t>& bytes() const { return out_; }

private:
    uint8_t NextCc(uint16_t pid);
    void Put(const PacketBytes& packet);

    std::array<uint8_t, kMaxPid + 1> cc_{};
    std::vector<uint8_t> out_;
    uint32_t noise_ = 0x2545F491u;
};

// The same packets at another packet size: 192 puts a 4-byte time code
// before each (counting up), 204 puts 16 parity bytes after each.
std::vector<uint8_t> Repack(std::span<const uint8_t> packets188, size_t packet_size);

// Pseudo-random bytes with no sync pattern a reader could lock on.
std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed = 1);

}  // namespace zuvi::ts
