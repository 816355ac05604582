// The CAM's MMI: opened, answered and closed from host threads, polled and
// forwarded by the CI worker. Every record is built zero-filled on the
// calling thread's stack and lives only for the host call.
#include <cstring>

#include "ci/ci_engine.h"
#include "ci/mmi_records.h"

namespace {

constexpr int32_t kServedSlot = 0;

// A failed read counts as no module: whatever the driver left in the record
// is not acted on.
void ReadCiState(ICiDevice& device, CiState& state) {
    if (!device.QORLIX_IOCTL_CI_GET_STATE_Fun(&state)) std::memset(&state, 0, sizeof state);
}

}  // namespace

uint8_t CiEngine::OpenMmi(int32_t slot) {
    if (IsCiEnabled() == 0 || slot != kServedSlot) return 0;
    m_bMmiActive.store(1, std::memory_order_relaxed);
    if (!m_Device.QORLIX_IOCTL_CI_INIT_MMI_Fun()) {
        OutputDebugStringW(ZUVI_W("Cannot init MMI!\n"));
        return 0;
    }
    // On the host's own thread: reported whatever the worker is doing. A
    // host that destroys the instance in the first report gets no more.
    PostCiStatus(0, nullptr, 0, nullptr);
    PostCiStatus(1, nullptr, 0, nullptr);
    if (!Destroyed()) PostPollState();
    return 1;
}

// A channel change posted and not yet taken is never displaced by the
// poll: the selection would get no CA PMT until the next one. The worker's
// next timed poll, which the open session now runs, reads the state
// instead. Any other post made meanwhile is as new as this one and wakes the
// worker too.
void CiEngine::PostPollState() {
    int32_t observed = m_nCommand.load(std::memory_order_acquire);
    const CiCommand pending = CommandOf(observed);
    if ((pending == CiCommand::RequestPmt || pending == CiCommand::SendCaPmt) &&
        observed != m_nServed.load(std::memory_order_acquire)) {
        return;
    }
    if (m_nCommand.compare_exchange_strong(observed, TaggedCommand(CiCommand::PollState),
                                           std::memory_order_acq_rel, std::memory_order_relaxed)) {
        SetEvent(m_hWakeEvent.Get());
    }
}

uint8_t CiEngine::CloseMmi(int32_t slot) {
    if (IsCiEnabled() == 0 || slot != kServedSlot) return 0;
    m_bMmiActive.store(0, std::memory_order_relaxed);
    m_Device.QORLIX_IOCTL_CI_CLOSE_MMI_Fun();
    return 1;
}

uint8_t CiEngine::AnswerMmi(int32_t slot, int32_t choice, const WCHAR* text) {
    if (IsCiEnabled() == 0 || slot != kServedSlot) return 0;
    MmiObject answer;
    MmiAnswerRecord(choice, text, answer);
    m_Device.QORLIX_IOCTL_CI_ANSWER_Fun(&answer);
    return 1;
}

bool CiEngine::MayNotifyHost(const CiWorker* worker) const {
    return m_pHost != nullptr && MayAct(worker);
}

// On the worker. A stop may come during any device command or host call:
// it is looked at after each, and nothing follows once it is seen.
void CiEngine::PollMmi(CiState& state, const CiWorker& worker) {
    ReadCiState(m_Device, state);
    if (!MayGoOn(worker)) return;
    if (state.CamStatus == 0) {
        PostCiStatus(0, nullptr, 0, &worker);
    } else {
        ForwardMmi(worker);
    }
}

void CiEngine::PostCiStatus(int32_t slot, const char* text, size_t textField,
                            const CiWorker* worker) {
    if (!MayAct(worker)) return;
    CiState state;
    // Zeroed: the record goes to the driver as the command's output buffer.
    std::memset(&state, 0, sizeof state);
    ReadCiState(m_Device, state);
    if (!MayNotifyHost(worker)) return;
    CiStatusMsg message;
    MmiStatusRecord(slot, state.CamStatus != 0, text, textField, ServiceSnapshot().Cookie, message);
    if (MayNotifyHost(worker)) m_pHost->OnCiStatus(&message);
}

void CiEngine::ForwardMmi(const CiWorker& worker) {
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    // Nothing is known after a failed read, so nothing is forwarded; the
    // next poll asks again.
    if (!m_Device.QORLIX_IOCTL_CI_GET_MMI_Fun(&object)) return;
    if (!MayGoOn(worker)) return;
    PostCiStatus(0, object.Title, sizeof object.Title, &worker);
    if (!MayGoOn(worker)) return;
    // One snapshot for the whole forward: its records name one service.
    const ServiceCookie cookie = ServiceSnapshot().Cookie;
    MmiMenuMsg menu;
    if (!MmiMenuRecord(object, cookie, menu) || !MayNotifyHost(&worker)) return;
    m_pHost->OnMmiMenu(&menu);
    if (object.Type != kMmiTypeEnquiry) return;
    MmiEnquiryMsg enquiry;
    MmiEnquiryRecord(object, cookie, enquiry);
    if (MayNotifyHost(&worker)) m_pHost->OnMmiEnquiry(&enquiry);
}
