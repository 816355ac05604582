/*
 * Records what the plug-in reports, so that the host's steps can look at it later. Each handler
 * counts its call and keeps a copy under m_Lock, and the getters copy out under the same lock, so
 * the host can poll while the worker reports. Begin sets the thread and the cookie without the
 * lock and has to run before the first notification.
 */
#include "tests/msvc_host/msvc_host.h"

namespace msvc_host {

void CHost::Begin(uint32_t mainThread, const ServiceCookie& cookie) {
    m_MainThread = mainThread;
    m_Cookie = cookie;
    m_Start = GetTickCount();
}

void CHost::Note(const char* what) {
    // The unsigned difference stays right when the tick count wraps past zero.
    SayNumber("msvc_abi_host: +", GetTickCount() - m_Start, what);
}

void CHost::Reserved0() { Check(false, "the plug-in never calls the host's entry 0"); }

void CHost::CheckCookie(const ServiceCookie& cookie, const char* what) {
    // A wrong cookie is only counted as a failure; the record is still kept.
    Check(SameBytes(&cookie, &m_Cookie, sizeof cookie), what);
}

int32_t CHost::StartSectionFilter(uint32_t pid, uint32_t programNumber) {
    Locked locked(m_Lock);
    ++m_nNotifications;
    ++m_Starts.Count;
    m_Starts.Pid = pid;
    m_Starts.Program = programNumber;
    m_Starts.Request = kRequestId;
    m_Starts.Thread = GetCurrentThreadId();
    // The id is the same for each request, and the host's steps expect StopSectionFilter to bring
    // it back.
    return kRequestId;
}

int32_t CHost::StopSectionFilter(int32_t requestId) {
    Locked locked(m_Lock);
    ++m_nNotifications;
    ++m_Stops.Count;
    m_Stops.Request = requestId;
    m_Stops.Thread = GetCurrentThreadId();
    return 0;
}

int32_t CHost::OnMmiMenu(const MmiMenuMsg* menu) {
    Check(menu != nullptr && menu->Size == sizeof(MmiMenuMsg), "a menu record is 27,160 bytes");
    CheckCookie(menu->Cookie, "a menu record carries the service's cookie");
    // Locked only from here, so a failed check above writes its line without holding the spin
    // lock.
    Locked locked(m_Lock);
    ++m_nNotifications;
    ++m_Menu.Count;
    memcpy(&m_Menu.Last, menu, sizeof *menu);
    m_Menu.Thread = GetCurrentThreadId();
    return 0;
}

int32_t CHost::OnMmiEnquiry(const MmiEnquiryMsg* enquiry) {
    Check(enquiry != nullptr && enquiry->Size == sizeof(MmiEnquiryMsg),
          "an enquiry record is 32 bytes");
    CheckCookie(enquiry->Cookie, "an enquiry record carries the service's cookie");
    Locked locked(m_Lock);
    ++m_nNotifications;
    ++m_Enquiry.Count;
    m_Enquiry.Last = *enquiry;
    m_Enquiry.Thread = GetCurrentThreadId();
    return 0;
}

int32_t CHost::OnCiStatus(const CiStatusMsg* status) {
    Check(status != nullptr && status->Size == sizeof(CiStatusMsg), "a status record is 540 bytes");
    CheckCookie(status->Cookie, "a status record carries the service's cookie");
    Locked locked(m_Lock);
    ++m_nNotifications;
    // Statuses made inside a host call are kept in order, up to four, while from the worker only
    // the last one and a count are kept.
    if (FromHostThread()) {
        // A fifth status is dropped and counted as a failure, so the array is not overrun.
        if (Check(m_nHostStatuses < kKeptStatuses, "few statuses on the host's thread")) {
            m_HostStatuses[m_nHostStatuses++] = *status;
        }
    } else {
        ++m_WorkerStatus.Count;
        m_WorkerStatus.Last = *status;
        m_WorkerStatus.Thread = GetCurrentThreadId();
    }
    return 0;
}

SectionCall CHost::Starts() {
    Locked locked(m_Lock);
    return m_Starts;
}

SectionCall CHost::Stops() {
    Locked locked(m_Lock);
    return m_Stops;
}

// Fills the caller's record, as one of 27,160 bytes returned by value would need that much stack.
void CHost::LastMenu(Seen<MmiMenuMsg>& out) {
    Locked locked(m_Lock);
    out.Count = m_Menu.Count;
    out.Thread = m_Menu.Thread;
    memcpy(&out.Last, &m_Menu.Last, sizeof out.Last);
}

Seen<MmiEnquiryMsg> CHost::LastEnquiry() {
    Locked locked(m_Lock);
    return m_Enquiry;
}

Seen<CiStatusMsg> CHost::LastWorkerStatus() {
    Locked locked(m_Lock);
    return m_WorkerStatus;
}

// Hands over the statuses and empties the store: after two reports it fills out[0] and out[1] and
// returns 2, and the next call returns 0. Entries past the returned count are left untouched.
int CHost::TakeHostStatuses(CiStatusMsg (&out)[kKeptStatuses]) {
    Locked locked(m_Lock);
    const int taken = m_nHostStatuses;
    for (int i = 0; i < taken; ++i) out[i] = m_HostStatuses[i];
    m_nHostStatuses = 0;
    return taken;
}

// Section requests, stops, menus, enquiries and statuses are counted together, so two equal
// readings mean that none of them came in between.
int CHost::Notifications() {
    Locked locked(m_Lock);
    return m_nNotifications;
}

}  // namespace msvc_host
