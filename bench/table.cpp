#include "bench/table.h"

namespace bench {

namespace {

constexpr const char* kRoundsLegend =
    "Where a row shows its rounds' ratios, each round took the figure and its floor "
    "interleaved; value and floor are the rounds' medians, the ratio is the median of the "
    "rounds' own ratios, and the row is judged by it.";

bool ratioOf(const Row& row, double& ratio) {
    if (!row.measured) return false;
    if (row.rounds.count > 0) {
        ratio = row.rounds.median;
        return true;
    }
    if (row.floorNs <= 0) return false;
    ratio = row.valueNs / row.floorNs;
    return true;
}

bool hasTarget(const Row& row) { return row.target != kForScale || row.budgetNs > 0; }

bool withinTarget(const Row& row) {
    double ratio = 0;
    if (!ratioOf(row, ratio)) return false;
    return row.target != kForScale ? ratio <= row.target : row.valueNs <= row.budgetNs;
}

std::string formatRatio(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ratio);
    return text;
}

// The range of the rounds' own ratios, and how many rounds gave one.
std::string formatRounds(const Row& row) {
    if (!row.measured || row.rounds.count == 0) return "-";
    char text[48];
    std::snprintf(text, sizeof text, "%.2fx to %.2fx (%d)", row.rounds.lowest, row.rounds.highest,
                  row.rounds.count);
    return text;
}

std::string formatTarget(const Row& row) {
    if (row.target == kForScale) {
        return row.budgetNs > 0 ? "budget " + formatNs(row.budgetNs) : "for scale";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3gx", row.target);
    return text;
}

}  // namespace

std::string formatNs(double ns) {
    char text[32];
    if (ns >= 1e7) {
        std::snprintf(text, sizeof text, "%.1f ms", ns / 1e6);
    } else if (ns >= 10000) {
        std::snprintf(text, sizeof text, "%.1f us", ns / 1000);
    } else if (ns >= 1000) {
        std::snprintf(text, sizeof text, "%.2f us", ns / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1f ns", ns);
    }
    return text;
}

std::string formatValue(const Row& row, double value) {
    if (row.unit.empty()) return formatNs(value);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, row.unit.c_str());
    return text;
}

Tally printTable(const std::vector<Row>& rows, const std::vector<Note>& notes) {
    std::printf("\n%-60s %10s   %-34s %10s %7s %-22s %16s  %s\n", "figure", "value", "floor",
                "floor val", "ratio", " rounds' ratios (n)", "target", "within");
    Tally tally;
    for (const Row& row : rows) {
        double ratio = 0;
        if (!ratioOf(row, ratio)) {
            std::printf("%-60s %10s   %-34s %10s %7s %-22s %16s  %s\n", row.what.c_str(), "-",
                        row.floorWhat.c_str(), "-", "-", " -", formatTarget(row).c_str(),
                        "not run");
            if (hasTarget(row)) tally.missed += 1;
            continue;
        }
        const char* verdict = "-";
        if (hasTarget(row)) {
            const bool ok = withinTarget(row);
            (ok ? tally.within : tally.missed) += 1;
            verdict = ok ? "yes" : "NO";
        }
        std::printf("%-60s %10s   %-34s %10s %7s  %-21s %16s  %s\n", row.what.c_str(),
                    formatValue(row, row.valueNs).c_str(), row.floorWhat.c_str(),
                    formatValue(row, row.floorNs).c_str(), formatRatio(ratio).c_str(),
                    formatRounds(row).c_str(), formatTarget(row).c_str(), verdict);
    }
    for (const Note& note : notes)
        std::printf("%-60s %10s\n", note.what.c_str(), note.value.c_str());
    std::printf("\n%d within target, %d missed\n%s\n", tally.within, tally.missed, kRoundsLegend);
    return tally;
}

bool writeMarkdown(const char* path, const std::string& title, const std::vector<Row>& rows,
                   const std::vector<Note>& notes) {
    if (path == nullptr || *path == '\0') return true;
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) return false;
    std::fprintf(out, "%s\n\n", title.c_str());
    std::fprintf(
        out,
        "| figure | value | floor | floor value | ratio | rounds' ratios (rounds) | target "
        "| within |\n");
    std::fprintf(out, "|---|---|---|---|---|---|---|---|\n");
    Tally tally;
    for (const Row& row : rows) {
        double ratio = 0;
        const bool scale = !hasTarget(row);
        if (!ratioOf(row, ratio)) {
            std::fprintf(out, "| %s | - | %s | - | - | - | %s | not run |\n", row.what.c_str(),
                         row.floorWhat.c_str(), formatTarget(row).c_str());
            if (!scale) tally.missed += 1;
            continue;
        }
        const bool ok = withinTarget(row);
        if (!scale) (ok ? tally.within : tally.missed) += 1;
        std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s | %s |\n", row.what.c_str(),
                     formatValue(row, row.valueNs).c_str(), row.floorWhat.c_str(),
                     formatValue(row, row.floorNs).c_str(), formatRatio(ratio).c_str(),
                     formatRounds(row).c_str(), formatTarget(row).c_str(),
                     scale ? "-" : (ok ? "yes" : "**no**"));
    }
    std::fprintf(out, "\n%d within target, %d missed.", tally.within, tally.missed);
    std::fprintf(out, " %s\n", kRoundsLegend);
    if (!notes.empty()) {
        std::fprintf(out, "\n");
        for (const Note& note : notes) {
            const size_t text = note.what.find_first_not_of(' ');  // the text table's indent
            std::fprintf(out, "- %s: %s\n",
                         note.what.c_str() + (text == std::string::npos ? 0 : text),
                         note.value.c_str());
        }
    }
    return std::fclose(out) == 0;
}

}  // namespace bench
