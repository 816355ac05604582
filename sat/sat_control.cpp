// LNB power, LNB parameters and DiSEqC messages with repeats, synchronous on
// the calling host thread. The host's command is only read.
#include <cstring>

#include "plugin/corvanta_bda_ext.h"

namespace {

constexpr int32_t kSatKindLnb = 1;
constexpr uint8_t kDiseqcFirstTransmission = 0xE0;
constexpr uint8_t kDiseqcRepeatedTransmission = 0xE1;

LnbParams LnbParamsFrom(const SatCommand& command) {
    LnbParams params;
    std::memset(&params, 0, sizeof params);
    params.Power = command.Power;
    params.Option1 = static_cast<uint8_t>(command.Option1 + 1);
    const bool single = command.SingleFrequency == 1;
    params.Frequency1 = command.Frequency1;
    params.Frequency2 = single ? command.Frequency1 : command.Frequency2;
    params.Frequency3 = single ? command.Frequency1 : command.Frequency3;
    params.Option2 = command.Option2;
    return params;
}

}  // namespace

uint8_t CCorvantaBdaExt::SetLnbPower(uint8_t on) {
    LnbParams params;
    std::memset(&params, 0, sizeof params);
    params.Power = on != 0 ? 1 : 0;
    uint32_t returned = 0;
    return SendCommand(QORLIX_IOCTL_LNB_CONTROL, &params, sizeof params, nullptr, 0, &returned) ? 1
                                                                                                : 0;
}

uint8_t CCorvantaBdaExt::SendSatCommand(const SatCommand* hostCommand) {
    if (hostCommand == nullptr) return 0;
    SatCommand command;
    std::memcpy(&command, hostCommand, sizeof command);
    uint32_t returned = 0;
    if (command.Kind == kSatKindLnb) {
        LnbParams params = LnbParamsFrom(command);
        return SendCommand(QORLIX_IOCTL_LNB_CONTROL, &params, sizeof params, nullptr, 0, &returned)
                   ? 1
                   : 0;
    }
    // A negative length is no message at all; an endless pause between
    // transmissions would hold the host's thread for good. Both are refused
    // before anything is sent.
    if (command.MessageLength < 0) return 0;
    if (command.RepeatCount > 1 && command.RepeatDelay == INFINITE) return 0;

    DiseqcMessage message;
    std::memset(&message, 0, sizeof message);
    message.Length = static_cast<uint32_t>(
        command.MessageLength > kDiseqcMaxBytes ? kDiseqcMaxBytes : command.MessageLength);
    std::memcpy(message.Data, command.Message, message.Length);
    for (int32_t i = 0; i < command.RepeatCount; ++i) {
        returned = 0;
        if (!SendCommand(QORLIX_IOCTL_DISEQC_TRANSMIT, &message, sizeof message, nullptr, 0,
                         &returned)) {
            return 0;
        }
        if (message.Data[0] == kDiseqcFirstTransmission) {
            message.Data[0] = kDiseqcRepeatedTransmission;
        }
        if (i + 1 < command.RepeatCount) Sleep(command.RepeatDelay);
    }
    return 1;
}
