#include "sim/audit.h"

namespace testkit {

std::vector<std::string> auditPartners(const SimCard& card, const SimFilter& filter,
                                       const std::vector<std::string>& hostProblems) {
    return auditPartners(card, filter.outstandingReferences(), hostProblems);
}

std::vector<std::string> auditPartners(const SimCard& card, const std::string& filterReferences,
                                       const std::vector<std::string>& hostProblems) {
    std::vector<std::string> problems;
    if (card.refCount() != 0) {
        problems.push_back("the card's property set still holds " +
                           std::to_string(card.refCount()) + " references");
    }
    if (!filterReferences.empty()) problems.push_back(filterReferences);
    for (const std::string& v : card.violations()) problems.push_back("card: " + v);
    for (const std::string& v : hostProblems) problems.push_back("host: " + v);
    return problems;
}

}  // namespace testkit
