/*
 * Turns the host's satellite command into the records the device takes. Each builder zeroes its
 * whole record before filling it, so whatever it does not set goes out as zero.
 */
#include "sat/lnb_records.h"

#include <cstring>

namespace {

constexpr uint8_t kDiseqcFirstTransmission = 0xE0;
constexpr uint8_t kDiseqcRepeatedTransmission = 0xE1;

}  // namespace

LnbParams LnbPowerRecord(uint8_t on) {
    LnbParams params;
    std::memset(&params, 0, sizeof params);
    params.Power = on != 0 ? 1 : 0;
    return params;
}

LnbParams LnbParamsRecord(const SatCommand& command) {
    LnbParams params;
    std::memset(&params, 0, sizeof params);
    params.Power = command.Power;
    // Cut back to eight bits: 0 becomes 1, and 255 wraps to 0.
    params.Option1 = static_cast<uint8_t>(command.Option1 + 1);
    const bool single = command.SingleFrequency == 1;
    params.Frequency1 = command.Frequency1;
    params.Frequency2 = single ? command.Frequency1 : command.Frequency2;
    params.Frequency3 = single ? command.Frequency1 : command.Frequency3;
    params.Option2 = command.Option2;
    return params;
}

DiseqcMessage DiseqcRecord(const SatCommand& command) {
    DiseqcMessage message;
    std::memset(&message, 0, sizeof message);
    // Clamps at both ends before the copy: -1 gives 0.
    const int32_t length = command.MessageLength < 0 ? 0 : command.MessageLength;
    message.Length = static_cast<uint32_t>(length > kDiseqcMaxBytes ? kDiseqcMaxBytes : length);
    std::memcpy(message.Data, command.Message, message.Length);
    return message;
}

void MarkDiseqcRepeat(DiseqcMessage& message) {
    // Safe to call after each transmission: once the byte is E1 it no longer matches, and other
    // first bytes stay as they are.
    if (message.Data[0] == kDiseqcFirstTransmission) message.Data[0] = kDiseqcRepeatedTransmission;
}
