// The platform of a replay: the plug-in's platform calls that decide what
// it does (creating its wake event and its worker's thread, the worker's
// clock, the plug-in's own pauses) are compared and answered from the
// recording through the script; every other call, and every call of the
// replay's own threads, goes to the system as it is. A recording of a format
// without platform results is answered by the system throughout.
//
// Natively the answers go in through the platform layer's seams, which are
// process-wide: they tell the plug-in's calls from the replay's own by the
// calling thread. On Windows the plain plug-in calls kernel32 through its
// import table, so the loaded module's entries for those functions (and its
// lock entry, where the order of threads needs it) are pointed at the
// replay's while it lives (sim/import_patch.h).
#pragma once

#include <atomic>
#include <string>

#include "platform/platform.h"
#include "sim/replay_card.h"

namespace testkit {

class ReplayPlatform {
public:
    // `module` is the loaded plug-in's (PluginLibrary::module()); one
    // replay platform at a time in a process.
    ReplayPlatform(ReplayScript& script, void* module);
    ~ReplayPlatform();
    ReplayPlatform(const ReplayPlatform&) = delete;
    ReplayPlatform& operator=(const ReplayPlatform&) = delete;

    // What could not be put in place, for the replay's output; empty when
    // every answer is the recording's.
    const std::string& problem() const { return problem_; }
    // What --replay-fast spared: the worker's waits ended at once as time-
    // outs, the plug-in's pauses not taken.
    long waitsCut() const { return waitsCut_.load(); }
    long pausesNotTaken() const { return pausesNotTaken_.load(); }

    // The answers, each on the calling thread.
    bool creationFails(const char* name);  // CreateEventW, CreateThread
    DWORD tick();
    void pause(DWORD milliseconds);
    DWORD wait(HANDLE handle, DWORD milliseconds);
    // A thread of the plug-in's is about to take one of its locks.
    void lockEntry();

private:
    DWORD workerWait(HANDLE handle, DWORD milliseconds);
    void install(void* module);
    void uninstall();

    // The answers under way, on any thread.
    struct InFlight {
        explicit InFlight(std::atomic<long>& count) : count_(count) { ++count_; }
        ~InFlight() { --count_; }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        std::atomic<long>& count_;
    };

    ReplayScript& script_;
    std::atomic<long> inFlight_{0};
    const DWORD base_;  // the tick a recorded 0 ms stands for
    std::string problem_;
    std::atomic<long> waitsCut_{0};
    std::atomic<long> pausesNotTaken_{0};
};

}  // namespace testkit
