// The CAM's MMI: opened, answered and closed from host threads, polled and
// forwarded by the CI worker. Every record is built zero-filled on the
// calling thread's stack and lives only for the host call.
#include <cstring>

#include "ci/shared_bytes.h"
#include "plugin/corvanta_bda_ext.h"

namespace {

const char kNoModuleText[] = "Wait data or no inserted CAM";
const char kMenuClosedText[] = "Menu closed!";
constexpr int32_t kServedSlot = 0;
constexpr int32_t kStatusModulePresent = 2;
constexpr int32_t kEnquiryAnswer = -1;
constexpr int kAnswerBytes = sizeof(MmiObject::AnswerText);

size_t BoundedLength(const char* text, size_t field) {
    const void* end = std::memchr(text, '\0', field);
    return end == nullptr ? field : static_cast<size_t>(static_cast<const char*>(end) - text);
}

// A device text (ending at its NUL or at the end of its field) into a host
// field of 256 UTF-16 units, always NUL-terminated: a text that needs all
// 256 units is cut to 255, never inside a surrogate pair.
void ToHostText(const char* text, size_t field, WCHAR (&host)[kHostTextChars]) {
    const int bytes = static_cast<int>(BoundedLength(text, field));
    if (bytes < kHostTextChars) {
        // Never more UTF-16 units than bytes: it fits the field with its NUL.
        const int units =
            bytes == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, text, bytes, host, kHostTextChars - 1);
        host[units > 0 ? units : 0] = 0;
        return;
    }
    WCHAR wide[kHostTextChars + 1];
    int units =
        bytes == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, text, bytes, wide, kHostTextChars + 1);
    if (units < 0) units = 0;
    if (units > kHostTextChars - 1) {
        units = kHostTextChars - 1;
        if (wide[units - 1] >= 0xD800 && wide[units - 1] <= 0xDBFF) --units;
    }
    std::memcpy(host, wide, sizeof(WCHAR) * static_cast<size_t>(units));
    host[units] = 0;
}

size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// The host's answer in the ANSI code page, cut to the longest run of whole
// characters that fits AnswerText with its NUL (a module takes at most 255).
void ToDeviceAnswer(const WCHAR* text, char (&answer)[kAnswerBytes]) {
    std::memset(answer, 0, sizeof answer);
    if (text == nullptr) return;
    const size_t length = WideLength(text);
    int chars = static_cast<int>(length < kAnswerBytes - 1 ? length : kAnswerBytes - 1);
    while (chars > 0) {
        if (text[chars - 1] >= 0xD800 && text[chars - 1] <= 0xDBFF) {
            --chars;  // never half a surrogate pair
            continue;
        }
        const int written =
            WideCharToMultiByte(CP_ACP, 0, text, chars, answer, kAnswerBytes - 1, nullptr, nullptr);
        if (written > 0) {
            std::memset(answer + written, 0, sizeof answer - static_cast<size_t>(written));
            return;
        }
        --chars;
    }
    std::memset(answer, 0, sizeof answer);
}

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
    std::memset(&answer, 0, sizeof answer);
    if (choice == kEnquiryAnswer) {
        ToDeviceAnswer(text, answer.AnswerText);
        answer.AnswerLength = static_cast<uint32_t>(BoundedLength(answer.AnswerText, kAnswerBytes));
        answer.Type = kMmiAnswerEnquiry;
    } else {
        answer.Choice = static_cast<uint32_t>(choice);
        answer.Type = kMmiAnswerMenu;
    }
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
    const int32_t status = slot == kServedSlot && state.CamStatus != 0 ? kStatusModulePresent : 0;
    if (text == nullptr || status != kStatusModulePresent) {
        text = kNoModuleText;
        textField = sizeof kNoModuleText;
    }
    CiStatusMsg message;
    std::memset(&message, 0, sizeof message);
    message.Size = sizeof message;
    LoadSharedBytes(&message.Cookie, &m_Cookie, sizeof message.Cookie);
    message.Slot = slot;
    message.Status = status;
    ToHostText(text, textField, message.Text);
    if (MayNotifyHost(seat)) m_pHost->OnCiStatus(&message);
}

// The device's item count as the host's: a hostile count gives 0 to 9.
static int32_t HostItemCount(int32_t deviceCount) {
    if (deviceCount < 0) return 0;
    return deviceCount > kMmiDeviceItems ? kMmiDeviceItems : deviceCount;
}

void CCorvantaBdaExt::ForwardMmi(const CiWorkerSeat& seat) {
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    // Nothing is known after a failed read, so nothing is forwarded; the
    // next poll asks again.
    if (!QORLIX_IOCTL_CI_GET_MMI_Fun(&object)) return;
    if (StopSeen(&seat)) return;
    PostCiStatus(0, object.Title, sizeof object.Title, &seat);
    if (object.Type > kMmiTypeEnquiry || StopSeen(&seat)) return;

    MmiMenuMsg menu;
    std::memset(&menu, 0, sizeof menu);
    menu.Size = sizeof menu;
    LoadSharedBytes(&menu.Cookie, &m_Cookie, sizeof menu.Cookie);
    menu.IsMenu = 1;
    if (object.Type == kMmiTypeClosed) {
        ToHostText(kMenuClosedText, sizeof kMenuClosedText, menu.Title);
    } else {
        ToHostText(object.Title, sizeof object.Title, menu.Title);
        ToHostText(object.Subtitle, sizeof object.Subtitle, menu.Subtitle);
        ToHostText(object.BottomText, sizeof object.BottomText, menu.BottomText);
    }
    if (object.Type == kMmiTypeMenu || object.Type == kMmiTypeList) {
        const int32_t count = HostItemCount(object.ItemCount);
        for (int32_t i = 0; i < count; ++i) {
            ToHostText(object.Items[i], sizeof object.Items[i], menu.Items[i]);
        }
        menu.Count = count;
        menu.IsMenu = object.Type == kMmiTypeMenu ? 1 : 0;
    } else if (object.Type == kMmiTypeEnquiry) {
        ToHostText(object.Prompt, sizeof object.Prompt, menu.Items[0]);
        menu.Count = 1;
        menu.IsMenu = 0;
    }
    if (!MayNotifyHost(&seat)) return;
    m_pHost->OnMmiMenu(&menu);
    if (object.Type != kMmiTypeEnquiry) return;

    MmiEnquiryMsg enquiry;
    std::memset(&enquiry, 0, sizeof enquiry);
    enquiry.Size = sizeof enquiry;
    LoadSharedBytes(&enquiry.Cookie, &m_Cookie, sizeof enquiry.Cookie);
    enquiry.Slot = kServedSlot;
    enquiry.AnswerLength = static_cast<int32_t>(object.AnswerLength);
    enquiry.Blind = object.BlindAnswer != 0 ? 1 : 0;
    if (MayNotifyHost(&seat)) m_pHost->OnMmiEnquiry(&enquiry);
}
