#include "tools/bdaext-host/cli/option_values.h"

#include "device/device_records.h"
#include "sim/command_table.h"

namespace zuvi::host {

namespace {

constexpr uint32_t kCommandCodes[] = {
    QORLIX_IOCTL_DISEQC_TRANSMIT,  QORLIX_IOCTL_CONFIG_WRITE, QORLIX_IOCTL_CONFIG_READ,
    QORLIX_IOCTL_DEVICE_INFO_READ, QORLIX_IOCTL_LNB_CONTROL,  QORLIX_IOCTL_CI_GET_STATE,
    QORLIX_IOCTL_CI_INIT_MMI,      QORLIX_IOCTL_CI_GET_MMI,   QORLIX_IOCTL_CI_ANSWER,
    QORLIX_IOCTL_CI_CLOSE_MMI,     QORLIX_IOCTL_CI_SEND_PMT,
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Built by appending: GCC 12 at -O3 warns wrongly (-Wrestrict) about
// "literal" + std::string.
std::string Quoted(std::string_view text) {
    std::string quoted = "'";
    quoted += text;
    quoted += '\'';
    return quoted;
}

}  // namespace

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

bool ParseLnb(std::string_view text, LnbOption& lnb, std::string& error) {
    for (const std::string& part : Split(text, ',')) {
        const size_t eq = part.find('=');
        const std::string key = part.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
        if (eq == std::string::npos || value.empty()) {
            error = "--lnb: '" + part + "' is not KEY=VALUE";
            return false;
        }
        uint64_t n = 0;
        if (key == "power" || key == "option1" || key == "option2") {
            if (!ParseUnsigned(value, 255, n)) {
                error = "--lnb: " + key + " must be 0 to 255, not '" + value + "'";
                return false;
            }
            (key == "power"     ? lnb.power
             : key == "option1" ? lnb.option1
                                : lnb.option2) = static_cast<uint8_t>(n);
        } else if (key == "freq") {
            const std::vector<std::string> values = Split(value, '/');
            if (values.size() != 1 && values.size() != 3) {
                error =
                    "--lnb: freq takes one value or three separated by '/', not '" + value + "'";
                return false;
            }
            uint32_t f[3] = {0, 0, 0};
            for (size_t i = 0; i < values.size(); ++i) {
                if (!ParseUnsigned(values[i], 0xFFFFFFFFu, n)) {
                    error = "--lnb: frequency '" + values[i] + "' is not a 32-bit number";
                    return false;
                }
                f[i] = static_cast<uint32_t>(n);
            }
            lnb.single_frequency = values.size() == 1;
            lnb.frequency1 = f[0];
            lnb.frequency2 = values.size() == 1 ? f[0] : f[1];
            lnb.frequency3 = values.size() == 1 ? f[0] : f[2];
        } else {
            error = "--lnb: unknown key '" + key + "' (power, option1, option2, freq)";
            return false;
        }
    }
    return true;
}

bool ParseCommandName(const std::string& name, uint32_t& code) {
    for (const uint32_t c : kCommandCodes) {
        const std::string full = testkit::commandName(c);
        const std::string prefix = "QORLIX_IOCTL_";
        if (name == full || prefix + name == full) {
            code = c;
            return true;
        }
    }
    return false;
}

bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t& out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (const char c : text) {
        const int digit = base == 16 ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return false;
        if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
            return false;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    out = value;
    return true;
}

bool LooksNumeric(std::string_view text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    if (text.empty()) return false;
    for (const char c : text) {
        if (hex ? HexDigit(c) < 0 : (c < '0' || c > '9')) return false;
    }
    return true;
}

bool ParseProgramNumber(const std::string& option, std::string_view text, uint16_t& out,
                        std::string& error) {
    uint64_t n = 0;
    if (!ParseUnsigned(text, 0xFFFF, n) || n == 0) {
        error = option + ": " + Quoted(text) +
                " is not a program_number from 1 to 65535 (0 is the PAT's network entry)";
        return false;
    }
    out = static_cast<uint16_t>(n);
    return true;
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == ',' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
        }
        const int high = i < text.size() ? HexDigit(text[i]) : -1;
        const int low = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        if (high < 0 || low < 0) {
            error = Quoted(text) + " is not hex bytes: expected two hex digits at position " +
                    std::to_string(i + 1);
            return false;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    if (out.empty()) {
        error = Quoted(text) + " holds no hex bytes";
        return false;
    }
    return true;
}

bool ParseUdpAddress(const std::string& text, std::string& error) {
    const size_t colon = text.rfind(':');
    uint64_t port = 0;
    if (colon == std::string::npos || colon == 0 ||
        !ParseUnsigned(text.substr(colon + 1), 65535, port) || port == 0) {
        error = "--udp: '" + text + "' is not ADDRESS:PORT (e.g. 127.0.0.1:1234)";
        return false;
    }
    const std::vector<std::string> parts = Split(text.substr(0, colon), '.');
    uint64_t n = 0;
    bool dotted = parts.size() == 4;
    for (const std::string& part : parts) dotted = dotted && ParseUnsigned(part, 255, n);
    if (!dotted) {
        error = "--udp: '" + text.substr(0, colon) + "' is not an IPv4 address";
        return false;
    }
    return true;
}

}  // namespace zuvi::host
