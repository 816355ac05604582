// The card's side of the timeline: each device command as the card decodes
// it, and the capability record the plug-in reports.
#pragma once

#include <string>

#include "include/bda_ext_records.h"
#include "sim/sim_card.h"
#include "tools/bdaext-host/output/timeline.h"

namespace zuvi::host {

// The event for a command the card received. `fails`: the card is set to
// fail it. The CA PMT becomes a "ca_pmt" event with the object decoded.
Event CardEvent(const testkit::RecordedCommand& command, const std::string& thread, bool fails);

// A device command's name without its QORLIX_IOCTL_ prefix.
std::string ShortCommandName(const std::string& name);

// "offline_info" or "instance_info".
Event InfoEvent(const char* name, const char* call, uint8_t result, const BdaExtInfo& info);

}  // namespace zuvi::host
