// The host application's side, as one object with two interfaces (its own
// log first, IBdaExtHost second): the plug-in's notifications reach it
// through this ABI's this-adjusting thunks. It answers the section request,
// keeps a copy of each notification the host's steps look at, and checks
// every record's size and service cookie as it arrives.
#pragma once

#include "tests/msvc_host/msvc_com.h"
#include "tests/msvc_host/msvc_runtime.h"

namespace msvc_host {

struct IHostLog {
    virtual void Note(const char* what) = 0;
};

// What the host saw of one notification kind: how often, the last record,
// and on which thread it came.
template <typename Record>
struct Seen {
    int Count = 0;
    Record Last = {};
    uint32_t Thread = 0;
};

struct SectionCall {
    int Count = 0;
    uint32_t Pid = 0;
    uint32_t Program = 0;
    int32_t Request = 0;
    uint32_t Thread = 0;
};

class CHost final : public IHostLog, public IBdaExtHost {
public:
    static constexpr int32_t kRequestId = 41;
    static constexpr int kKeptStatuses = 4;

    // Constant-initialised: there is no C runtime to run constructors.
    constexpr CHost() = default;
    void Begin(uint32_t mainThread, const ServiceCookie& cookie);

    // A progress line, with the milliseconds since Begin.
    void Note(const char* what) override;

    void Reserved0() override;
    int32_t StartSectionFilter(uint32_t pid, uint32_t programNumber) override;
    int32_t StopSectionFilter(int32_t requestId) override;
    int32_t OnMmiMenu(const MmiMenuMsg* menu) override;
    int32_t OnMmiEnquiry(const MmiEnquiryMsg* enquiry) override;
    int32_t OnCiStatus(const CiStatusMsg* status) override;

    // Copies taken under the host's lock.
    SectionCall Starts();
    SectionCall Stops();
    void LastMenu(Seen<MmiMenuMsg>& out);
    Seen<MmiEnquiryMsg> LastEnquiry();
    Seen<CiStatusMsg> LastWorkerStatus();
    // The statuses reported on the host's own thread, since the last call.
    int TakeHostStatuses(CiStatusMsg (&out)[kKeptStatuses]);
    int Notifications();

private:
    bool FromHostThread() const { return GetCurrentThreadId() == m_MainThread; }
    void CheckCookie(const ServiceCookie& cookie, const char* what);

    uint32_t m_MainThread = 0;
    uint32_t m_Start = 0;
    ServiceCookie m_Cookie = {};
    SpinLock m_Lock;
    SectionCall m_Starts;
    SectionCall m_Stops;
    Seen<MmiMenuMsg> m_Menu;
    Seen<MmiEnquiryMsg> m_Enquiry;
    Seen<CiStatusMsg> m_WorkerStatus;
    CiStatusMsg m_HostStatuses[kKeptStatuses] = {};
    int m_nHostStatuses = 0;
    int m_nNotifications = 0;
};

}  // namespace msvc_host
