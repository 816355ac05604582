// Expected CA PMTs for regression runs: one line a CA PMT, its program's
// number and the object's bytes in hex ("257 03 01 01 C1 ..."), '#' starting
// a comment. --save writes that format; --expect compares a run against it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zuvi::host {

using CaPmtByProgram = std::map<uint16_t, std::vector<uint8_t>>;

// One CA PMT of a file or a run: the program it is for and its bytes.
struct ProgramCaPmt {
    uint16_t program = 0;
    std::vector<uint8_t> bytes;
};
// In the order of the file, or in the order the card received them; a
// program may come more than once (a run that follows PMT versions).
using CaPmtList = std::vector<ProgramCaPmt>;

// False with a message naming the line when the file cannot be read, is a
// directory, holds no CA PMT at all or has a malformed line.
bool ReadExpectations(const std::string& path, CaPmtList& out, std::string& error);
// Whether `path` can be written, found before a run rather than after it;
// a file that was not there is not left behind.
bool CheckWritable(const std::string& path, std::string& error);
bool WriteExpectations(const std::string& path, const CaPmtList& ca_pmts, std::string& error);

std::string ExpectationLine(uint16_t program, const std::vector<uint8_t>& bytes);

// One comparison of a run against a file: the i-th CA PMT of a program in
// the run with the i-th of that program in the file.
struct CaPmtCheck {
    enum class Result { Same, Differs, NotExpected, NotSent, NotTuned };
    Result result = Result::Same;
    uint16_t program = 0;
    size_t index = 0;  // 1-based, within the program's CA PMTs
    std::vector<uint8_t> expected;
    std::vector<uint8_t> got;
};

const char* CheckResultName(CaPmtCheck::Result result);

// Program by program, in the order of the run, then the programs the run
// never tuned.
std::vector<CaPmtCheck> CompareCaPmts(const CaPmtList& expected, const CaPmtList& got);

// Each differing byte, "byte 4: expected 0x07, got 0x09", and the lengths
// when they differ; at most `max_lines`, then how many more.
std::vector<std::string> ByteDifferences(const std::vector<uint8_t>& expected,
                                         const std::vector<uint8_t>& got, size_t max_lines = 24);

}  // namespace zuvi::host
