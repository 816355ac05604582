#include "tools/bdaext-host/host/card_events.h"

#include <cstdio>
#include <cstring>

#include "device/device_records.h"
#include "sim/text.h"
#include "tools/bdaext-host/checks/ca_pmt_decoder.h"
#include "tools/bdaext-host/output/number_format.h"

namespace zuvi::host {

std::string ShortCommandName(const std::string& name) {
    const std::string prefix = "QORLIX_IOCTL_";
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

namespace {

// The framing byte of a DiSEqC message.
const char* Framing(uint8_t byte) {
    switch (byte) {
        case 0xE0:
            return "command, no reply, first transmission";
        case 0xE1:
            return "command, no reply, repeated transmission";
        case 0xE2:
            return "command, reply required, first transmission";
        case 0xE3:
            return "command, reply required, repeated transmission";
        default:
            return "not a master command framing byte";
    }
}

std::string Text(const char* field, size_t size) { return testkit::windows1252ToUtf8(field, size); }

}  // namespace

Event CardEvent(const testkit::RecordedCommand& command, const std::string& thread, bool fails) {
    Event e;
    const std::string name = command.name();
    e.source = "card";
    e.name = "device";
    e.headline = ShortCommandName(name);
    e.fields.Str("command", name);
    switch (command.code) {
        case QORLIX_IOCTL_DISEQC_TRANSMIT: {
            const auto m = command.inputAs<DiseqcMessage>();
            const size_t n = m.Length < kDiseqcMaxBytes ? m.Length : kDiseqcMaxBytes;
            const std::string bytes = testkit::hexDump(m.Data, n);
            e.headline += " [" + bytes + "]";
            if (n > 0) e.headline += std::string(": ") + Framing(m.Data[0]);
            e.fields.Int("length", m.Length).Str("bytes", bytes);
            break;
        }
        case QORLIX_IOCTL_LNB_CONTROL: {
            const auto p = command.inputAs<LnbParams>();
            e.headline += " power " + std::to_string(p.Power) + ", option1 " +
                          std::to_string(p.Option1) + ", frequencies " +
                          std::to_string(p.Frequency1) + "/" + std::to_string(p.Frequency2) + "/" +
                          std::to_string(p.Frequency3) + ", option2 " + std::to_string(p.Option2);
            e.fields.Int("power", p.Power)
                .Int("option1", p.Option1)
                .Int("frequency1", p.Frequency1)
                .Int("frequency2", p.Frequency2)
                .Int("frequency3", p.Frequency3)
                .Int("option2", p.Option2)
                .Str("bytes", testkit::hexDump(command.input));
            break;
        }
        case QORLIX_IOCTL_CONFIG_WRITE: {
            const auto c = command.inputAs<ConfigBlock>();
            e.headline += " DeviceConfig byte " + std::to_string(c.DeviceConfig);
            e.fields.Int("device_config", c.DeviceConfig);
            break;
        }
        case QORLIX_IOCTL_CI_ANSWER: {
            const auto a = command.outputOnEntryAs<MmiObject>();
            if (a.Type == kMmiAnswerEnquiry) {
                // An answer is often a PIN: shown only as its length.
                const std::string text(Text(a.AnswerText, sizeof a.AnswerText).size(), '*');
                e.headline += " enquiry answer \"" + text + "\" (AnswerLength " +
                              std::to_string(a.AnswerLength) + ")";
                e.fields.Int("type", a.Type).Str("text", text).Int("answer_length", a.AnswerLength);
            } else {
                e.headline += " menu choice " + std::to_string(static_cast<int32_t>(a.Choice)) +
                              " (Type " + std::to_string(a.Type) + ")";
                e.fields.Int("type", a.Type).Int("choice", static_cast<int32_t>(a.Choice));
            }
            break;
        }
        case QORLIX_IOCTL_CI_SEND_PMT: {
            e.name = "ca_pmt";
            e.source = "card";
            e.headline = "CA PMT received, " + std::to_string(command.input.size()) + " bytes";
            const std::string hex = testkit::hexDump(command.input);
            e.details.push_back(hex);
            e.fields.Int("length", static_cast<int64_t>(command.input.size())).Str("bytes", hex);
            CaPmt pmt;
            std::string error;
            if (DecodeCaPmt(command.input, pmt, error)) {
                for (const std::string& line : CaPmtLines(pmt)) e.details.push_back(line);
                AddCaPmtFields(pmt, e.fields);
            } else {
                e.details.push_back("does not decode: " + error);
                e.fields.Str("decode_error", error);
            }
            break;
        }
        default:
            break;
    }
    e.headline += "  [" + thread + "]";
    if (fails) e.headline += "  -> fails (as set)";
    e.fields.Str("thread", thread);
    if (fails) e.fields.Bool("fails", true);
    return e;
}

Event InfoEvent(const char* name, const char* call, uint8_t result, const BdaExtInfo& info) {
    Event e;
    e.name = name;
    e.source = "plug-in";
    const std::string hex = testkit::hexDump(&info, sizeof info);
    e.headline = std::string(call) + " -> " + (result != 0 ? "true" : "false");
    e.details.push_back(hex);
    std::string config = std::to_string(info.DeviceConfig);
    if (info.DeviceConfig == -1) config += " (none)";
    e.details.push_back("Size " + std::to_string(info.Size) + ", CiAvailable " +
                        std::to_string(info.CiAvailable) + ", DeviceConfig " + config);
    e.fields.Bool("result", result != 0)
        .Str("bytes", hex)
        .Int("size", info.Size)
        .Int("ci_available", info.CiAvailable)
        .Int("device_config", info.DeviceConfig);
    return e;
}

}  // namespace zuvi::host
