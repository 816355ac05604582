#include "bench/mmi_records.h"

#include <cstring>

namespace bench {

namespace {

// Clears the whole field, then copies at most size - 1 bytes, so a longer text is cut and the last
// byte stays zero.
void putText(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

}  // namespace

MmiObject fullMenu() {
    // Needs a text for each of the kMmiDeviceItems entries: a missing one would be a null pointer,
    // which strncpy must not get.
    static const char* const kItems[kMmiDeviceItems] = {
        "1 Abonnements und Berechtigungen",  "2 Jugendschutz und PIN \xE4ndern",
        "3 Modulinformationen anzeigen",     "4 Sprache der Men\xFCs w\xE4hlen",
        "5 Smartcard-Status und Seriennr.",  "6 Kaufangebote (Preise in \x80)",
        "7 Software-Aktualisierung suchen",  "8 Werkseinstellungen laden",
        "9 Nachrichten des Anbieters lesen",
    };
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    putText(object.Title, sizeof object.Title, "Hauptmen\xFC des CA-Moduls");
    putText(object.Subtitle, sizeof object.Subtitle, "Bitte w\xE4hlen Sie einen Eintrag");
    // Split because a hex escape takes in every hex digit after it, and the c of "ck" is one.
    putText(object.BottomText, sizeof object.BottomText,
            "Zur\xFC"
            "ck mit 0, Auswahl mit OK");
    for (int i = 0; i < kMmiDeviceItems; ++i) {
        putText(object.Items[i], sizeof object.Items[i], kItems[i]);
    }
    object.ItemCount = kMmiDeviceItems;
    object.Type = kMmiTypeMenu;
    return object;
}

void zeroFillPollRecords() {
    alignas(64) static uint8_t object[sizeof(MmiObject)];
    alignas(64) static uint8_t pollState[sizeof(CiState)];
    alignas(64) static uint8_t statusState[sizeof(CiState)];
    alignas(64) static uint8_t status[sizeof(CiStatusMsg)];
    alignas(64) static uint8_t menu[sizeof(MmiMenuMsg)];
    std::memset(pollState, 0, sizeof pollState);
    std::memset(object, 0, sizeof object);
    std::memset(statusState, 0, sizeof statusState);
    std::memset(status, 0, sizeof status);
    std::memset(menu, 0, sizeof menu);
    // Nothing reads these arrays, so without this barrier the compiler could drop the memsets.
    asm volatile("" ::: "memory");  // the stores stay
}

int64_t StampingHost::timeZeroFill() {
    const int64_t start = nowNs();
    zeroFillPollRecords();
    return nowNs() - start;
}

}  // namespace bench
