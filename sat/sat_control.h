// LNB power, LNB parameters and DiSEqC messages with repeats, sent over the
// device channel synchronously on the calling host thread.
#pragma once

#include <cstdint>

#include "device/corvanta_api.h"
#include "include/bda_ext_records.h"
#include "platform/deciding_calls.h"

uint8_t SetLnbPower(CCorvantaAPI& device, uint8_t on);

// The host's command is only read; the pauses between repeats go through
// `calls`.
uint8_t SendSatCommand(CCorvantaAPI& device, DecidingCalls& calls, const SatCommand* command);
