#include "record/recorded_host.h"

int32_t CRecordedHost::StartSectionFilter(uint32_t pid, uint32_t programNumber) {
    m_Recorder.NotifyStart(pid, programNumber);
    const int32_t result = m_pHost->StartSectionFilter(pid, programNumber);
    m_Recorder.Notified(RecordEntry::StartSectionFilter, result);
    return result;
}

int32_t CRecordedHost::StopSectionFilter(int32_t requestId) {
    m_Recorder.NotifyStop(requestId);
    const int32_t result = m_pHost->StopSectionFilter(requestId);
    m_Recorder.Notified(RecordEntry::StopSectionFilter, result);
    return result;
}

// A notification with a record: the record as the host gets it.
template <class Record>
int32_t CRecordedHost::Notify(RecordEntry entry, int32_t (IBdaExtHost::*call)(const Record*),
                              const Record* record) {
    m_Recorder.NotifyRecord(entry, record, sizeof *record);
    const int32_t result = (m_pHost->*call)(record);
    m_Recorder.Notified(entry, result);
    return result;
}

int32_t CRecordedHost::OnMmiMenu(const MmiMenuMsg* menu) {
    return Notify(RecordEntry::OnMmiMenu, &IBdaExtHost::OnMmiMenu, menu);
}

int32_t CRecordedHost::OnMmiEnquiry(const MmiEnquiryMsg* enquiry) {
    return Notify(RecordEntry::OnMmiEnquiry, &IBdaExtHost::OnMmiEnquiry, enquiry);
}

int32_t CRecordedHost::OnCiStatus(const CiStatusMsg* status) {
    return Notify(RecordEntry::OnCiStatus, &IBdaExtHost::OnCiStatus, status);
}
