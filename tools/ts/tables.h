// The tables a host reads before it tunes (PAT, PMT, SDT, CAT, NIT) and their
// descriptors, read field by field. Every length is checked against the
// bytes that hold it: a section that lies about a length is refused with a
// message, never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zuvi::ts {

constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kCatTableId = 0x01;
constexpr uint8_t kPmtTableId = 0x02;
constexpr uint16_t kCatPid = 0x0001;
// The service description table of the stream itself, on its fixed PID.
constexpr uint8_t kSdtActualTableId = 0x42;
constexpr uint16_t kSdtPid = 0x0011;
constexpr uint8_t kServiceDescriptorTag = 0x48;
// The network information table of the stream's own network, on the PID
// the PAT's network entry names (by default 0x0010).
constexpr uint8_t kNitActualTableId = 0x40;
constexpr uint16_t kNitPid = 0x0010;
constexpr uint8_t kNetworkNameDescriptorTag = 0x40;

constexpr uint8_t kCaDescriptorTag = 0x09;
constexpr uint8_t kIso639LanguageTag = 0x0A;
constexpr uint8_t kAc3DescriptorTag = 0x6A;
constexpr uint8_t kEnhancedAc3DescriptorTag = 0x7A;
constexpr uint8_t kDtsDescriptorTag = 0x7B;
constexpr uint8_t kAacDescriptorTag = 0x7C;
constexpr uint8_t kPrivatePesStreamType = 0x06;
constexpr uint8_t kTeletextDescriptorTag = 0x56;
constexpr uint8_t kSubtitlingDescriptorTag = 0x59;
// The DVB extension descriptor, told apart by its first body byte.
constexpr uint8_t kExtensionDescriptorTag = 0x7F;
constexpr uint8_t kAc4ExtensionTag = 0x15;

// The fields every long-form table has: version_number,
// current_next_indicator and the section numbers.
struct TableVersion {
    uint8_t version = 0;
    bool current_next = true;
    uint8_t section_number = 0;
    uint8_t last_section_number = 0;
};

struct PatProgram {
    uint16_t program_number = 0;
    uint16_t pmt_pid = 0;
};

struct Pat : TableVersion {
    uint16_t transport_stream_id = 0;
    std::optional<uint16_t> network_pid;  // the entry with program_number 0
    std::vector<PatProgram> programs;     // in section order, network entry left out
};

struct Descriptor {
    uint8_t tag = 0;
    std::vector<uint8_t> body;  // without tag and length byte
};

struct PmtStream {
    uint8_t stream_type = 0;
    uint16_t pid = 0;
    std::vector<Descriptor> descriptors;
};

struct Pmt : TableVersion {
    uint16_t program_number = 0;
    uint16_t pcr_pid = 0;
    std::vector<Descriptor> program_descriptors;
    std::vector<PmtStream> streams;
};

struct SdtService {
    uint16_t service_id = 0;  // the program_number
    uint8_t service_type = 0;
    std::string provider;  // UTF-8
    std::string name;      // UTF-8
};

struct Sdt : TableVersion {
    uint16_t transport_stream_id = 0;
    uint16_t original_network_id = 0;
    std::vector<SdtService> services;
};

struct CaDescriptor {
    uint16_t ca_system_id = 0;
    uint16_t ca_pid = 0;
    std::vector<uint8_t> private_data;
};

// The conditional access table: in its CA descriptors CA_PID is the PID of
// a CA system's EMMs.
struct Cat : TableVersion {
    std::vector<Descriptor> descriptors;
};

// The NIT's first loop, which names the network; its transport streams are
// checked for their lengths, not kept.
struct Nit : TableVersion {
    uint16_t network_id = 0;
    std::vector<Descriptor> descriptors;
};

// The name of the first network_name_descriptor, decoded; none without one.
std::optional<std::string> NetworkName(const Nit& nit);

// Both take one whole section, table_id first and CRC_32 last, whose size is
// what its section_length says. The CRC is not checked here (the demux
// does); false with a message on anything malformed, and `out` left in no particular state.
bool ParsePat(std::span<const uint8_t> section, Pat& out, std::string& error);
bool ParsePmt(std::span<const uint8_t> section, Pmt& out, std::string& error);
// The services of an SDT section; those without a service descriptor get no names.
bool ParseSdt(std::span<const uint8_t> section, Sdt& out, std::string& error);
bool ParseCat(std::span<const uint8_t> section, Cat& out, std::string& error);
bool ParseNit(std::span<const uint8_t> section, Nit& out, std::string& error);

// Descriptors of a loop, copied; false with a message when a length lies.
bool ParseDescriptors(std::span<const uint8_t> loop, std::vector<Descriptor>& out,
                      std::string& error);

bool DecodeCaDescriptor(const Descriptor& descriptor, CaDescriptor& out, std::string& error);

// The CA descriptors of a list, decoded; malformed ones are left out.
std::vector<CaDescriptor> CaDescriptorsOf(const std::vector<Descriptor>& descriptors);

// Which part of the CA_system_ID space an id lies in.
std::string CaSystemRange(uint16_t ca_system_id);

}  // namespace zuvi::ts
