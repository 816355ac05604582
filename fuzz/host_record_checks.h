// What every notification record the plug-in hands the host must be,
// whatever the device reported: its own size, the current cookie, reserved
// bytes zero, every text ending inside its field with nothing after its NUL,
// Count 0 to 9 with nothing in the entries past it, flags 0 or 1.
#pragma once

#include "include/bda_ext_records.h"
#include "sim/recording_host.h"

namespace zuvi_fuzz {

// OnCiStatus, OnMmiMenu and OnMmiEnquiry; other entries pass.
void CheckHostRecord(const testkit::HostCall& call, const ServiceCookie& cookie);

}  // namespace zuvi_fuzz
