// The host side of IBdaExtHost: records every notification with a copy of
// its record and the calling thread, hands out section-request ids from a
// queue, runs per-entry hooks (to block, or to call back into the plug-in)
// and lets tests wait for calls without polling. Thread-safe: the plug-in
// calls it from its worker and from inside the host's own calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "include/bda_ext_interface.h"
#include "sim/tk_lock.h"

namespace testkit {

enum class HostEntry {
    Reserved0 = 0,
    StartSectionFilter = 1,
    StopSectionFilter = 2,
    OnMmiMenu = 3,
    OnMmiEnquiry = 4,
    OnCiStatus = 5,
};

const char* entryName(HostEntry entry);

struct HostCall {
    uint64_t sequence = 0;  // tkNextSequence, one order with the card's commands
    HostEntry entry = HostEntry::Reserved0;
    DWORD threadId = 0;
    bool afterDestruction = false;
    // StartSectionFilter's arguments.
    uint32_t pid = 0;
    uint32_t programNumber = 0;
    // StopSectionFilter's argument; the id StartSectionFilter returned.
    int32_t requestId = 0;
    // The notification record, whole (sizeof its type); empty when null.
    bool recordNull = false;
    std::vector<uint8_t> record;

    // The record as its type; all zero when there is none.
    MmiMenuMsg menu() const { return as<MmiMenuMsg>(); }
    MmiEnquiryMsg enquiry() const { return as<MmiEnquiryMsg>(); }
    CiStatusMsg status() const { return as<CiStatusMsg>(); }

private:
    template <class T>
    T as() const {
        T value;
        std::memset(&value, 0, sizeof value);
        if (record.size() == sizeof value) std::memcpy(&value, record.data(), sizeof value);
        return value;
    }
};

class RecordingHost final : public IBdaExtHost {
public:
    RecordingHost();
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    void Reserved0() override;
    int32_t StartSectionFilter(uint32_t pid, uint32_t programNumber) override;
    int32_t StopSectionFilter(int32_t requestId) override;
    int32_t OnMmiMenu(const MmiMenuMsg* menu) override;
    int32_t OnMmiEnquiry(const MmiEnquiryMsg* enquiry) override;
    int32_t OnCiStatus(const CiStatusMsg* status) override;

    // Ids StartSectionFilter returns, in order; once they are used up it
    // counts on from 7 (7, 8, 9, ...). Negative ids are allowed.
    void queueRequestIds(std::initializer_list<int32_t> ids);
    // Runs on the calling thread after the call is recorded, without any
    // lock held; it may block or call into the plug-in.
    void setHook(HostEntry entry, std::function<void(const HostCall&)> hook);

    // The test has seen BdaExt_DestroyInstance return: any call from now on
    // is a violation.
    void markDestroyed();
    // A new instance is about to be made on this host.
    void markAlive();

    std::vector<HostCall> calls() const;
    std::vector<HostCall> calls(HostEntry entry) const;
    size_t count(HostEntry entry) const;
    std::optional<HostCall> last(HostEntry entry) const;
    void clearCalls();
    // Empty when every id of 0 or more StartSectionFilter handed out was
    // stopped exactly once and nothing else was; else both lists.
    std::string unmatchedRequests() const;
    // Calls after destruction, of Reserved0, or with a null record.
    std::vector<std::string> violations() const;

    // Event-driven: true once count(entry) >= n, false on time-out.
    bool waitForCall(HostEntry entry, size_t n = 1, DWORD timeoutMs = kDefaultWaitMs) const;
    // True once the predicate holds for the recording; it runs under the
    // host's lock and must not call the host.
    bool waitFor(const std::function<bool(const std::vector<HostCall>&)>& predicate,
                 DWORD timeoutMs = kDefaultWaitMs) const;

private:
    static constexpr size_t kEntries = 6;

    HostCall begin(HostEntry entry) const;
    void notifyCall(HostCall call, const void* record, size_t size);
    int32_t nextRequestIdLocked();
    std::function<void(const HostCall&)> recordLocked(HostCall& call);

    mutable TkMutex mutex_;
    mutable TkCondition changed_;
    std::deque<int32_t> queuedIds_;
    int32_t nextId_ = 7;
    bool destroyed_ = false;
    std::function<void(const HostCall&)> hooks_[kEntries];
    std::vector<HostCall> calls_;
    std::vector<std::string> violations_;
};

}  // namespace testkit
