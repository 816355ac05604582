// The tuned service, its section request and the intake of its PMT.
#include <cstring>

#include "ci/ci_engine.h"
#include "ci/shared_bytes.h"

void CiEngine::ResetService() {
    WithdrawPmtRequest();
    ZeroSharedBytes(&m_Service, sizeof m_Service);
}

void CiEngine::SetService(const ServiceRecord* record, int32_t apply) {
    WithdrawPmtRequest();
    if (apply == 0 || record == nullptr) return;
    StoreSharedBytes(&m_Service, record, sizeof m_Service);
    StoreSharedBytes(&m_Cookie, &record->Cookie, sizeof m_Cookie);
    if (LoadSharedLe16(&m_Service, offsetof(ServiceRecord, ProgramNumber)) != 0) {
        Post(CiCommand::RequestPmt);
    }
}

int32_t CiEngine::SecondPid() const {
    const auto selected =
        static_cast<int8_t>(LoadSharedByte(&m_Service, offsetof(ServiceRecord, SelectedTrack)));
    if (selected < 0) return 0;
    return LoadSharedLe16(&m_Service, ServiceTrackPidOffset(selected));
}

void CiEngine::OnSection(const uint8_t* data, int32_t length) {
    if (data == nullptr || length < 8) return;
    // The mailbox is read before the service: a service set after this read
    // posts over it, so the post below fails rather than send this section
    // for a service that is no longer wanted.
    int32_t observed = m_nCommand.load();
    const uint32_t program = (static_cast<uint32_t>(data[3]) << 8) | data[4];
    if (program != LoadSharedLe16(&m_Service, offsetof(ServiceRecord, ProgramNumber))) return;
    const int32_t secondPid = SecondPid();
    if (CommandOf(observed) == CiCommand::SendCaPmt) return;
    // A section posted while this one waited for the claim has taken its place.
    if (!m_CaPmtClaim.TryClaim()) return;
    bool posted = false;
    if (m_nCommand.load() == observed) {
        const int32_t firstPid = LoadSharedLe16(&m_Service, offsetof(ServiceRecord, PrimaryPid));
        int32_t objectLength = 0;
        const bool built = BuildCaPmt(data + 3, length - 3, firstPid, secondPid, m_CaPmt,
                                      &objectLength, kCaPmtBufferSize);
        m_nCaPmtLen.store(objectLength);
        // Posted only over the very post tested above: a Stop or a newer
        // RequestPmt, even of the same value, is never displaced.
        posted = built &&
                 m_nCommand.compare_exchange_strong(observed, TaggedCommand(CiCommand::SendCaPmt));
    }
    // Let go before the wake, so the worker never waits on a thread it may
    // have preempted.
    m_CaPmtClaim.Release();
    if (posted) SetEvent(m_hWakeEvent);
}

// On the worker. The withdrawal count is read before the host is asked: a
// withdrawal that the call overtook either finds the id stored, or has
// changed the count, and then the worker stops the id itself.
void CiEngine::StartPmtRequest(const CiWorker& worker) {
    // The object of the last service goes; one built meanwhile for this
    // request (a host may deliver before it is asked) stays.
    m_CaPmtClaim.Claim();
    if (CommandOf(m_nCommand.load()) != CiCommand::SendCaPmt) m_nCaPmtLen.store(0);
    m_CaPmtClaim.Release();
    if (m_pHost == nullptr) return;
    // Only an id of this worker's own can still be stored here.
    StopPmtRequest(&worker);
    if (!MayGoOn(worker)) return;
    const uint32_t withdrawals = m_nWithdrawals.load();
    const uint32_t pid = LoadSharedLe16(&m_Service, offsetof(ServiceRecord, PmtPid));
    const uint32_t program = LoadSharedLe16(&m_Service, offsetof(ServiceRecord, ProgramNumber));
    // Stored whatever happened meanwhile, so that someone stops it: this
    // worker, a host withdrawal, the next worker or destruction.
    m_nPmtRequest.store(ZUVI_HOST_CALL(m_Device, m_pHost, StartSectionFilter, pid, program));
    if (m_nWithdrawals.load() != withdrawals) StopPmtRequest(&worker);
}

// On the worker (a stopped one leaves the id stored) or on a host thread
// (worker null). The id is taken before the host is called, so two threads
// never stop one id twice and a host that calls back in finds no request.
void CiEngine::StopPmtRequest(const CiWorker* worker) {
    if (worker != nullptr && !MayGoOn(*worker)) return;
    const int32_t request = m_nPmtRequest.exchange(-1);
    if (request >= 0 && m_pHost != nullptr) {
        ZUVI_HOST_CALL(m_Device, m_pHost, StopSectionFilter, request);
    }
}

// On host threads: the host no longer wants the running request.
void CiEngine::WithdrawPmtRequest() {
    m_nWithdrawals.fetch_add(1);
    StopPmtRequest(nullptr);
}
