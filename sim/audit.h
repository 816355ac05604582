// What every use of the plug-in owes at its end, checked the same way by the
// tests, the fuzzers and the host simulator: no COM reference outstanding on
// the filter, its pins and enumerators or the card's property set, and no
// violation the card or the host saw.
#pragma once

#include <string>
#include <vector>

#include "sim/sim_card.h"
#include "sim/sim_filter.h"

namespace testkit {

// One line per problem; empty when all is well. hostProblems are the host's
// own (a RecordingHost's violations(), say).
std::vector<std::string> auditPartners(const SimCard& card, const SimFilter& filter,
                                       const std::vector<std::string>& hostProblems);
// The same for any filter, given its outstandingReferences().
std::vector<std::string> auditPartners(const SimCard& card, const std::string& filterReferences,
                                       const std::vector<std::string>& hostProblems);

}  // namespace testkit
