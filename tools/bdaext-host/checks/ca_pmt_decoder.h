// Reading back the CA PMT the card received, field by field, to show the
// user what the module was told. Every length is checked against the bytes
// that hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/bdaext-host/output/json.h"

namespace zuvi::host {

struct CaPmtDescriptor {
    uint8_t tag = 0;
    std::vector<uint8_t> body;
    // CA_descriptor (tag 9 with at least 4 body bytes) only.
    bool is_ca = false;
    uint16_t ca_system_id = 0;
    uint16_t ca_pid = 0;
};

struct CaPmtStream {
    uint8_t stream_type = 0;
    uint16_t pid = 0;
    uint16_t es_info_length = 0;
    std::optional<uint8_t> cmd_id;  // present when es_info_length is not 0
    std::vector<CaPmtDescriptor> descriptors;
};

struct CaPmt {
    uint8_t list_management = 0;
    uint16_t program_number = 0;
    uint8_t version = 0;
    bool current_next = false;
    uint16_t program_info_length = 0;
    std::optional<uint8_t> cmd_id;  // present when program_info_length is not 0
    std::vector<CaPmtDescriptor> descriptors;
    std::vector<CaPmtStream> streams;
};

// The object from ca_pmt_list_management on, as the card receives it. False
// with a message when a field or a length runs past the end.
bool DecodeCaPmt(std::span<const uint8_t> bytes, CaPmt& out, std::string& error);

const char* ListManagementName(uint8_t value);
const char* CaPmtCmdName(uint8_t value);

// The decoded object as event fields and as lines for the timeline.
void AddCaPmtFields(const CaPmt& pmt, JsonObject& json);
std::vector<std::string> CaPmtLines(const CaPmt& pmt);

}  // namespace zuvi::host
