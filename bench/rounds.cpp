#include "bench/rounds.h"

#include <algorithm>

namespace bench {

double medianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

RoundRatios ratiosOf(const std::vector<Round>& rounds) {
    std::vector<double> ratios;
    for (const Round& round : rounds) {
        if (round.floorNs > 0) ratios.push_back(round.figureNs / round.floorNs);
    }
    RoundRatios out;
    if (ratios.empty()) return out;
    out.count = static_cast<int>(ratios.size());
    out.median = medianOf(ratios);
    out.lowest = *std::min_element(ratios.begin(), ratios.end());
    out.highest = *std::max_element(ratios.begin(), ratios.end());
    return out;
}

Row roundsRow(const std::string& what, const std::string& floorWhat, double target,
              const std::vector<Round>& rounds) {
    std::vector<double> figures;
    std::vector<double> floors;
    for (const Round& round : rounds) {
        figures.push_back(round.figureNs);
        floors.push_back(round.floorNs);
    }
    Row row;
    row.what = what;
    row.floorWhat = floorWhat;
    row.target = target;
    row.valueNs = medianOf(figures);
    row.floorNs = medianOf(floors);
    row.rounds = ratiosOf(rounds);
    row.measured = row.rounds.count > 0;
    return row;
}

}  // namespace bench
