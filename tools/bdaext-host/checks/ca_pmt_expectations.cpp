/*
 * Checks the files of --expect and --save up front, then at the end saves what the card got and
 * compares it. CheckFiles has to come first, because it fills expected_, which CheckExpectations
 * later reads. Each comparison becomes one event in the log, and the mismatches together make one
 * failure.
 */
#include "tools/bdaext-host/checks/ca_pmt_expectations.h"

#include "sim/text.h"
#include "tools/bdaext-host/output/number_format.h"

namespace zuvi::host {

int CaPmtExpectations::CheckFiles() {
    std::string error;
    if (o_.expect && !ReadExpectations(*o_.expect, expected_, error)) {
        return log_.Fail(kExitFile, error);
    }
    // The expected file has been read into memory by now, so --save may name the same path: its
    // old contents are compared even though the save replaces them.
    if (o_.save && !CheckWritable(*o_.save, error)) return log_.Fail(kExitFile, error);
    return kExitOk;
}

void CaPmtExpectations::CheckExpectations(const CaPmtList& got) {
    std::string error;
    // A failed save does not return, so the comparison below still runs and may log a failure of
    // its own.
    if (o_.save && !WriteExpectations(*o_.save, got, error)) log_.Fail(kExitFile, error);
    if (!o_.expect) return;
    int failed = 0;
    for (const CaPmtCheck& c : CompareCaPmts(expected_, got)) {
        // NotExpected, NotSent and NotTuned count as well as Differs, so a run that tunes only
        // some of the file's programs fails.
        if (c.result != CaPmtCheck::Result::Same) ++failed;
        EmitCheck(c);
    }
    if (failed > 0) {
        log_.Fail(kExitExpectDiffers,
                  Plural(failed, "CA PMT does not match ", "CA PMTs do not match ") + *o_.expect);
    }
}

void CaPmtExpectations::EmitCheck(const CaPmtCheck& c) {
    using Result = CaPmtCheck::Result;
    std::string what =
        "program " + std::to_string(c.program) + " CA PMT " + std::to_string(c.index);
    switch (c.result) {
        case Result::Same:
            what += ": the one expected";
            break;
        case Result::Differs:
            what += ": differs from " + *o_.expect;
            break;
        case Result::NotExpected:
            what += ": sent, but " + *o_.expect + " expects no such CA PMT";
            break;
        case Result::NotSent:
            what += ": expected, not sent in this run";
            break;
        case Result::NotTuned:
            what += ": expected, the program not tuned in this run";
            break;
    }
    Event e = MakeEvent("expect", "host", what);
    e.fields.Int("program", c.program)
        .Int("index", static_cast<int64_t>(c.index))
        .Str("result", CheckResultName(c.result));
    // Only Differs has a CA PMT on both sides with something to list; the other results lack one
    // side or have equal bytes.
    if (c.result == Result::Differs) {
        e.details = ByteDifferences(c.expected, c.got);
        JsonArray lines;
        for (const std::string& line : e.details) lines.Str(line);
        e.fields.Str("expected", testkit::hexDump(c.expected))
            .Str("bytes", testkit::hexDump(c.got))
            .Raw("differences", lines.Text());
    }
    log_.Emit(e);
}

}  // namespace zuvi::host
