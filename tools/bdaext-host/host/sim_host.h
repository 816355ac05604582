// The simulator's IBdaExtHost: what a host does with the plug-in's calls.
// It hands out section-request ids, shows CI status and MMI screens once
// each time they change (the plug-in repeats them on every poll), and lets
// the host's own thread wait, always bounded, for what the worker reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "include/bda_ext_interface.h"
#include "sim/tk_lock.h"
#include "tools/bdaext-host/host/mmi_screen.h"
#include "tools/bdaext-host/output/timeline.h"

namespace zuvi::host {

struct SectionRequest {
    uint32_t pid = 0;
    uint32_t program = 0;
    int32_t id = 0;
};

// The newest screen, or the module's absence, seen after a point in time.
struct MmiSighting {
    bool no_module = false;
    MmiScreen screen;
    uint64_t read = 0;  // the card's sequence number of the read that showed it
};

class SimHost final : public IBdaExtHost {
public:
    SimHost(Timeline& timeline, DWORD host_thread);
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    void Reserved0() override;
    int32_t StartSectionFilter(uint32_t pid, uint32_t programNumber) override;
    int32_t StopSectionFilter(int32_t requestId) override;
    int32_t OnMmiMenu(const MmiMenuMsg* menu) override;
    int32_t OnMmiEnquiry(const MmiEnquiryMsg* enquiry) override;
    int32_t OnCiStatus(const CiStatusMsg* status) override;

    // "host" on the host's thread, "worker" on any other.
    std::string ThreadName() const;

    // False when the time ran out (or the run was interrupted) first.
    // A request with an id above `after_id`.
    bool WaitForRequest(DWORD timeout_ms, int32_t after_id, SectionRequest& out);
    bool WaitForStop(int32_t id, DWORD timeout_ms);
    // When the plug-in stopped the request (the host's clock); the epoch if not yet.
    std::chrono::steady_clock::time_point StopTime(int32_t id) const;

    // The host's MMI window: screens and status are shown only while it is
    // open, so that a poll finishing after CloseMmi adds nothing.
    void ShowMmi(bool open);
    // The worker read the module's screen; the card's sequence number of
    // that read tells screens read before an answer from those after it.
    void NoteScreenRead(uint64_t sequence);
    void NoteStateRead(uint64_t sequence);
    // A screen read, or the module found missing, after `after`.
    bool WaitForMmi(uint64_t after, DWORD timeout_ms, MmiSighting& out);

    // Calls the host should not have had (Reserved0, null records).
    int violations() const;

private:
    void Violation(const std::string& what);
    void FinishPendingLocked();
    void PublishLocked(const MmiScreen& screen, uint64_t read);

    Timeline& timeline_;
    const DWORD host_thread_;
    mutable testkit::TkMutex mutex_;
    testkit::TkCondition changed_;
    int32_t next_id_ = 1;
    std::optional<SectionRequest> request_;
    std::map<int32_t, std::chrono::steady_clock::time_point> stopped_;
    bool mmi_shown_ = false;
    uint64_t screen_read_ = 0;
    uint64_t state_read_ = 0;
    // A list or an enquiry's text waits for the OnMmiEnquiry that may follow.
    std::optional<MmiScreen> pending_;
    uint64_t pending_read_ = 0;
    std::optional<MmiScreen> shown_;
    std::optional<MmiScreen> latest_;
    uint64_t latest_read_ = 0;
    uint64_t no_module_read_ = 0;
    std::optional<std::string> status_[2];
    int violations_ = 0;
};

}  // namespace zuvi::host
