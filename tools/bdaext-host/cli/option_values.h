// The values options take: numbers, hex bytes, lists, LNB parameters,
// device command names, UDP addresses. Each parser refuses anything it does
// not fully read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bdaext-host/cli/options.h"

namespace zuvi::host {

// "E0 10 38 F0", "E01038F0", "0xE0,0x10": pairs of hex digits, separated by
// blanks or commas or not at all.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out, std::string& error);

// Decimal, or hexadecimal with 0x; no sign, nothing after the digits.
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t& out);

// Digits only, or 0x and hex digits: meant as a number, whatever its size.
bool LooksNumeric(std::string_view text);

// A program_number, 1 to 65535, for `option`; the same message for every
// value out of that range.
bool ParseProgramNumber(const std::string& option, std::string_view text, uint16_t& out,
                        std::string& error);

// The parts between separators, empty ones included.
std::vector<std::string> Split(std::string_view text, char separator);

// --lnb's KEY=VALUE,... onto `lnb`.
bool ParseLnb(std::string_view text, LnbOption& lnb, std::string& error);

// A device command by its name, with or without the QORLIX_IOCTL_ prefix.
bool ParseCommandName(const std::string& name, uint32_t& code);

// IPv4 ADDRESS:PORT, the port not 0.
bool ParseUdpAddress(const std::string& text, std::string& error);

}  // namespace zuvi::host
