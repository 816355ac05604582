#include "sim/cam_model.h"

#include <cstring>
#include <utility>

#include "sim/text.h"

namespace testkit {

const char* const kCamClosed = "closed";

namespace {

// Copies text into a fixed field, cut so that its NUL still fits.
void putText(char* field, size_t size, const std::string& text) {
    const size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

// AnswerText up to its NUL, never past its field.
std::string answerText(const MmiObject& answer) {
    size_t n = 0;
    while (n < sizeof answer.AnswerText && answer.AnswerText[n] != 0) ++n;
    return std::string(answer.AnswerText, n);
}

CamScreen menu(std::string name, std::string title, std::string subtitle, std::string bottom,
               std::vector<std::string> items, std::vector<std::string> targets, std::string back) {
    CamScreen screen;
    screen.name = std::move(name);
    screen.type = kMmiTypeMenu;
    screen.title = utf8ToWindows1252(title);
    screen.subtitle = utf8ToWindows1252(subtitle);
    screen.bottomText = utf8ToWindows1252(bottom);
    for (const std::string& item : items) screen.items.push_back(utf8ToWindows1252(item));
    screen.targets = std::move(targets);
    screen.back = std::move(back);
    return screen;
}

CamScreen list(std::string name, std::string title, std::string subtitle, std::string bottom,
               std::vector<std::string> items, std::string back) {
    CamScreen screen = menu(std::move(name), std::move(title), std::move(subtitle),
                            std::move(bottom), std::move(items), {}, std::move(back));
    screen.type = kMmiTypeList;
    return screen;
}

CamScreen pinEnquiry() {
    CamScreen screen;
    screen.name = "pin";
    screen.type = kMmiTypeEnquiry;
    screen.title = utf8ToWindows1252("Code PIN");
    screen.subtitle = utf8ToWindows1252("Contrôle d'accès");
    screen.bottomText = utf8ToWindows1252("0 = back");
    screen.prompt = utf8ToWindows1252("Enter your 4-digit PIN");
    screen.blind = true;
    screen.answerLength = 4;
    screen.expectedAnswer = "1234";
    screen.onAccept = "pin_accepted";
    screen.onReject = "pin_rejected";
    screen.back = "main";
    return screen;
}

}  // namespace

CamModel::CamModel() : CamModel(defaultScript()) {}

CamModel::CamModel(CamScript script) : script_(std::move(script)) {}

CamScript CamModel::defaultScript() {
    CamScript script;
    script.start = "main";
    script.screens = {
        menu("main", "Main menu", "Smart card inserted — carte présente",
             "Select an item, 0 = exit",
             {"Subscription status", "Parental control", "Change PIN", "Über dieses Modul"},
             {"subscriptions", "parental", "pin", "about"}, kCamClosed),
        list("subscriptions", "Subscription status", "Entitlements on the card",
             "Renewal: 9,99 € a month",
             {"Sport Extra: valid until 31.12.2025", "Cinéma Premium: valid until 30.06.2025",
              "Kids: expired"},
             "main"),
        menu("parental", "Parental control", "Current rating: 16", "0 = back",
             {"Change rating", "Lock adult channels"}, {"pin", "pin"}, "main"),
        pinEnquiry(),
        list("pin_accepted", "PIN accepted", "", "", {"The setting has been changed."}, "main"),
        list("pin_rejected", "Wrong PIN", "", "", {"Please try again."}, "pin"),
        list("about", "Über dieses Modul", "Firmware 2.4.1", "", {"Série 0042-7781", "Menü: 4"},
             "main"),
    };
    return script;
}

void CamModel::setScript(CamScript script) {
    TkLockGuard guard(mutex_);
    script_ = std::move(script);
    current_ = kCamClosed;
}

CamScript CamModel::script() const {
    TkLockGuard guard(mutex_);
    return script_;
}

std::optional<CamScreen> CamModel::screen(const std::string& name) const {
    TkLockGuard guard(mutex_);
    if (const CamScreen* found = screenLocked(name)) return *found;
    return std::nullopt;
}

void CamModel::insert(uint32_t camStatus) {
    TkLockGuard guard(mutex_);
    camStatus_ = camStatus;
}

void CamModel::remove() {
    TkLockGuard guard(mutex_);
    camStatus_ = 0;
    current_ = kCamClosed;
}

bool CamModel::present() const {
    TkLockGuard guard(mutex_);
    return camStatus_ != 0;
}

uint32_t CamModel::camStatus() const {
    TkLockGuard guard(mutex_);
    return camStatus_;
}

void CamModel::initMmi() {
    TkLockGuard guard(mutex_);
    ++inits_;
    if (camStatus_ != 0) current_ = script_.start;
}

void CamModel::closeMmi() {
    TkLockGuard guard(mutex_);
    ++closes_;
    current_ = kCamClosed;
}

void CamModel::answer(const MmiObject& answer) {
    TkLockGuard guard(mutex_);
    CamAnswer entry;
    entry.type = answer.Type;
    entry.choice = static_cast<int32_t>(answer.Choice);
    entry.text = answerText(answer);
    entry.answerLength = answer.AnswerLength;
    entry.from = current_;
    const CamScreen* screen = camStatus_ != 0 ? screenLocked(current_) : nullptr;
    entry.to = screen != nullptr ? nextScreen(*screen, answer, entry.accepted) : current_;
    current_ = entry.to;
    answers_.push_back(std::move(entry));
}

std::string CamModel::nextScreen(const CamScreen& screen, const MmiObject& answer,
                                 bool& accepted) const {
    accepted = true;
    const auto choice = static_cast<int32_t>(answer.Choice);
    if (answer.Type == kMmiAnswerMenu) {
        if (choice == 0 || screen.type == kMmiTypeList) return screen.back;
        const auto item = static_cast<size_t>(choice) - 1;
        if (screen.type == kMmiTypeMenu && choice > 0 && item < screen.items.size()) {
            const bool opens = item < screen.targets.size() && !screen.targets[item].empty();
            return opens ? screen.targets[item] : screen.name;
        }
    } else if (answer.Type == kMmiAnswerEnquiry && screen.type == kMmiTypeEnquiry) {
        const std::string text = answerText(answer);
        const bool right = screen.expectedAnswer.empty() || text == screen.expectedAnswer;
        return right ? screen.onAccept : screen.onReject;
    }
    accepted = false;
    return screen.name;
}

MmiObject CamModel::currentObject() const {
    TkLockGuard guard(mutex_);
    const CamScreen* screen = camStatus_ != 0 ? screenLocked(current_) : nullptr;
    if (screen == nullptr) {
        MmiObject closed;
        std::memset(&closed, 0, sizeof closed);
        closed.Type = kMmiTypeClosed;
        return closed;
    }
    return render(*screen);
}

MmiObject CamModel::render(const CamScreen& screen) {
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    putText(object.Title, sizeof object.Title, screen.title);
    putText(object.Subtitle, sizeof object.Subtitle, screen.subtitle);
    putText(object.BottomText, sizeof object.BottomText, screen.bottomText);
    for (size_t i = 0; i < screen.items.size() && i < kMmiDeviceItems; ++i) {
        putText(object.Items[i], kMmiDeviceItemText, screen.items[i]);
    }
    object.ItemCount = static_cast<int32_t>(screen.items.size());
    if (screen.type == kMmiTypeEnquiry) {
        object.ItemCount = 0;
        putText(object.Prompt, sizeof object.Prompt, screen.prompt);
        object.BlindAnswer = screen.blind ? 1 : 0;
        object.AnswerLength = screen.answerLength;
    }
    object.Type = screen.type;
    return object;
}

void CamModel::goTo(const std::string& screen) {
    TkLockGuard guard(mutex_);
    current_ = screen;
}

std::string CamModel::currentScreen() const {
    TkLockGuard guard(mutex_);
    return screenLocked(current_) != nullptr && camStatus_ != 0 ? current_ : kCamClosed;
}

std::vector<CamAnswer> CamModel::answers() const {
    TkLockGuard guard(mutex_);
    return answers_;
}

int CamModel::initCount() const {
    TkLockGuard guard(mutex_);
    return inits_;
}

int CamModel::closeCount() const {
    TkLockGuard guard(mutex_);
    return closes_;
}

const CamScreen* CamModel::screenLocked(const std::string& name) const {
    for (const CamScreen& screen : script_.screens) {
        if (screen.name == name) return &screen;
    }
    return nullptr;
}

}  // namespace testkit
