// The simulator's exit codes.
#pragma once

namespace zuvi::host {

// Exit codes, as --help and the documentation list them.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 2,           // unknown option, missing or malformed value
    kExitFile = 3,            // the stream file cannot be opened or read
    kExitNotTs = 4,           // the file holds no MPEG transport stream
    kExitNoPsi = 5,           // no PAT, or no PMT for the program, within the file
    kExitNoProgram = 6,       // no such program, or no such track in it
    kExitPluginLoad = 7,      // the plug-in does not load, lacks an export, gives no instance
    kExitPluginFailed = 8,    // a call the plug-in refused, or a wait for it that timed out
    kExitMmiMismatch = 9,     // --strict: an MMI answer that is not on the screen or not its length
    kExitExpectDiffers = 10,  // a CA PMT that differs from --expect
    kExitReplayDiffers = 11,  // --replay: the plug-in did otherwise than recorded
    kExitInterrupted = 130,   // Ctrl-C: the run was torn down early
};

}  // namespace zuvi::host
