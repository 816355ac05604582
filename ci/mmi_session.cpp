// The CAM's MMI: opened, answered and closed from host threads, polled and
// forwarded by the CI worker. Every record is built zero-filled on the
// calling thread's stack and lives only for the host call.
#include <cstring>

#include "ci/ci_engine.h"
#include "ci/mmi_records.h"
#include "ci/shared_bytes.h"

namespace {

constexpr int32_t kServedSlot = 0;

// A failed read counts as no module: whatever the driver left in the record
// is not acted on.
void ReadCiState(CCorvantaAPI& device, CiState& state) {
    if (!device.QORLIX_IOCTL_CI_GET_STATE_Fun(&state)) std::memset(&state, 0, sizeof state);
}

}  // namespace

uint8_t CiEngine::OpenMmi(int32_t slot) {
    if (IsCiEnabled() == 0 || slot != kServedSlot) return 0;
    m_bMmiActive.store(1);
    if (!m_Device.QORLIX_IOCTL_CI_INIT_MMI_Fun()) {
        OutputDebugStringW(ZUVI_W("Cannot init MMI!\n"));
        return 0;
    }
    // On the host's own thread: reported whatever the worker is doing.
    PostCiStatus(0, nullptr, 0, nullptr);
    PostCiStatus(1, nullptr, 0, nullptr);
    Post(CiCommand::PollState);
    return 1;
}

uint8_t CiEngine::CloseMmi(int32_t slot) {
    if (IsCiEnabled() == 0 || slot != kServedSlot) return 0;
    m_bMmiActive.store(0);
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

// Host threads pass no worker and are never stopped.
bool CiEngine::MayNotifyHost(const CiWorker* worker) const {
    return m_pHost != nullptr && (worker == nullptr || MayGoOn(*worker));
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
    CiState state;
    // Zeroed: the record goes to the driver as the command's output buffer.
    std::memset(&state, 0, sizeof state);
    ReadCiState(m_Device, state);
    if (!MayNotifyHost(worker)) return;
    ServiceCookie cookie;
    LoadSharedBytes(&cookie, &m_Cookie, sizeof cookie);
    CiStatusMsg message;
    MmiStatusRecord(slot, state.CamStatus != 0, text, textField, cookie, message);
    if (MayNotifyHost(worker)) ZUVI_HOST_CALL(m_Device, m_pHost, OnCiStatus, &message);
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
    ServiceCookie cookie;
    LoadSharedBytes(&cookie, &m_Cookie, sizeof cookie);
    MmiMenuMsg menu;
    if (!MmiMenuRecord(object, cookie, menu) || !MayNotifyHost(&worker)) return;
    ZUVI_HOST_CALL(m_Device, m_pHost, OnMmiMenu, &menu);
    if (object.Type != kMmiTypeEnquiry) return;
    MmiEnquiryMsg enquiry;
    MmiEnquiryRecord(object, cookie, enquiry);
    if (MayNotifyHost(&worker)) ZUVI_HOST_CALL(m_Device, m_pHost, OnMmiEnquiry, &enquiry);
}
