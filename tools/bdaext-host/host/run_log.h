// What one run shows and how it ends: the host's calls and their results on
// the timeline, counted for the summary, its notes and errors, and the exit
// code, which the first failure sets.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/bdaext-host/cli/exit_code.h"
#include "tools/bdaext-host/output/json.h"
#include "tools/bdaext-host/output/timeline.h"

namespace zuvi::host {

class RunLog {
public:
    RunLog(Timeline& timeline, std::ostream& err) : timeline_(timeline), err_(err) {}

    // Shows the error; returns `code`, the run's exit code unless one came before.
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

    int result() const { return result_; }
    // An interrupt ends the run with its own code, whatever came before.
    void SetResult(int code) { result_ = code; }
    Timeline& timeline() { return timeline_; }
    std::ostream& err() { return err_; }

    // Host calls with a result in the order first made, and how often each
    // gave true and false.
    const std::vector<std::string>& call_order() const { return call_order_; }
    std::pair<int, int> Counts(const std::string& call) const { return call_results_.at(call); }

private:
    Timeline& timeline_;
    std::ostream& err_;
    int result_ = kExitOk;
    std::vector<std::string> call_order_;
    std::map<std::string, std::pair<int, int>> call_results_;
};

}  // namespace zuvi::host
