// Tuning: SetService, the section request served from the stream, zaps
// with their timings, and following the tuned program's PMT versions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "include/bda_ext_interface.h"
#include "tools/bdaext-host/checks/ca_pmt_decoder.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/host/card_tally.h"
#include "tools/bdaext-host/host/plugin_session.h"
#include "tools/bdaext-host/host/run_log.h"
#include "tools/bdaext-host/host/service_builder.h"
#include "tools/bdaext-host/host/sim_host.h"
#include "tools/bdaext-host/input/stream_input.h"
#include "tools/ts/program_scan.h"

namespace zuvi::host {

struct Tuned {
    uint16_t program = 0;
    int64_t to_ca_pmt_us = -1;
    int64_t to_stop_us = -1;
};

class Tuning {
public:
    // `session` has created its instance.
    Tuning(const Options& options, RunLog& log, StreamInput& stream, PluginSession& session)
        : o_(options),
          log_(log),
          stream_(stream),
          instance_(*session.instance()),
          host_(session.host()),
          tally_(session.tally()) {}

    // Tunes each program in turn (zaps when --zap), then follows the first.
    int Services(const std::vector<const ts::ProgramInfo*>& programs);

private:
    // `following`: a new version under --follow, whose missing track falls
    // back to the first instead of ending the run.
    int Tune(const ts::ProgramInfo& program, const ts::Pmt& pmt, bool zapping,
             bool following = false);
    void ShowService(const HostService& service);
    int DeliverSections(const SectionRequest& request);
    // What the module received for the program, decoded; false when nothing
    // that decodes.
    bool ReceivedCaPmt(uint16_t program, CaPmt& out);
    // A CA descriptor too short to be one is hidden from no one: the module got it.
    void WarnMalformedCa(uint16_t program, const CaPmt& sent);
    // Streams the capture shows scrambled that the CA PMT the module
    // received for this program leaves out: each gets a warning.
    void WarnUndescrambled(const ts::Pmt& pmt, const CaPmt& sent);
    bool OnSection(const SectionRequest& request, std::span<const uint8_t> section, int& delivered);
    int Follow(const ts::ProgramInfo& program);
    void FollowStart(const ts::ProgramInfo& program);
    // Shows a new PAT version; true when the tuned program came back or
    // moved (`tuned` then has its new PMT PID) and its next PMT sets the service.
    bool PatChanged(const ts::Pat& before, const ts::Pat& after, ts::ProgramInfo& tuned,
                    bool& listed);
    void ZapSummary();

    const Options& o_;
    RunLog& log_;
    StreamInput& stream_;
    IBdaExtInterface& instance_;
    SimHost& host_;
    const CardTally& tally_;
    int32_t last_request_ = 0;
    std::vector<Tuned> tuned_;
};

}  // namespace zuvi::host
