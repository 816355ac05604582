// What the card saw of the plug-in's device commands, counted from the
// worker's thread and read from the host's: the CA PMTs, the last one's
// time, and the commands that --fail made fail.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/sim_card.h"
#include "sim/tk_lock.h"
#include "tools/bdaext-host/checks/expectations.h"
#include "tools/bdaext-host/host/run_clock.h"

namespace zuvi::host {

class CardTally {
public:
    void Take(const testkit::RecordedCommand& command, bool failed);

    int CaPmts() const;
    Clock::time_point LastCaPmtAt() const;
    // The last CA PMT the program got; empty when none.
    std::vector<uint8_t> CaPmtOf(uint16_t program) const;
    // Every CA PMT, in the order the card received them.
    CaPmtList Sequence() const;
    std::map<uint32_t, int> FailedCommands() const;

private:
    mutable testkit::TkMutex mutex_;
    int ca_pmts_ = 0;
    Clock::time_point last_ca_pmt_at_;
    CaPmtByProgram ca_pmt_by_program_;
    CaPmtList ca_pmt_sequence_;
    std::map<uint32_t, int> failed_commands_;
};

}  // namespace zuvi::host
