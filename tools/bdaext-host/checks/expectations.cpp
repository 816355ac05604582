/*
 * Reads and writes the text file of expected CA PMTs and compares such a list with the one a run
 * produced. ReadExpectations and WriteExpectations share the line format, so a saved file can
 * serve as the expected one of a later run. CompareCaPmts pairs the entries of each program by
 * position and gives each pair a result, and ByteDifferences spells out a pair that differs.
 * Functions that touch files return false with a message that names the path.
 */
#include "tools/bdaext-host/checks/expectations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/text.h"
#include "tools/bdaext-host/cli/option_values.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/output/number_format.h"

namespace zuvi::host {

namespace {

// Why the last file operation failed, as the system says it; nothing when
// it did not say.
std::string Reason() { return errno == 0 ? "" : std::string(": ") + std::strerror(errno); }

}  // namespace

bool ReadExpectations(const std::string& path, CaPmtList& out, std::string& error) {
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        error = path + " is a directory, not a file of CA PMTs";
        return false;
    }
    // Cleared so that Reason() cannot report an error left behind by an earlier, unrelated call.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + Reason();
        return false;
    }
    // A directory or a failed open leaves `out` as it was; a failure after this point leaves in it
    // the lines read so far.
    out.clear();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        // Cutting the comment first turns "257 03 01 # note" into "257 03 01 ", and a line that is
        // all comment into a blank one, skipped below.
        if (hash != std::string::npos) line.resize(hash);
        // The file is opened in binary, so a CRLF line keeps its '\r'; counting it as blank lets
        // empty lines of such files be skipped.
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos) continue;
        const size_t space = line.find_first_of(" \t", start);
        const std::string where = path + " line " + std::to_string(number);
        uint64_t program = 0;
        // A number alone, with nothing after it, is malformed, and so is program 0. The limit of
        // 0xFFFF lets the cast to uint16_t below keep the value.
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
        out.push_back(ProgramCaPmt{static_cast<uint16_t>(program), std::move(bytes)});
    }
    // getline ends the loop at the end of the file and on a read error alike; bad() tells them
    // apart, so half a file is not taken for the whole.
    if (in.bad()) {
        error = "cannot read " + path + Reason();
        return false;
    }
    // An expectation that holds nothing would pass every run.
    if (out.empty()) {
        error = path + " holds no CA PMT ('PROGRAM HEX BYTES' lines): it would check nothing";
        return false;
    }
    return true;
}

bool CheckWritable(const std::string& path, std::string& error) {
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        error = "cannot write " + path + ": it is a directory";
        return false;
    }
    // Asked before the open, which creates a missing file; afterwards the probe's own empty file
    // could not be told from one that was there, and the wrong one might be removed.
    const bool existed = std::filesystem::exists(path, ignored);
    // Appending changes nothing in a file that is there.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const bool ok = out.is_open();
    if (!ok) error = "cannot write " + path + Reason();
    out.close();
    if (ok && !existed) std::filesystem::remove(path, ignored);
    return ok;
}

std::string ExpectationLine(uint16_t program, const std::vector<uint8_t>& bytes) {
    return std::to_string(program) + " " + testkit::hexDump(bytes);
}

bool WriteExpectations(const std::string& path, const CaPmtList& ca_pmts, std::string& error) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // ReadExpectations skips this line as a comment. A run without a CA PMT saves nothing else,
    // and such a file is refused when read back.
    out << "# CA PMTs in the order the card received them: PROGRAM BYTES\n";
    for (const ProgramCaPmt& c : ca_pmts) out << ExpectationLine(c.program, c.bytes) << '\n';
    // Closing flushes what is still buffered, so the stream is tested only afterwards: that
    // catches a failed open, a failed write and a disk that fills up at the last moment.
    out.close();
    if (!out) {
        error = "cannot write " + path + Reason();
        return false;
    }
    return true;
}

const char* CheckResultName(CaPmtCheck::Result result) {
    switch (result) {
        case CaPmtCheck::Result::Same:
            return "same";
        case CaPmtCheck::Result::Differs:
            return "differs";
        case CaPmtCheck::Result::NotExpected:
            return "not expected";
        case CaPmtCheck::Result::NotSent:
            return "not sent";
        case CaPmtCheck::Result::NotTuned:
            return "not tuned";
    }
    // The cases above cover the whole enum, so only a value outside it gets here.
    return "same";
}

namespace {

// Gives pointers into `list`, not copies: they hold only while the list is alive and unchanged.
// The order is kept, so entry i is the program's CA PMT number i + 1.
std::vector<const std::vector<uint8_t>*> OfProgram(const CaPmtList& list, uint16_t program) {
    std::vector<const std::vector<uint8_t>*> found;
    for (const ProgramCaPmt& c : list) {
        if (c.program == program) found.push_back(&c.bytes);
    }
    return found;
}

// The programs of a list, each once, in the order they first come.
std::vector<uint16_t> ProgramsOf(const CaPmtList& list) {
    std::vector<uint16_t> programs;
    for (const ProgramCaPmt& c : list) {
        if (std::find(programs.begin(), programs.end(), c.program) == programs.end()) {
            programs.push_back(c.program);
        }
    }
    return programs;
}

}  // namespace

// Pairs by position, never by searching for equal bytes. With A and B expected and only B sent for
// a program, the first pair is Differs and the second NotSent.
std::vector<CaPmtCheck> CompareCaPmts(const CaPmtList& expected, const CaPmtList& got) {
    using Result = CaPmtCheck::Result;
    std::vector<CaPmtCheck> checks;
    std::vector<uint16_t> programs = ProgramsOf(got);
    // Programs below this index were in the run; those appended from here on are only in the file.
    const size_t tuned = programs.size();
    for (const uint16_t p : ProgramsOf(expected)) {
        if (std::find(programs.begin(), programs.end(), p) == programs.end()) {
            programs.push_back(p);
        }
    }
    for (size_t at = 0; at < programs.size(); ++at) {
        const uint16_t program = programs[at];
        const auto want = OfProgram(expected, program);
        const auto have = OfProgram(got, program);
        for (size_t i = 0; i < std::max(want.size(), have.size()); ++i) {
            CaPmtCheck c;
            c.program = program;
            c.index = i + 1;
            if (i < want.size()) c.expected = *want[i];
            if (i < have.size()) c.got = *have[i];
            // The order of the tests matters. A program that was not tuned has nothing in `have`,
            // so NotSent would hold for it too; NotTuned must be asked first.
            c.result = i >= want.size()      ? Result::NotExpected
                       : at >= tuned         ? Result::NotTuned
                       : i >= have.size()    ? Result::NotSent
                       : c.expected == c.got ? Result::Same
                                             : Result::Differs;
            checks.push_back(std::move(c));
        }
    }
    return checks;
}

// Compares offset by offset without realigning, so a missing byte shifts all that follows.
// Expected 01 02 03 against 01 03 gives a length line, then byte 1 (0x02, 0x03) and byte 2 (0x03,
// none).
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
        // The length line uses up one of max_lines, the closing count does not: 30 differing bytes
        // at equal length and a limit of 24 give 24 lines, then "and 6 more differing bytes".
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
