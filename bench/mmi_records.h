// The records of one MMI poll, for both builds: the module's full menu the
// card presents, a host that only stamps the menu's arrival, the floor's
// zero-fill of the records a poll builds, and the card's own share of a poll.
#pragma once

#include <atomic>
#include <cstdint>

#include "bench/host_rig.h"
#include "bench/sampling.h"
#include "plugin/corvanta_bda_ext.h"

namespace bench {

// A module's main menu: three texts and nine items, Windows-1252 bytes.
MmiObject fullMenu();

// A host that keeps nothing: it stamps the menu's arrival and returns.
class StampingHost final : public IBdaExtHost {
public:
    explicit StampingHost(std::atomic<int64_t>& menu) : menu_(menu) {}
    void Reserved0() override {}
    int32_t StartSectionFilter(uint32_t, uint32_t) override { return 7; }
    int32_t StopSectionFilter(int32_t) override { return 0; }
    int32_t OnMmiMenu(const MmiMenuMsg* menu) override {
        sink_.store(menu->Count, std::memory_order_relaxed);
        menu_.store(nowNs(), std::memory_order_release);
        return 0;
    }
    int32_t OnMmiEnquiry(const MmiEnquiryMsg*) override { return 0; }
    int32_t OnCiStatus(const CiStatusMsg* status) override {
        sink_.store(status->Status, std::memory_order_relaxed);
        return 0;
    }

private:
    std::atomic<int64_t>& menu_;
    std::atomic<int32_t> sink_{0};  // what the host read, so that it is read
};

// The floor: memset of the records a poll builds (MmiObject 1684, CiState 48
// twice, CiStatusMsg 540, MmiMenuMsg 27,160 bytes).
void zeroFillPollRecords();

// The card with the full menu, and the poll's three commands (state, MMI
// object, state again) sent to it straight from the calling thread.
class CardShareRig {
public:
    CardShareRig();
    bool ready() const { return rig_.instance != nullptr; }
    // One poll's commands, in ns.
    int64_t once();

private:
    void send(uint32_t code, void* out, uint32_t size);

    HostRig rig_;
    CiState state_;
    MmiObject object_;
    size_t sent_ = 0;
};

}  // namespace bench
