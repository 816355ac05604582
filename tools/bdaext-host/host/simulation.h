// One run of the host simulator: the stream read once, the plug-in loaded
// and driven as a host does, the module's menus walked, and the teardown
// and summary every run ends with, however it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "include/bda_ext_interface.h"
#include "sim/plugin_loader.h"
#include "sim/sim_card.h"
#include "sim/sim_filter.h"
#include "sim/tk_lock.h"
#include "tools/bdaext-host/checks/ca_pmt_decoder.h"
#include "tools/bdaext-host/host/debug_capture.h"
#include "tools/bdaext-host/checks/expectations.h"
#include "tools/bdaext-host/input/input_source.h"
#include "tools/bdaext-host/host/mmi_screen.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/replay/record_sink.h"
#include "tools/bdaext-host/host/service_builder.h"
#include "tools/bdaext-host/host/sim_host.h"
#include "tools/bdaext-host/cli/simulator.h"
#include "tools/bdaext-host/output/timeline.h"
#include "tools/bdaext-host/output/warning_gate.h"
#include "tools/ts/program_scan.h"

namespace zuvi::host {

using Clock = std::chrono::steady_clock;

inline int64_t MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

inline int64_t UsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

struct Tuned {
    uint16_t program = 0;
    int64_t to_ca_pmt_us = -1;
    int64_t to_stop_us = -1;
};

class Simulation {
public:
    Simulation(const Options& options, Timeline& timeline, std::ostream& err, const HostIo& io)
        : o_(options),
          timeline_(timeline),
          err_(err),
          io_(io),
          host_thread_(GetCurrentThreadId()),
          host_(timeline, host_thread_),
          warnings_(options.max_warnings) {}

    int Run();

private:
    int Fail(int code, const std::string& message);
    void Note(const std::string& message);
    void Refused(const std::string& call);
    void Emit(const Event& e) { timeline_.Emit(e); }
    // `call` is the operation's name; `shown` its line on the timeline.
    void CallEvent(const std::string& call, const std::string& shown, JsonObject args = {},
                   std::vector<std::string> details = {});
    // The "return" event of a call with a result, counted for the summary.
    // `label` names it in the summary when the call alone does not.
    bool Result(const std::string& call, uint8_t ok, bool refusal_fails = true,
                const std::string& label = "");

    int ScanStream();
    int CheckIntake(ts::ScanOutcome outcome, const std::string& name);
    void Warn(const ts::Event& warning);
    void EmitWarning(const ts::Event& warning);
    // Warnings of the scan, shown after the stream's line: those the gate let through.
    std::vector<ts::Event> scan_warnings_;
    bool scanning_ = false;
    int ChoosePrograms(const std::string& name);
    // The CAT, the network and the PID map, after the programs.
    void ShowTables();
    // A program number or a service name; only a name when `by_name`.
    int Resolve(const std::string& wanted, bool by_name, const std::string& name,
                const ts::ProgramInfo*& out);

    int LoadAndCreate();
    void SatCommands();
    int Services();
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

    // The user answers from the keyboard (which then cannot carry the stream).
    bool Keyboard() const {
        return o_.mmi == MmiMode::Default && io_.interactive && !(o_.ts && *o_.ts == "-");
    }
    int WalkMmi();
    // `step`: the answers used, the walk's end said with those left over.
    int WalkScreens(size_t& step);
    // `first_read_tells`: the first screen read after `after` is the
    // module's response, however it looks.
    bool WaitForScreen(uint64_t after, const std::optional<MmiScreen>& answered,
                       bool first_read_tells, MmiSighting& seen, bool& stayed);
    bool NextAnswer(const MmiScreen& screen, size_t& step, std::string& answer);
    int CloseMmi(const std::string& reason);
    int Answer(const MmiSighting& seen, const std::string& answer, bool& sent);

    void Teardown();
    // --expect read and --save found writable before anything else runs.
    int CheckFiles();
    void CheckExpectations();
    void EmitCheck(const CaPmtCheck& check);
    void Summary();
    int Finish();
    void OnCommand(const testkit::RecordedCommand& command);

    const Options& o_;
    Timeline& timeline_;
    std::ostream& err_;
    const HostIo& io_;
    const DWORD host_thread_;
    SimHost host_;
    int result_ = kExitOk;

    std::unique_ptr<InputSource> source_;
    std::unique_ptr<ts::StreamIntake> intake_;
    // A live input is read within --timeout while something is looked for.
    void ReadWithin(bool on);
    bool OutOfTime() const { return read_deadline_on_ && Clock::now() > read_deadline_; }
    bool read_deadline_on_ = false;
    Clock::time_point read_deadline_;
    WarningGate warnings_;
    std::vector<const ts::ProgramInfo*> tune_list_;
    bool tune_ = false;

    std::unique_ptr<DebugCapture> debug_;
    std::unique_ptr<RecordSink> record_;  // --record
    std::unique_ptr<testkit::PluginLibrary> library_;
    std::unique_ptr<testkit::SimCard> card_;
    std::unique_ptr<testkit::SimFilter> filter_;
    IBdaExtInterface* instance_ = nullptr;
    std::set<uint32_t> failing_;
    int32_t last_request_ = 0;
    std::vector<Tuned> tuned_;

    // What the card saw, from the worker's thread too.
    testkit::TkMutex count_mutex_;
    int ca_pmts_ = 0;
    Clock::time_point last_ca_pmt_at_;
    CaPmtByProgram ca_pmt_by_program_;
    CaPmtList ca_pmt_sequence_;  // every one, in order

    CaPmtList expected_;
    std::map<uint32_t, int> failed_commands_;

    // Host calls with a result: how often each gave true and false.
    std::vector<std::string> call_order_;
    std::map<std::string, std::pair<int, int>> call_results_;
};

}  // namespace zuvi::host
