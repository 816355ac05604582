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

// A notification with a record: the record as the host gets it.
template <class Record>
int32_t RecordedNotification(SessionRecorder& recorder, RecordEntry entry, IBdaExtHost* host,
                             int32_t (IBdaExtHost::*call)(const Record*), const Record* record) {
    recorder.NotifyRecord(entry, record, sizeof *record);
    const int32_t result = (host->*call)(record);
    recorder.Notified(entry, result);
    return result;
}

inline int32_t RecordedOnCiStatus(SessionRecorder& recorder, IBdaExtHost* host,
                                  const CiStatusMsg* status) {
    return RecordedNotification(recorder, RecordEntry::OnCiStatus, host, &IBdaExtHost::OnCiStatus,
                                status);
}

inline int32_t RecordedOnMmiMenu(SessionRecorder& recorder, IBdaExtHost* host,
                                 const MmiMenuMsg* menu) {
    return RecordedNotification(recorder, RecordEntry::OnMmiMenu, host, &IBdaExtHost::OnMmiMenu,
                                menu);
}

inline int32_t RecordedOnMmiEnquiry(SessionRecorder& recorder, IBdaExtHost* host,
                                    const MmiEnquiryMsg* enquiry) {
    return RecordedNotification(recorder, RecordEntry::OnMmiEnquiry, host,
                                &IBdaExtHost::OnMmiEnquiry, enquiry);
}
