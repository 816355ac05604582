// The CAM's MMI: opened, answered and closed from host threads, polled and
// forwarded by the CI worker. Every record is built zero-filled on the
// calling thread's stack and lives only for the host call.
#include <cstring>

#include "ci/mmi_records.h"
#include "ci/shared_bytes.h"
#include "plugin/corvanta_bda_ext.h"

namespace {

constexpr int32_t kServedSlot = 0;

}  // namespace

uint8_t CCorvantaBdaExt::OpenMmi(int32_t slot) {
    IBdaExtInterface* self = this;
    if (self->IsCiEnabled() == 0 || slot != kServedSlot) return 0;
    m_bMmiActive.store(1);
    if (!QORLIX_IOCTL_CI_INIT_MMI_Fun()) {
        OutputDebugStringW(ZUVI_W("Cannot init MMI!\n"));
        return 0;
    }
    // On the host's own thread: reported whatever the worker is doing.
    PostCiStatus(0, nullptr, 0, nullptr);
    PostCiStatus(1, nullptr, 0, nullptr);
    Post(PollState);
    return 1;
}

uint8_t CCorvantaBdaExt::CloseMmi(int32_t slot) {
    IBdaExtInterface* self = this;
    if (self->IsCiEnabled() == 0 || slot != kServedSlot) return 0;
    m_bMmiActive.store(0);
    QORLIX_IOCTL_CI_CLOSE_MMI_Fun();
    return 1;
}

uint8_t CCorvantaBdaExt::AnswerMmi(int32_t slot, int32_t choice, const WCHAR* text) {
    IBdaExtInterface* self = this;
    if (self->IsCiEnabled() == 0 || slot != kServedSlot) return 0;
    MmiObject answer;
    MmiAnswerRecord(choice, text, answer);
    QORLIX_IOCTL_CI_ANSWER_Fun(&answer);
    return 1;
}

bool CCorvantaBdaExt::MayNotifyHost(const CiWorkerSeat* seat) const {
    return m_pHost != nullptr && !StopSeen(seat);
}

// A failed read counts as no module: whatever the driver left in the record
// is not acted on.
static void ReadCiState(CCorvantaAPI& device, CiState& state) {
    if (!device.QORLIX_IOCTL_CI_GET_STATE_Fun(&state)) std::memset(&state, 0, sizeof state);
}

// On the worker. A stop may come during any device command or host call:
// it is looked at after each, and nothing follows once it is seen.
void CCorvantaBdaExt::PollMmi(CiState& state, const CiWorkerSeat& seat) {
    ReadCiState(*this, state);
    if (StopSeen(&seat)) return;
    if (state.CamStatus == 0) {
        PostCiStatus(0, nullptr, 0, &seat);
    } else {
        ForwardMmi(seat);
    }
}

void CCorvantaBdaExt::PostCiStatus(int32_t slot, const char* text, size_t textField,
                                   const CiWorkerSeat* seat) {
    CiState state;
    ReadCiState(*this, state);
    if (!MayNotifyHost(seat)) return;
    ServiceCookie cookie;
    LoadSharedBytes(&cookie, &m_Cookie, sizeof cookie);
    CiStatusMsg message;
    MmiStatusRecord(slot, state.CamStatus != 0, text, textField, cookie, message);
    if (MayNotifyHost(seat)) m_pHost->OnCiStatus(&message);
}

void CCorvantaBdaExt::ForwardMmi(const CiWorkerSeat& seat) {
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    // Nothing is known after a failed read, so nothing is forwarded; the
    // next poll asks again.
    if (!QORLIX_IOCTL_CI_GET_MMI_Fun(&object)) return;
    if (StopSeen(&seat)) return;
    PostCiStatus(0, object.Title, sizeof object.Title, &seat);
    if (StopSeen(&seat)) return;
    ServiceCookie cookie;
    LoadSharedBytes(&cookie, &m_Cookie, sizeof cookie);
    MmiMenuMsg menu;
    if (!MmiMenuRecord(object, cookie, menu) || !MayNotifyHost(&seat)) return;
    m_pHost->OnMmiMenu(&menu);
    if (object.Type != kMmiTypeEnquiry) return;
    MmiEnquiryMsg enquiry;
    MmiEnquiryRecord(object, cookie, enquiry);
    if (MayNotifyHost(&seat)) m_pHost->OnMmiEnquiry(&enquiry);
}
