#include "tools/bdaext-host/output/warning_gate.h"

namespace zuvi::host {

bool WarningGate::Admit(const ts::Event& warning) {
    const uint64_t n = ++seen_[{static_cast<int>(warning.kind), warning.pid}];
    return n <= limit_;
}

std::vector<WarningGate::Held> WarningGate::HeldBack() const {
    std::vector<Held> held;
    for (const auto& [key, count] : seen_) {
        if (count > limit_) {
            held.push_back(Held{static_cast<ts::EventKind>(key.first), key.second, count - limit_});
        }
    }
    return held;
}

}  // namespace zuvi::host
