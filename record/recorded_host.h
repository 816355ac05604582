// The host as the recording build's instance hands it to the engine: each
// notification is written down with its record, passed on to the host's
// own table, and its result written after. No lock is taken, so a host
// handler may block or call back in as in the plain build.
#pragma once

#include "include/bda_ext_interface.h"
#include "record/session_recorder.h"

class CRecordedHost final : public IBdaExtHost {
public:
    CRecordedHost(SessionRecorder& recorder, IBdaExtHost* host)
        : m_Recorder(recorder), m_pHost(host) {}

    void Reserved0() override { m_pHost->Reserved0(); }
    int32_t StartSectionFilter(uint32_t pid, uint32_t programNumber) override;
    int32_t StopSectionFilter(int32_t requestId) override;
    int32_t OnMmiMenu(const MmiMenuMsg* menu) override;
    int32_t OnMmiEnquiry(const MmiEnquiryMsg* enquiry) override;
    int32_t OnCiStatus(const CiStatusMsg* status) override;

private:
    template <class Record>
    int32_t Notify(RecordEntry entry, int32_t (IBdaExtHost::*call)(const Record*),
                   const Record* record);

    SessionRecorder& m_Recorder;
    IBdaExtHost* const m_pHost;
};
