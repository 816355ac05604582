#include "tools/bdaext-host/host/sim_host.h"

#include <cstdio>

#include "sim/text.h"
#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/output/number_format.h"

namespace zuvi::host {

namespace {}  // namespace

SimHost::SimHost(Timeline& timeline, DWORD host_thread)
    : timeline_(timeline), host_thread_(host_thread) {}

std::string SimHost::ThreadName() const {
    return GetCurrentThreadId() == host_thread_ ? "host" : "worker";
}

void SimHost::Violation(const std::string& what) {
    Event e{"violation", "plug-in", what, {}, {}};
    e.fields.Str("message", what).Str("thread", ThreadName());
    timeline_.Emit(e);
    ++violations_;
}

int SimHost::violations() const {
    testkit::TkLockGuard held(mutex_);
    return violations_;
}

void SimHost::Reserved0() {
    testkit::TkLockGuard held(mutex_);
    Violation("called IBdaExtHost entry 0, which no plug-in calls");
}

int32_t SimHost::StartSectionFilter(uint32_t pid, uint32_t programNumber) {
    testkit::TkLockGuard held(mutex_);
    const SectionRequest request{pid, programNumber, next_id_++};
    request_ = request;
    Event e{"start_section_filter",
            "plug-in",
            "StartSectionFilter(PID " + Hex16(pid) + ", program " + std::to_string(programNumber) +
                ") -> request " + std::to_string(request.id) + "  [" + ThreadName() + "]",
            {},
            {}};
    e.fields.Int("pid", pid)
        .Int("program", programNumber)
        .Int("request", request.id)
        .Str("thread", ThreadName());
    timeline_.Emit(e);
    changed_.notifyAll();
    return request.id;
}

int32_t SimHost::StopSectionFilter(int32_t requestId) {
    testkit::TkLockGuard held(mutex_);
    Event e{"stop_section_filter",
            "plug-in",
            "StopSectionFilter(request " + std::to_string(requestId) + ")  [" + ThreadName() + "]",
            {},
            {}};
    e.fields.Int("request", requestId).Str("thread", ThreadName());
    timeline_.Emit(e);
    stopped_.emplace(requestId, std::chrono::steady_clock::now());
    changed_.notifyAll();
    return 0;
}

bool SimHost::WaitForRequest(DWORD timeout_ms, int32_t after_id, SectionRequest& out) {
    testkit::TkLockGuard held(mutex_);
    if (!WaitOrInterrupt(changed_, held, timeout_ms,
                         [&] { return request_.has_value() && request_->id > after_id; })) {
        return false;
    }
    out = *request_;
    return true;
}

bool SimHost::WaitForStop(int32_t id, DWORD timeout_ms) {
    testkit::TkLockGuard held(mutex_);
    return WaitOrInterrupt(changed_, held, timeout_ms, [&] { return stopped_.count(id) != 0; });
}

std::chrono::steady_clock::time_point SimHost::StopTime(int32_t id) const {
    testkit::TkLockGuard held(mutex_);
    const auto it = stopped_.find(id);
    return it == stopped_.end() ? std::chrono::steady_clock::time_point{} : it->second;
}

void SimHost::ShowMmi(bool open) {
    testkit::TkLockGuard held(mutex_);
    mmi_shown_ = open;
    pending_.reset();
    shown_.reset();
    latest_.reset();
    status_[0].reset();
    status_[1].reset();
}

void SimHost::NoteScreenRead(uint64_t sequence) {
    testkit::TkLockGuard held(mutex_);
    screen_read_ = sequence;
}

void SimHost::NoteStateRead(uint64_t sequence) {
    testkit::TkLockGuard held(mutex_);
    state_read_ = sequence;
}

void SimHost::PublishLocked(const MmiScreen& screen, uint64_t read) {
    if (!mmi_shown_) return;
    if (!shown_ || !(*shown_ == screen)) {
        Event e{"mmi_screen",
                "screen",
                std::string("MMI ") + KindName(screen.kind) + "  [" + ThreadName() + "]",
                RenderScreen(screen),
                {}};
        AddScreenFields(screen, e.fields);
        timeline_.Emit(e);
        shown_ = screen;
    }
    latest_ = screen;
    latest_read_ = read;
    changed_.notifyAll();
}

void SimHost::FinishPendingLocked() {
    if (!pending_) return;
    const MmiScreen screen = *pending_;
    pending_.reset();
    PublishLocked(screen, pending_read_);
}

int32_t SimHost::OnMmiMenu(const MmiMenuMsg* menu) {
    testkit::TkLockGuard held(mutex_);
    if (menu == nullptr) {
        Violation("OnMmiMenu with a null record");
        return 0;
    }
    FinishPendingLocked();
    const MmiScreen screen = ScreenFromMenu(*menu);
    if (screen.kind == MmiScreen::Kind::Menu) {
        PublishLocked(screen, screen_read_);
    } else {
        pending_ = screen;
        pending_read_ = screen_read_;
    }
    return 0;
}

int32_t SimHost::OnMmiEnquiry(const MmiEnquiryMsg* enquiry) {
    testkit::TkLockGuard held(mutex_);
    if (enquiry == nullptr) {
        Violation("OnMmiEnquiry with a null record");
        return 0;
    }
    if (!pending_) {
        if (mmi_shown_) Violation("OnMmiEnquiry without the enquiry's text before it");
        return 0;
    }
    const MmiScreen screen = EnquiryScreen(*pending_, *enquiry);
    pending_.reset();
    PublishLocked(screen, pending_read_);
    return 0;
}

int32_t SimHost::OnCiStatus(const CiStatusMsg* status) {
    testkit::TkLockGuard held(mutex_);
    if (status == nullptr) {
        Violation("OnCiStatus with a null record");
        return 0;
    }
    // A poll begins with the status: the previous poll's screen is complete.
    FinishPendingLocked();
    if (!mmi_shown_) return 0;
    const std::string text = testkit::utf16ToUtf8(status->Text, kHostTextChars);
    const std::string key = std::to_string(status->Status) + "|" + text;
    const size_t slot = status->Slot == 1 ? 1 : 0;
    if (status->Slot == 0 || status->Slot == 1) {
        if (!status_[slot] || *status_[slot] != key) {
            const char* meaning = status->Status == 2 ? "module present" : "no module";
            Event e{"ci_status",
                    "plug-in",
                    "CI status slot " + std::to_string(status->Slot) + ": " +
                        std::to_string(status->Status) + " (" + meaning + ") \"" + text + "\"  [" +
                        ThreadName() + "]",
                    {},
                    {}};
            e.fields.Int("slot", status->Slot)
                .Int("status", status->Status)
                .Str("text", text)
                .Str("cookie", CookieText(status->Cookie))
                .Str("thread", ThreadName());
            timeline_.Emit(e);
            status_[slot] = key;
        }
    } else {
        Violation("OnCiStatus for slot " + std::to_string(status->Slot));
    }
    if (status->Slot == 0 && status->Status == 0 && GetCurrentThreadId() != host_thread_) {
        no_module_read_ = state_read_;
        changed_.notifyAll();
    }
    return 0;
}

bool SimHost::WaitForMmi(uint64_t after, DWORD timeout_ms, MmiSighting& out) {
    testkit::TkLockGuard held(mutex_);
    const bool seen = WaitOrInterrupt(changed_, held, timeout_ms, [&] {
        return (latest_ && latest_read_ > after) || no_module_read_ > after;
    });
    if (!seen) return false;
    out.no_module = !(latest_ && latest_read_ > after);
    if (!out.no_module) {
        out.screen = *latest_;
        out.read = latest_read_;
    } else {
        out.read = no_module_read_;
    }
    return true;
}

}  // namespace zuvi::host
