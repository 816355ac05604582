// The plug-in's calls of the host, recorded: each writes the notification
// with its record, makes the call, and writes the host's result. No lock is
// taken, so a host handler may block or call back in as in the plain build.
#pragma once

#include "include/bda_ext_interface.h"
#include "record/session_recorder.h"

inline int32_t RecordedStartSectionFilter(SessionRecorder& recorder, IBdaExtHost* host,
                                          uint32_t pid, uint32_t programNumber) {
    recorder.NotifyStart(pid, programNumber);
    const int32_t result = host->StartSectionFilter(pid, programNumber);
    recorder.Notified(RecordEntry::StartSectionFilter, result);
    return result;
}

inline int32_t RecordedStopSectionFilter(SessionRecorder& recorder, IBdaExtHost* host,
                                         int32_t requestId) {
    recorder.NotifyStop(requestId);
    const int32_t result = host->StopSectionFilter(requestId);
    recorder.Notified(RecordEntry::StopSectionFilter, result);
    return result;
}

inline int32_t RecordedOnCiStatus(SessionRecorder& recorder, IBdaExtHost* host,
                                  const CiStatusMsg* status) {
    recorder.NotifyRecord(RecordEntry::OnCiStatus, status, sizeof *status);
    const int32_t result = host->OnCiStatus(status);
    recorder.Notified(RecordEntry::OnCiStatus, result);
    return result;
}

inline int32_t RecordedOnMmiMenu(SessionRecorder& recorder, IBdaExtHost* host,
                                 const MmiMenuMsg* menu) {
    recorder.NotifyRecord(RecordEntry::OnMmiMenu, menu, sizeof *menu);
    const int32_t result = host->OnMmiMenu(menu);
    recorder.Notified(RecordEntry::OnMmiMenu, result);
    return result;
}

inline int32_t RecordedOnMmiEnquiry(SessionRecorder& recorder, IBdaExtHost* host,
                                    const MmiEnquiryMsg* enquiry) {
    recorder.NotifyRecord(RecordEntry::OnMmiEnquiry, enquiry, sizeof *enquiry);
    const int32_t result = host->OnMmiEnquiry(enquiry);
    recorder.Notified(RecordEntry::OnMmiEnquiry, result);
    return result;
}
