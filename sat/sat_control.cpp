#include "sat/sat_control.h"

#include <cstring>

#include "sat/lnb_records.h"

namespace {

uint8_t SendLnbParams(CCorvantaAPI& device, const LnbParams& params) {
    uint32_t returned = 0;
    return device.SendCommand(QORLIX_IOCTL_LNB_CONTROL, &params, sizeof params, nullptr, 0,
                              &returned)
               ? 1
               : 0;
}

}  // namespace

uint8_t SetLnbPower(CCorvantaAPI& device, uint8_t on) {
    return SendLnbParams(device, LnbPowerRecord(on));
}

uint8_t SendSatCommand(CCorvantaAPI& device, DecidingCalls& calls, const SatCommand* hostCommand) {
    if (hostCommand == nullptr) return 0;
    SatCommand command;
    std::memcpy(&command, hostCommand, sizeof command);
    if (command.Kind == kSatKindLnb) return SendLnbParams(device, LnbParamsRecord(command));
    // A negative length is no message at all; an endless pause between
    // transmissions would hold the host's thread for good. Both are refused
    // before anything is sent.
    if (command.MessageLength < 0) return 0;
    if (command.RepeatCount > 1 && command.RepeatDelay == INFINITE) return 0;

    DiseqcMessage message = DiseqcRecord(command);
    for (int32_t i = 0; i < command.RepeatCount; ++i) {
        uint32_t returned = 0;
        if (!device.SendCommand(QORLIX_IOCTL_DISEQC_TRANSMIT, &message, sizeof message, nullptr, 0,
                                &returned)) {
            return 0;
        }
        MarkDiseqcRepeat(message);
        if (i + 1 < command.RepeatCount) calls.Pause(command.RepeatDelay);
    }
    return 1;
}
