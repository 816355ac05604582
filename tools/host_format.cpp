/*
 * Formats numbers as zero-padded uppercase hex in local buffers large enough for the widest value
 * of each type.
 */
#include "tools/host_format.h"

#include <cstdio>

namespace zuvi::host {

std::string Hex8(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

std::string Hex16(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

}  // namespace zuvi::host
