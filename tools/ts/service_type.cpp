/*
 * Turns a service_type byte into English text: a switch answers the values it knows with fixed
 * wording, and the rest are formatted as a hexadecimal number. No state is kept, and each value
 * from 0x00 to 0xFF yields a non-empty string.
 */
#include "tools/ts/service_type.h"

#include <cstdio>

namespace zuvi::ts {

std::string ServiceTypeName(uint8_t type) {
    switch (type) {
        case 0x01:
            return "digital television";
        case 0x02:
            return "digital radio";
        case 0x03:
            return "teletext";
        case 0x04:
            return "NVOD reference";
        case 0x05:
            return "NVOD time-shifted";
        case 0x06:
            return "mosaic";
        case 0x07:
            return "FM radio";
        case 0x08:
            return "DVB SRM";
        case 0x0A:
            return "advanced codec digital radio";
        case 0x0B:
            return "H.264 mosaic";
        case 0x0C:
            return "data broadcast";
        case 0x0E:
            return "RCS map";
        case 0x0F:
            return "RCS FLS";
        case 0x10:
            return "DVB MHP";
        case 0x11:
            return "MPEG-2 HD digital television";
        case 0x16:
            return "H.264 SD digital television";
        case 0x17:
            return "H.264 SD NVOD time-shifted";
        case 0x18:
            return "H.264 SD NVOD reference";
        case 0x19:
            return "H.264 HD digital television";
        case 0x1A:
            return "H.264 HD NVOD time-shifted";
        case 0x1B:
            return "H.264 HD NVOD reference";
        case 0x1C:
            return "H.264 frame-compatible 3D HD digital television";
        case 0x1D:
            return "H.264 frame-compatible 3D HD NVOD time-shifted";
        case 0x1E:
            return "H.264 frame-compatible 3D HD NVOD reference";
        case 0x1F:
            return "HEVC digital television";
        case 0x20:
            return "HEVC UHD digital television";
        default:
            break;
    }
    // Values without a case, such as 0x00 or 0x09, end up here. The longer format makes 30
    // characters plus the terminator, so 40 bytes hold either one.
    char text[40];
    // 0x80 to 0xFE is the user defined range, and 0xFF falls outside it: 0x85 gives "user defined
    // service type 0x85", 0xFF gives "service type 0xFF".
    std::snprintf(
        text, sizeof text,
        type >= 0x80 && type <= 0xFE ? "user defined service type 0x%02X" : "service type 0x%02X",
        type);
    return text;
}

}  // namespace zuvi::ts
