// The host's satellite command as the device's LNB and DiSEqC records, free
// of any instance state.
#pragma once

#include <cstdint>

#include "device/device_records.h"
#include "include/bda_ext_records.h"

constexpr int32_t kSatKindLnb = 1;

// LNB power only: everything else zero.
LnbParams LnbPowerRecord(uint8_t on);

// The LNB parameters of a command of kind 1: Option1 one above the host's,
// and with SingleFrequency 1 the first frequency in all three places.
LnbParams LnbParamsRecord(const SatCommand& command);

// The first transmission of a command's message: at most the device's
// length; a negative length must be refused before.
DiseqcMessage DiseqcRecord(const SatCommand& command);

// What a repeat sends: the first framing byte E0 becomes E1.
void MarkDiseqcRepeat(DiseqcMessage& message);
