#include "tools/bdaext-host/expectations.h"

#include <fstream>

#include "testkit/text.h"
#include "tools/bdaext-host/number_format.h"
#include "tools/bdaext-host/option_values.h"
#include "tools/bdaext-host/options.h"

namespace zuvi::host {

bool ReadExpectations(const std::string& path, CaPmtByProgram& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    out.clear();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos) continue;
        const size_t space = line.find_first_of(" \t", start);
        const std::string where = path + " line " + std::to_string(number);
        uint64_t program = 0;
        if (space == std::string::npos ||
            !ParseUnsigned(line.substr(start, space - start), 0xFFFF, program) || program == 0) {
            error = where + ": not 'PROGRAM HEX BYTES'";
            return false;
        }
        std::vector<uint8_t> bytes;
        std::string why;
        if (!ParseHexBytes(line.substr(space), bytes, why)) {
            error = where + ": " + why;
            return false;
        }
        if (!out.emplace(static_cast<uint16_t>(program), bytes).second) {
            error = where + ": program " + std::to_string(program) + " a second time";
            return false;
        }
    }
    return true;
}

std::string ExpectationLine(uint16_t program, const std::vector<uint8_t>& bytes) {
    return std::to_string(program) + " " + testkit::hexDump(bytes);
}

bool WriteExpectations(const std::string& path, const CaPmtByProgram& ca_pmts, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "# CA PMT per program, as the card received it: PROGRAM BYTES\n";
    for (const auto& [program, bytes] : ca_pmts) out << ExpectationLine(program, bytes) << '\n';
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

std::vector<std::string> ByteDifferences(const std::vector<uint8_t>& expected,
                                         const std::vector<uint8_t>& got, size_t max_lines) {
    std::vector<std::string> lines;
    if (expected.size() != got.size()) {
        lines.push_back("length: expected " + std::to_string(expected.size()) + ", got " +
                        std::to_string(got.size()));
    }
    size_t more = 0;
    const size_t n = std::max(expected.size(), got.size());
    for (size_t i = 0; i < n; ++i) {
        const bool have_e = i < expected.size();
        const bool have_g = i < got.size();
        if (have_e && have_g && expected[i] == got[i]) continue;
        if (lines.size() >= max_lines) {
            ++more;
            continue;
        }
        lines.push_back("byte " + std::to_string(i) + ": expected " +
                        (have_e ? Hex8(expected[i]) : std::string("none")) + ", got " +
                        (have_g ? Hex8(got[i]) : std::string("none")));
    }
    if (more > 0) lines.push_back("and " + std::to_string(more) + " more differing bytes");
    return lines;
}

}  // namespace zuvi::host
