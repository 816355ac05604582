// What the host is to receive for what the device reported: the status
// report, menu and enquiry records a poll makes of a CI state and an MMI
// object, built by the kit's own text tables so that a test or a fuzzer
// never checks the plug-in's conversion with itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_records.h"
#include "include/bda_ext_records.h"
#include "sim/text.h"

namespace testkit {

// The status text the plug-in reports when no module is ready.
inline constexpr char kNoModuleStatusText[] = "Wait data or no inserted CAM";

// A hostile module's object: every byte the fill, so no text has a NUL in
// its field, with the count, the type and all-ones answer fields given.
MmiObject filledMmiObject(uint8_t fill, uint32_t type, int32_t itemCount);

// A device text as the host is to get it: up to its NUL or its field's end,
// Windows-1252 to UTF-16, at most 255 units.
WString hostTextOf(const char* field, size_t size);

CiStatusMsg expectedStatus(const ServiceCookie& cookie, int32_t slot, int32_t status,
                           const WString& text);
// Null for a Type the host is never to see a menu of.
std::unique_ptr<MmiMenuMsg> expectedMenu(const MmiObject& object, const ServiceCookie& cookie);
MmiEnquiryMsg expectedEnquiry(const MmiObject& object, const ServiceCookie& cookie);

// Empty when the record is the expected one, byte for byte; otherwise the
// first field that differs, by name and value for a status, menu or
// enquiry record, else the first byte.
std::string firstDifference(const std::vector<uint8_t>& got, const void* expected, size_t size);

}  // namespace testkit
