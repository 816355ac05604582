/*
 * Holds one recorded host call to the rules for its record type. CheckHostRecord picks the check
 * by the call's entry; that check has RecordOf turn the raw bytes into a typed copy, then compares
 * the cookie and goes through the fields. Broken rules end in Violation or Require with a message
 * naming the record. The checks judge a record by itself, without knowing what the device sent.
 */
#include "fuzz/host_record_checks.h"

#include <cstring>
#include <string>

#include "device/device_records.h"
#include "fuzz/fuzz_check.h"

namespace zuvi_fuzz {

namespace {

bool AllZero(const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// A NUL inside the field, and only zeros after it.
bool TextEndsInField(const WCHAR (&text)[kHostTextChars]) {
    // For "AB", n stops at 2 and the rest of the field, from the NUL on, must be zero. With no
    // NUL, n reaches kHostTextChars and the first test fails before AllZero is asked.
    size_t n = 0;
    while (n < kHostTextChars && text[n] != 0) ++n;
    return n < kHostTextChars && AllZero(text + n, sizeof(WCHAR) * (kHostTextChars - n));
}

void CheckText(const WCHAR (&text)[kHostTextChars], const char* record, const char* field) {
    if (!TextEndsInField(text)) {
        Violation(std::string(record) + "." + field + " does not end inside its field");
    }
}

template <class T>
T RecordOf(const testkit::HostCall& call, const char* name) {
    // This must come before the copy, which reads sizeof(T) bytes whatever the recorded length is.
    if (call.record.size() != sizeof(T)) Violation(std::string(name) + " of the wrong size");
    T record;
    std::memcpy(&record, call.record.data(), sizeof record);
    if (record.Size != sizeof(T)) Violation(std::string(name) + ".Size is not its size");
    return record;
}

void CheckCookie(const ServiceCookie& got, const ServiceCookie& cookie, const char* name) {
    // Compared as raw bytes, so a difference anywhere in the cookie counts.
    if (std::memcmp(&got, &cookie, sizeof cookie) != 0) {
        Violation(std::string(name) + " carries another cookie than the service's");
    }
}

void CheckStatus(const testkit::HostCall& call, const ServiceCookie& cookie) {
    const CiStatusMsg s = RecordOf<CiStatusMsg>(call, "CiStatusMsg");
    CheckCookie(s.Cookie, cookie, "CiStatusMsg");
    Require(AllZero(s.Reserved17, sizeof s.Reserved17), "CiStatusMsg reserved bytes not zero");
    Require(s.Slot == 0 || s.Slot == 1, "CiStatusMsg.Slot neither 0 nor 1");
    // Status 2 is accepted for slot 0 only; a report for slot 1 must carry 0.
    Require(s.Status == 0 || (s.Status == 2 && s.Slot == 0),
            "CiStatusMsg.Status neither 0 nor 2 for slot 0");
    CheckText(s.Text, "CiStatusMsg", "Text");
}

void CheckMenu(const testkit::HostCall& call, const ServiceCookie& cookie) {
    static MmiMenuMsg m;  // 27 KB: kept off the stack
    // One static record serves all calls and is overwritten whole each time, so nothing carries
    // over from the last menu. Two threads must not run this check at once.
    m = RecordOf<MmiMenuMsg>(call, "MmiMenuMsg");
    CheckCookie(m.Cookie, cookie, "MmiMenuMsg");
    Require(m.IsMenu == 0 || m.IsMenu == 1, "MmiMenuMsg.IsMenu neither 0 nor 1");
    Require(m.Count >= 0 && m.Count <= kMmiDeviceItems, "MmiMenuMsg.Count outside 0..9");
    Require(AllZero(m.Reserved27154, sizeof m.Reserved27154), "MmiMenuMsg reserved bytes not zero");
    CheckText(m.Title, "MmiMenuMsg", "Title");
    CheckText(m.Subtitle, "MmiMenuMsg", "Subtitle");
    CheckText(m.BottomText, "MmiMenuMsg", "BottomText");
    // The loop covers the whole array, not just Count entries. With Count 2, entries 0 and 1 must
    // be proper texts and those from 2 on must be zero in every byte; with Count 0 all must be.
    for (int i = 0; i < kMmiMenuItems; ++i) {
        if (i < m.Count) {
            CheckText(m.Items[i], "MmiMenuMsg", "Items[i]");
        } else if (!AllZero(m.Items[i], sizeof m.Items[i])) {
            Violation("MmiMenuMsg entry " + std::to_string(i) + " past Count is not empty");
        }
    }
}

void CheckEnquiry(const testkit::HostCall& call, const ServiceCookie& cookie) {
    const MmiEnquiryMsg e = RecordOf<MmiEnquiryMsg>(call, "MmiEnquiryMsg");
    CheckCookie(e.Cookie, cookie, "MmiEnquiryMsg");
    Require(e.Slot == 0, "MmiEnquiryMsg.Slot is not 0");
    Require(e.Blind == 0 || e.Blind == 1, "MmiEnquiryMsg.Blind neither 0 nor 1");
    Require(
        AllZero(e.Reserved17, sizeof e.Reserved17) && AllZero(e.Reserved29, sizeof e.Reserved29),
        "MmiEnquiryMsg reserved bytes not zero");
}

}  // namespace

void CheckHostRecord(const testkit::HostCall& call, const ServiceCookie& cookie) {
    switch (call.entry) {
        case testkit::HostEntry::OnCiStatus:
            CheckStatus(call, cookie);
            break;
        case testkit::HostEntry::OnMmiMenu:
            CheckMenu(call, cookie);
            break;
        case testkit::HostEntry::OnMmiEnquiry:
            CheckEnquiry(call, cookie);
            break;
        default:
            break;
    }
}

}  // namespace zuvi_fuzz
