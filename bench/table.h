// The table both timing programs end with: each figure beside its floor
// from the same run, their ratio and its target, and whether it is within;
// figures that are not the plug-in's alone are shown for scale, without a
// target, and a figure whose floor is only for scale may have a budget in
// time instead. Printed as text, and as Markdown for the README.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// The target of a figure shown for scale only.
constexpr double kForScale = 0;

// A figure taken in rounds, each beside its own floor (bench/rounds.h): the
// median of the rounds' own ratios, which the row is judged by, and their
// range. count 0: the row's ratio is its value over its floor.
struct RoundRatios {
    int count = 0;
    double median = 0;
    double lowest = 0;
    double highest = 0;
};

struct Row {
    std::string what;
    double valueNs = 0;
    std::string floorWhat;
    double floorNs = 0;
    double target = kForScale;
    bool measured = false;
    double budgetNs = 0;  // with target kForScale: the most the value may take; 0: none
    RoundRatios rounds{};
    std::string unit{};  // of value and floor: empty for a time in ns, else "MB"
};

// A figure shown under the table, without a floor.
struct Note {
    std::string what;
    std::string value;
};

std::string formatNs(double ns);
// A row's value or floor in the row's unit.
std::string formatValue(const Row& row, double value);

struct Tally {
    int within = 0;
    int missed = 0;
};

// The text table and its closing "N within target, M missed" line.
Tally printTable(const std::vector<Row>& rows, const std::vector<Note>& notes);

// The same as a Markdown table (and notes as a list) to the file at path,
// when path is set; false when it cannot be written.
bool writeMarkdown(const char* path, const std::string& title, const std::vector<Row>& rows,
                   const std::vector<Note>& notes);

}  // namespace bench
