#include "tools/bdaext-host/host/sat_commands.h"

#include "sim/builders.h"
#include "sim/text.h"
#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/cli/interrupt_watch.h"

namespace zuvi::host {

void SendSatCommands(const Options& o, IBdaExtInterface& instance, RunLog& log) {
    if (o.lnb_power) {
        JsonObject args;
        args.Bool("on", *o.lnb_power);
        log.CallEvent("SetLnbPower", std::string("SetLnbPower(") + (*o.lnb_power ? "1" : "0") + ")",
                      args);
        log.Result("SetLnbPower", instance.SetLnbPower(*o.lnb_power ? 1 : 0));
    }
    if (o.lnb && !Interrupted()) {
        const LnbOption& l = *o.lnb;
        const SatCommand command = testkit::SatCommandBuilder()
                                       .kind(1)
                                       .power(l.power)
                                       .option1(l.option1)
                                       .frequencies(l.frequency1, l.frequency2, l.frequency3)
                                       .singleFrequency(l.single_frequency ? 1 : 0)
                                       .option2(l.option2)
                                       .build();
        JsonObject args;
        args.Int("kind", 1)
            .Int("power", l.power)
            .Int("option1", l.option1)
            .Int("frequency1", l.frequency1)
            .Int("frequency2", l.frequency2)
            .Int("frequency3", l.frequency3)
            .Bool("single_frequency", l.single_frequency)
            .Int("option2", l.option2);
        log.CallEvent(
            "SendSatCommand", "SendSatCommand(LNB parameters)", args,
            {"power " + std::to_string(l.power) + ", option1 " + std::to_string(l.option1) +
             ", option2 " + std::to_string(l.option2) + ", frequencies " +
             std::to_string(l.frequency1) + "/" + std::to_string(l.frequency2) + "/" +
             std::to_string(l.frequency3) + (l.single_frequency ? " (one frequency)" : "")});
        log.Result("SendSatCommand", instance.SendSatCommand(&command));
    }
    for (const std::vector<uint8_t>& message : o.diseqc) {
        if (Interrupted()) return;
        const SatCommand command = testkit::SatCommandBuilder()
                                       .kind(0)
                                       .message(message)
                                       .repeat(o.repeat, o.delay_ms)
                                       .build();
        const std::string hex = testkit::hexDump(message);
        JsonObject args;
        args.Int("kind", 0).Str("message", hex).Int("repeat", o.repeat).Int("delay_ms", o.delay_ms);
        log.CallEvent("SendSatCommand",
                      "SendSatCommand(DiSEqC [" + hex + "], repeat " + std::to_string(o.repeat) +
                          ", delay " + std::to_string(o.delay_ms) + " ms)",
                      args);
        const uint64_t pauses = o.repeat > 1 ? static_cast<uint64_t>(o.repeat - 1) * o.delay_ms : 0;
        if (pauses == 0) {
            log.Result("SendSatCommand", instance.SendSatCommand(&command));
            continue;
        }
        uint8_t ok = 0;
        {
            const InterruptWatch watch([&o, &log, pauses] {
                log.Note("interrupted: SendSatCommand cannot be cut short; the run ends when its " +
                         std::to_string(o.repeat) + " transmissions are done (" +
                         std::to_string(pauses) + " ms of pauses from its start)");
            });
            ok = instance.SendSatCommand(&command);
        }
        log.Result("SendSatCommand", ok);
    }
}

}  // namespace zuvi::host
