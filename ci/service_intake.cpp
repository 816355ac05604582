// The tuned service and the intake of its PMT.
#include <cstring>

#include "ci/shared_bytes.h"
#include "plugin/corvanta_bda_ext.h"

void CCorvantaBdaExt::ResetService() {
    ForgetPmtRequest();
    ZeroSharedBytes(&m_Service, sizeof m_Service);
}

void CCorvantaBdaExt::SetService(const ServiceRecord* record, int32_t apply) {
    ForgetPmtRequest();
    if (apply == 0 || record == nullptr) return;
    StoreSharedBytes(&m_Service, record, sizeof m_Service);
    StoreSharedBytes(&m_Cookie, &record->Cookie, sizeof m_Cookie);
    if (LoadSharedLe16(&m_Service, offsetof(ServiceRecord, ProgramNumber)) != 0) Post(RequestPmt);
}

int32_t CCorvantaBdaExt::SecondPid() const {
    const auto selected =
        static_cast<int8_t>(LoadSharedByte(&m_Service, offsetof(ServiceRecord, SelectedTrack)));
    if (selected < 0) return 0;
    return LoadSharedLe16(&m_Service, ServiceTrackPidOffset(selected));
}

void CCorvantaBdaExt::OnSection(const uint8_t* data, int32_t length) {
    if (data == nullptr || length < 8) return;
    // The mailbox is read before the service: a service set after this read
    // posts over it, so the post below fails rather than send this section
    // for a service that is no longer wanted.
    int32_t observed = m_nCommand.load();
    const uint32_t program = (static_cast<uint32_t>(data[3]) << 8) | data[4];
    if (program != LoadSharedLe16(&m_Service, offsetof(ServiceRecord, ProgramNumber))) return;
    const int32_t secondPid = SecondPid();
    if (CommandOf(observed) == SendCaPmt) return;
    // One section at a time owns m_CaPmt; the worker takes the same claim
    // while it sends, so the buffer is never rewritten under it. A section
    // posted while this one waited for the claim has taken its place.
    if (m_bCaPmtBusy.exchange(1) != 0) return;
    if (m_nCommand.load() == observed) {
        const int32_t firstPid = LoadSharedLe16(&m_Service, offsetof(ServiceRecord, PrimaryPid));
        int32_t objectLength = 0;
        const bool built =
            BuildCaPmt(data + 3, length - 3, firstPid, secondPid, m_CaPmt, &objectLength);
        m_nCaPmtLen.store(objectLength);
        // Posted only over the very post tested above: a Stop or a newer
        // RequestPmt, even of the same value, is never displaced.
        if (built && m_nCommand.compare_exchange_strong(observed, TaggedCommand(SendCaPmt))) {
            // Let go before the wake, so the worker never waits on a thread
            // it may have preempted.
            m_bCaPmtBusy.store(0);
            SetEvent(m_hWakeEvent);
            return;
        }
    }
    m_bCaPmtBusy.store(0);
}
