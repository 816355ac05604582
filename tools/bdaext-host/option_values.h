// The values options take: numbers, hex bytes, lists, LNB parameters,
// device command names, UDP addresses. Each parser refuses anything it does
// not fully read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bdaext-host/options.h"

namespace zuvi::host {

// "E0 10 38 F0", "E01038F0", "0xE0,0x10": pairs of hex digits, separated by
// blanks or commas or not at all.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out, std::string& error);

// Decimal, or hexadecimal with 0x; no sign, nothing after the digits.
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t& out);

// The parts between separators, empty ones included.
std::vector<std::string> Split(std::string_view text, char separator);

// --lnb's KEY=VALUE,... onto `lnb`.
bool ParseLnb(std::string_view text, LnbOption& lnb, std::string& error);

// A device command by its name, with or without the QORLIX_IOCTL_ prefix.
bool ParseCommandName(const std::string& name, uint32_t& code);

// IPv4 ADDRESS:PORT, the port not 0.
bool ParseUdpAddress(const std::string& text, std::string& error);

}  // namespace zuvi::host
