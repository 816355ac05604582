// The tuned service, its section request and the intake of its PMT.
#include <cstring>

#include "ci/ci_engine.h"

namespace {

uint16_t RecordLe16(const ServiceRecord& record, size_t offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

bool IsPublished(int32_t owner) {
    return owner != kCaPmtFree && owner != kCaPmtBuilding && owner != kCaPmtSending;
}

}  // namespace

void CiEngine::ResetService() {
    WithdrawPmtRequest();
    if (Destroyed()) return;
    SlimLockHold hold(m_ServiceLock);
    std::memset(&m_Service, 0, sizeof m_Service);
    m_nProgramNumber.store(0, std::memory_order_relaxed);
}

void CiEngine::SetService(const ServiceRecord* record, int32_t apply) {
    WithdrawPmtRequest();
    // Destroyed from inside the withdrawal: nothing of the call goes on.
    if (apply == 0 || record == nullptr || Destroyed()) return;
    uint16_t program = 0;
    {
        SlimLockHold hold(m_ServiceLock);
        std::memcpy(&m_Service, record, sizeof m_Service);
        std::memcpy(&m_Cookie, &m_Service.Cookie, sizeof m_Cookie);
        program = m_Service.ProgramNumber;
        m_nProgramNumber.store(program, std::memory_order_relaxed);
    }
    if (program != 0) Post(CiCommand::RequestPmt);
}

// Rule 7: the fields of one service, never a mix of two.
CiServiceView CiEngine::ServiceSnapshot() {
    CiServiceView view;
    SlimLockHold hold(m_ServiceLock);
    view.ProgramNumber = m_Service.ProgramNumber;
    view.PmtPid = m_Service.PmtPid;
    view.PrimaryPid = m_Service.PrimaryPid;
    const int8_t selected = m_Service.SelectedTrack;
    view.SecondPid = selected < 0 ? 0 : RecordLe16(m_Service, ServiceTrackPidOffset(selected));
    view.Cookie = m_Cookie;
    return view;
}

void CiEngine::OnSection(const uint8_t* data, int32_t length) {
    if (data == nullptr || length < 8) return;
    // The mailbox is read before the service: a service set after this read
    // posts over it, so the post below fails rather than send this section
    // for a service that is no longer wanted.
    const int32_t observed = m_nCommand.load(std::memory_order_acquire);
    const uint32_t program = (static_cast<uint32_t>(data[3]) << 8) | data[4];
    // Most sections a host delivers are of other programs: they cost no lock.
    if (program != m_nProgramNumber.load(std::memory_order_relaxed)) return;
    const CiServiceView service = ServiceSnapshot();
    if (program != service.ProgramNumber) return;
    if (CommandOf(observed) == CiCommand::SendCaPmt) return;
    // A section being built or sent meanwhile has the buffer: this one is dropped.
    if (!ClaimCaPmt(observed)) return;
    int32_t objectLength = 0;
    const bool built = BuildCaPmt(data + 3, length - 3, service.PrimaryPid, service.SecondPid,
                                  m_CaPmt, &objectLength, kCaPmtBufferSize);
    PublishCaPmt(observed, built ? objectLength : 0);
}

// The buffer is free, or holds an object whose post was replaced unserved
// and so will never be sent.
bool CiEngine::ClaimCaPmt(int32_t observed) {
    int32_t owner = m_nCaPmtOwner.load(std::memory_order_acquire);
    const bool stale = IsPublished(owner) && owner != observed;
    if (owner != kCaPmtFree && !stale) return false;
    return m_nCaPmtOwner.compare_exchange_strong(owner, kCaPmtBuilding, std::memory_order_acquire,
                                                 std::memory_order_relaxed);
}

// The buffer goes to the post before the post is made, so the worker that
// takes the post finds it published. Posted only over the very post tested
// before the build: a Stop or a newer post, even of the same value, is never
// displaced.
void CiEngine::PublishCaPmt(int32_t observed, int32_t length) {
    m_nCaPmtLen = length;
    if (length <= 0) {  // an empty CA PMT is never sent
        m_nCaPmtOwner.store(kCaPmtFree, std::memory_order_release);
        return;
    }
    const int32_t post = TaggedCommand(CiCommand::SendCaPmt);
    m_nCaPmtOwner.store(post, std::memory_order_release);
    int32_t expected = observed;
    if (m_nCommand.compare_exchange_strong(expected, post, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
        SetEvent(m_hWakeEvent.Get());
        return;
    }
    // Unposted: free again, unless a newer section already took it as stale.
    int32_t published = post;
    m_nCaPmtOwner.compare_exchange_strong(published, kCaPmtFree, std::memory_order_release,
                                          std::memory_order_relaxed);
}

// On the worker, for the post it took. The bytes stay the card's until the
// command returns: nobody can claim a buffer that is being sent.
void CiEngine::SendBuiltCaPmt(int32_t post, const CiWorker& worker) {
    int32_t published = post;
    if (MayGoOn(worker) &&
        m_nCaPmtOwner.compare_exchange_strong(published, kCaPmtSending, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        m_Device.QORLIX_IOCTL_CI_SEND_PMT_Fun(m_CaPmt, static_cast<uint32_t>(m_nCaPmtLen));
        m_nCaPmtOwner.store(kCaPmtFree, std::memory_order_release);
    }
    StopPmtRequest(&worker);
}

// On the worker. The withdrawal count is read before the host is asked: a
// withdrawal that the call overtook either finds the id stored, or has
// changed the count, and then the worker stops the id itself.
void CiEngine::StartPmtRequest(const CiWorker& worker) {
    if (m_pHost == nullptr) return;
    // Only an id of this worker's own can still be stored here.
    StopPmtRequest(&worker);
    if (!MayGoOn(worker)) return;
    const uint32_t withdrawals = m_nWithdrawals.load(std::memory_order_seq_cst);
    const CiServiceView service = ServiceSnapshot();
    // Stored whatever happened meanwhile, so that someone stops it: this
    // worker, a host withdrawal, the next worker or destruction. The store
    // and the load after it are sequentially consistent, as the host's
    // count and exchange are: either the host finds the id, or the worker
    // finds the count changed.
    m_nPmtRequest.store(m_pHost->StartSectionFilter(service.PmtPid, service.ProgramNumber),
                        std::memory_order_seq_cst);
    if (m_nWithdrawals.load(std::memory_order_seq_cst) != withdrawals) StopPmtRequest(&worker);
}

// On the worker (a stopped one leaves the id stored) or on a host thread
// (worker null). The id is taken before the host is called, so two threads
// never stop one id twice and a host that calls back in finds no request.
void CiEngine::StopPmtRequest(const CiWorker* worker) {
    if (worker != nullptr && !MayGoOn(*worker)) return;
    const int32_t request = m_nPmtRequest.exchange(-1, std::memory_order_seq_cst);
    if (request >= 0 && m_pHost != nullptr) m_pHost->StopSectionFilter(request);
}

// On host threads: the host no longer wants the running request.
void CiEngine::WithdrawPmtRequest() {
    m_nWithdrawals.fetch_add(1, std::memory_order_seq_cst);
    StopPmtRequest(nullptr);
}
