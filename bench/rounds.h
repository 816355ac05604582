// Figures taken in rounds, each round beside its own floor: within a round
// the figure's samples and the floor's are interleaved, so both meet the
// same stretch of a shared machine, and a round's ratio is taken from that
// round alone. The row is the median of the rounds' ratios, shown with their
// range: a busy spell spoils the rounds it falls on, not the row. Both
// builds.
#pragma once

#include <string>
#include <vector>

#include "bench/table.h"

namespace bench {

struct Round {
    double figureNs = 0;
    double floorNs = 0;
};

// The middle value (the mean of the two middle ones for an even count); 0
// when there is none.
double medianOf(std::vector<double> values);

// The median ratio and its range over the rounds with a floor above zero
// (count 0 when none has one).
RoundRatios ratiosOf(const std::vector<Round>& rounds);

// A table row from rounds: value and floor are the rounds' medians, the
// ratio it is judged by the median of the rounds' own ratios.
Row roundsRow(const std::string& what, const std::string& floorWhat, double target,
              const std::vector<Round>& rounds);

}  // namespace bench
