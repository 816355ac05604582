// LNB power, LNB parameters and DiSEqC messages with repeats, synchronous on
// the calling host thread. The host's command is only read.
#include <cstring>

#include "plugin/corvanta_bda_ext.h"
#include "sat/lnb_records.h"

uint8_t CCorvantaBdaExt::SetLnbPower(uint8_t on) {
    LnbParams params = LnbPowerRecord(on);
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
        LnbParams params = LnbParamsRecord(command);
        return SendCommand(QORLIX_IOCTL_LNB_CONTROL, &params, sizeof params, nullptr, 0, &returned)
                   ? 1
                   : 0;
    }
    // A negative length is no message at all; an endless pause between
    // transmissions would hold the host's thread for good. Both are refused
    // before anything is sent.
    if (command.MessageLength < 0) return 0;
    if (command.RepeatCount > 1 && command.RepeatDelay == INFINITE) return 0;

    DiseqcMessage message = DiseqcRecord(command);
    for (int32_t i = 0; i < command.RepeatCount; ++i) {
        returned = 0;
        if (!SendCommand(QORLIX_IOCTL_DISEQC_TRANSMIT, &message, sizeof message, nullptr, 0,
                         &returned)) {
            return 0;
        }
        MarkDiseqcRepeat(message);
        if (i + 1 < command.RepeatCount) Sleep(command.RepeatDelay);
    }
    return 1;
}
