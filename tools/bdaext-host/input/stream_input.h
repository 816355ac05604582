// The stream one run reads: opened, scanned for its tables, its programs
// listed and those to tune chosen, then read on for sections within
// --timeout; its warnings let through the gate, those of the scan after
// the stream's own line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/host/run_clock.h"
#include "tools/bdaext-host/host/run_log.h"
#include "tools/bdaext-host/input/input_source.h"
#include "tools/bdaext-host/output/warning_gate.h"
#include "tools/ts/program_scan.h"

namespace zuvi::host {

class StreamInput {
public:
    StreamInput(const Options& options, RunLog& log)
        : o_(options), log_(log), warnings_(options.max_warnings) {}

    int ScanStream();
    // A live input is read within --timeout while something is looked for.
    void ReadWithin(bool on);
    ts::StreamIntake& intake() { return *intake_; }
    // The programs to tune, each with its PMT; tune() false when none is.
    const std::vector<const ts::ProgramInfo*>& tune_list() const { return tune_list_; }
    bool tune() const { return tune_; }
    // How many warnings of each kind the gate held back.
    void WarningSummary();

private:
    int CheckIntake(ts::ScanOutcome outcome, const std::string& name);
    void Warn(const ts::Event& warning);
    void EmitWarning(const ts::Event& warning);
    int ChoosePrograms(const std::string& name);
    // The CAT, the network and the PID map, after the programs.
    void ShowTables();
    // A program number or a service name; only a name when `by_name`.
    int Resolve(const std::string& wanted, bool by_name, const std::string& name,
                const ts::ProgramInfo*& out);
    bool OutOfTime() const { return read_deadline_on_ && Clock::now() > read_deadline_; }

    const Options& o_;
    RunLog& log_;
    std::unique_ptr<InputSource> source_;
    std::unique_ptr<ts::StreamIntake> intake_;
    bool read_deadline_on_ = false;
    Clock::time_point read_deadline_;
    WarningGate warnings_;
    // Warnings of the scan, shown after the stream's line: those the gate let through.
    std::vector<ts::Event> scan_warnings_;
    bool scanning_ = false;
    std::vector<const ts::ProgramInfo*> tune_list_;
    bool tune_ = false;
};

}  // namespace zuvi::host
