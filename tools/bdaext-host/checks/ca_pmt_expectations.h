// --expect and --save in a run: the expected file read and the saved one
// found writable before anything else runs, and at the end every CA PMT the
// card received saved and compared, each comparison shown.
#pragma once

#include "tools/bdaext-host/checks/expectations.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/host/run_log.h"

namespace zuvi::host {

class CaPmtExpectations {
public:
    CaPmtExpectations(const Options& options, RunLog& log) : o_(options), log_(log) {}

    int CheckFiles();
    // `got`: every CA PMT of the run, in the order the card received them.
    void CheckExpectations(const CaPmtList& got);

private:
    void EmitCheck(const CaPmtCheck& check);

    const Options& o_;
    RunLog& log_;
    CaPmtList expected_;
};

}  // namespace zuvi::host
