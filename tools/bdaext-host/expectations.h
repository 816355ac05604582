// Expected CA PMTs for regression runs: one line a program, its number and
// the object's bytes in hex ("257 03 01 01 C1 ..."), '#' starting a comment.
// --save writes that format; --expect compares a run against it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zuvi::host {

using CaPmtByProgram = std::map<uint16_t, std::vector<uint8_t>>;

// False with a message naming the line when the file cannot be read or a
// line is malformed.
bool ReadExpectations(const std::string& path, CaPmtByProgram& out, std::string& error);
bool WriteExpectations(const std::string& path, const CaPmtByProgram& ca_pmts, std::string& error);

std::string ExpectationLine(uint16_t program, const std::vector<uint8_t>& bytes);

// Each differing byte, "byte 4: expected 0x07, got 0x09", and the lengths
// when they differ; at most `max_lines`, then how many more.
std::vector<std::string> ByteDifferences(const std::vector<uint8_t>& expected,
                                         const std::vector<uint8_t>& got, size_t max_lines = 24);

}  // namespace zuvi::host
