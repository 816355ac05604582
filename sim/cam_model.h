// A conditional-access module in the card's slot: present or not, and a
// scripted MMI dialogue. The card hands it the MMI commands; it presents its
// current screen on every read, as a real module keeps showing its screen,
// and moves through the script on the answers it receives. Texts are
// Windows-1252 bytes, as the device delivers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device_records.h"
#include "sim/tk_lock.h"

namespace testkit {

// Screen name of a closed MMI (Type 0); also the target that closes it.
extern const char* const kCamClosed;

struct CamScreen {
    std::string name;
    uint32_t type = kMmiTypeMenu;  // kMmiTypeMenu, kMmiTypeList or kMmiTypeEnquiry
    std::string title;
    std::string subtitle;
    std::string bottomText;
    // Menu and list entries. ItemCount reports all of them; an MmiObject
    // holds the first nine, so a longer list shows what the device reports.
    std::vector<std::string> items;
    // Menu: the screen that choice i + 1 opens; empty or missing: stay.
    std::vector<std::string> targets;
    // Choice 0 ("back"; any choice in a list; a cancelled enquiry).
    std::string back = kCamClosed;
    // Enquiry.
    std::string prompt;
    bool blind = false;
    uint32_t answerLength = 0;
    std::string expectedAnswer;  // empty: any answer is accepted
    std::string onAccept = kCamClosed;
    std::string onReject = kCamClosed;
};

struct CamScript {
    std::string start;  // the screen that INIT_MMI opens
    std::vector<CamScreen> screens;
};

// One answer record the module received (QORLIX_IOCTL_CI_ANSWER).
struct CamAnswer {
    uint32_t type = 0;  // 2: menu answer, 3: enquiry answer, anything else refused
    int32_t choice = 0;
    std::string text;  // AnswerText up to its NUL, within its field
    uint32_t answerLength = 0;
    std::string from;
    std::string to;
    bool accepted = false;  // false: the module could not use it and stayed
};

class CamModel {
public:
    // The default script, the module inserted, its MMI closed.
    CamModel();
    explicit CamModel(CamScript script);

    // Main menu (title, subtitle, bottom text, four items) opening a list of
    // subscriptions, a parental-control submenu, a blind 4-digit PIN enquiry
    // that accepts "1234", and a module-information list; choice 0 on the
    // main menu closes the MMI. Texts include é, ü, Ü and € (0x80).
    static CamScript defaultScript();

    void setScript(CamScript script);
    CamScript script() const;
    // Empty when the script has no such screen.
    std::optional<CamScreen> screen(const std::string& name) const;

    // Module presence: CamStatus in CiState is camStatus while inserted, 0
    // when removed. Removing closes the MMI.
    void insert(uint32_t camStatus = 1);
    void remove();
    bool present() const;
    uint32_t camStatus() const;

    // The device's MMI commands. Opening shows the start screen when a
    // module is present; none of them fails (the card injects failures).
    void initMmi();
    void closeMmi();
    void answer(const MmiObject& answer);
    MmiObject currentObject() const;

    // Jumps to a screen (a test or the host simulator setting the scene).
    void goTo(const std::string& screen);
    std::string currentScreen() const;
    std::vector<CamAnswer> answers() const;
    int initCount() const;
    int closeCount() const;

    // The screen as an MmiObject, zero-filled, texts cut to their fields.
    static MmiObject render(const CamScreen& screen);

private:
    const CamScreen* screenLocked(const std::string& name) const;
    std::string nextScreen(const CamScreen& screen, const MmiObject& answer, bool& accepted) const;

    mutable TkMutex mutex_;
    CamScript script_;
    std::string current_ = kCamClosed;
    uint32_t camStatus_ = 1;
    std::vector<CamAnswer> answers_;
    int inits_ = 0;
    int closes_ = 0;
};

}  // namespace testkit
