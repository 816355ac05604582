// The tables a host reads before it tunes (PAT, PMT, SDT) and their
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
constexpr uint8_t kPmtTableId = 0x02;
// The service description table of the stream itself, on its fixed PID.
constexpr uint8_t kSdtActualTableId = 0x42;
constexpr uint16_t kSdtPid = 0x0011;
constexpr uint8_t kServiceDescriptorTag = 0x48;

constexpr uint8_t kCaDescriptorTag = 0x09;
constexpr uint8_t kIso639LanguageTag = 0x0A;
constexpr uint8_t kAc3DescriptorTag = 0x6A;
constexpr uint8_t kEnhancedAc3DescriptorTag = 0x7A;
constexpr uint8_t kDtsDescriptorTag = 0x7B;
constexpr uint8_t kAacDescriptorTag = 0x7C;
constexpr uint8_t kPrivatePesStreamType = 0x06;

struct PatProgram {
    uint16_t program_number = 0;
    uint16_t pmt_pid = 0;
};

struct Pat {
    uint16_t transport_stream_id = 0;
    uint8_t version = 0;
    bool current_next = true;
    uint8_t section_number = 0;
    uint8_t last_section_number = 0;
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

struct Pmt {
    uint16_t program_number = 0;
    uint8_t version = 0;
    bool current_next = true;
    uint8_t section_number = 0;
    uint8_t last_section_number = 0;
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

struct Sdt {
    uint16_t transport_stream_id = 0;
    uint8_t version = 0;
    bool current_next = true;
    uint8_t section_number = 0;
    uint8_t last_section_number = 0;
    uint16_t original_network_id = 0;
    std::vector<SdtService> services;
};

struct CaDescriptor {
    uint16_t ca_system_id = 0;
    uint16_t ca_pid = 0;
    std::vector<uint8_t> private_data;
};

// Both take one whole section, table_id first and CRC_32 last, whose size is
// what its section_length says. The CRC is not checked here (the demux
// does); false with a message on anything malformed, and `out` left in no particular state.
bool ParsePat(std::span<const uint8_t> section, Pat& out, std::string& error);
bool ParsePmt(std::span<const uint8_t> section, Pmt& out, std::string& error);
// The services of an SDT section; those without a service descriptor get no names.
bool ParseSdt(std::span<const uint8_t> section, Sdt& out, std::string& error);

// Descriptors of a loop, copied; false with a message when a length lies.
bool ParseDescriptors(std::span<const uint8_t> loop, std::vector<Descriptor>& out,
                      std::string& error);

bool DecodeCaDescriptor(const Descriptor& descriptor, CaDescriptor& out, std::string& error);

// The CA descriptors of a list, decoded; malformed ones are left out.
std::vector<CaDescriptor> CaDescriptorsOf(const std::vector<Descriptor>& descriptors);

// Which part of the CA_system_ID space an id lies in.
std::string CaSystemRange(uint16_t ca_system_id);

}  // namespace zuvi::ts
