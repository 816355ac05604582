// The records of one MMI poll, for both builds: the module's full menu the
// card presents, a host that only counts and stamps the menus, and the
// floor's zero-fill of the records a poll builds.
#pragma once

#include <atomic>
#include <cstdint>

#include "bench/host_rig.h"
#include "bench/sampling.h"
#include "plugin/corvanta_bda_ext.h"

namespace bench {

// A module's main menu: three texts and nine items, Windows-1252 bytes.
MmiObject fullMenu();

// A host that keeps nothing: it counts the menus and, given a stamp, stamps
// each one's arrival. Given a fill too, it then times one zero-fill of the
// poll's records (zeroFillPollRecords), on the thread and CPU of the poll
// that has just ended, and stores its time as the last thing before it
// returns; otherwise the menu's stamp is the last thing.
class StampingHost final : public IBdaExtHost {
public:
    StampingHost() = default;
    explicit StampingHost(std::atomic<int64_t>& menu, std::atomic<int64_t>* fill = nullptr)
        : menu_(&menu), fill_(fill) {}
    void Reserved0() override {}
    int32_t StartSectionFilter(uint32_t, uint32_t) override { return 7; }
    int32_t StopSectionFilter(int32_t) override { return 0; }
    int32_t OnMmiMenu(const MmiMenuMsg* menu) override {
        sink_.store(menu->Count, std::memory_order_relaxed);
        menus_.fetch_add(1, std::memory_order_relaxed);
        if (menu_ != nullptr) menu_->store(nowNs(), std::memory_order_release);
        if (fill_ != nullptr) fill_->store(timeZeroFill(), std::memory_order_release);
        return 0;
    }
    int32_t OnMmiEnquiry(const MmiEnquiryMsg*) override { return 0; }
    int32_t OnCiStatus(const CiStatusMsg* status) override {
        sink_.store(status->Status, std::memory_order_relaxed);
        return 0;
    }
    long menus() const { return menus_.load(std::memory_order_relaxed); }

private:
    static int64_t timeZeroFill();

    std::atomic<int64_t>* const menu_ = nullptr;
    std::atomic<int64_t>* const fill_ = nullptr;
    std::atomic<int32_t> sink_{0};  // what the host read, so that it is read
    std::atomic<long> menus_{0};
};

// The floor: memset of the records a poll builds (MmiObject 1684, CiState 48
// twice, CiStatusMsg 540, MmiMenuMsg 27,160 bytes).
void zeroFillPollRecords();

}  // namespace bench
