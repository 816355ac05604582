// The module's screens as a host shows them, rebuilt from the notification
// records: a menu or list from OnMmiMenu, an enquiry from OnMmiMenu's text
// followed by OnMmiEnquiry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/bda_ext_records.h"
#include "tools/bdaext-host/output/json.h"

namespace zuvi::host {

struct MmiScreen {
    enum class Kind { Menu, List, Enquiry };
    Kind kind = Kind::Menu;
    std::string title;
    std::string subtitle;
    std::string bottom;
    std::vector<std::string> items;  // menu and list entries
    int32_t count = 0;               // Count as delivered
    std::string prompt;              // enquiry
    int32_t answer_length = 0;
    bool blind = false;

    bool operator==(const MmiScreen& other) const = default;
};

const char* KindName(MmiScreen::Kind kind);

// Texts up to their NUL, never past their fields; entries as many as Count
// says, within the record.
MmiScreen ScreenFromMenu(const MmiMenuMsg& menu);
// The text part of an enquiry (its prompt is entry 0) and the enquiry.
MmiScreen EnquiryScreen(const MmiScreen& text, const MmiEnquiryMsg& enquiry);

std::vector<std::string> RenderScreen(const MmiScreen& screen);
void AddScreenFields(const MmiScreen& screen, JsonObject& json);

// Why an answer does not fit the screen it is given to: a choice not on the
// menu, an enquiry answer of another length than asked for. Empty when it
// fits; any number leaves a list, and 'cancel' any enquiry.
std::string AnswerMisfit(const MmiScreen& screen, const std::string& answer);

// Cookie bytes up to the first NUL when printable, else as hex.
std::string CookieText(const ServiceCookie& cookie);

}  // namespace zuvi::host
