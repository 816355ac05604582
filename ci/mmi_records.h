// The MMI's records translated between the device and the host, free of any
// instance state: device texts into host fields, a device screen into the
// host's menu and enquiry records, the host's answers into the device's
// answer record. Every host text ends inside its field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device_records.h"
#include "include/bda_ext_records.h"

constexpr int kMmiAnswerBytes = sizeof(MmiObject::AnswerText);

// A device text, ending at its NUL or at the end of its field, into a host
// field of 256 UTF-16 units, always NUL-terminated: a text that needs all
// 256 units is cut to 255, never inside a surrogate pair.
void MmiHostText(const char* text, size_t field, WCHAR (&host)[kHostTextChars]);

// The host's answer in the ANSI code page, cut to the longest run of whole
// characters that fits AnswerText with its NUL; null is an empty answer.
void MmiDeviceAnswer(const WCHAR* text, char (&answer)[kMmiAnswerBytes]);

// The length of a device text that may fill its field without a NUL.
size_t MmiTextLength(const char* text, size_t field);

// The device's item count as the host's: 0 to 9, whatever the device says.
int32_t MmiHostItemCount(int32_t deviceCount);

// The status report of a slot: status 2 with the text (or the "no module"
// text) for a module present in slot 0, else 0 with the "no module" text.
void MmiStatusRecord(int32_t slot, bool modulePresent, const char* text, size_t textField,
                     const ServiceCookie& cookie, CiStatusMsg& status);

// The host's menu record of a device screen; false for a type the host is
// not told about (then nothing but the status report goes out).
bool MmiMenuRecord(const MmiObject& object, const ServiceCookie& cookie, MmiMenuMsg& menu);

// The enquiry record that follows the menu record of an enquiry screen.
void MmiEnquiryRecord(const MmiObject& object, const ServiceCookie& cookie, MmiEnquiryMsg& enquiry);

// The device's answer record: a menu choice, or (choice -1) an enquiry answer.
void MmiAnswerRecord(int32_t choice, const WCHAR* text, MmiObject& answer);
