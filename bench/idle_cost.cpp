// An idle instance's worker wakes every 200 ms to find no work; its floor is
// a thread that takes the same timed wait on an event of its own and does
// nothing else, through the same platform layer (natively ours, under Wine
// Wine's), in the same process. Each round has a window with the instances'
// CI enabled, one with as many bare waiting threads, and a quiet one with
// neither, in an order that turns from round to round, so that a drift of a
// shared machine meets all three alike; each window is charged its CPU time
// less the quiet one's. Threads are started before a window opens and ended
// after it closes, so only their idle cycles fall inside it.
//
// The clock. Natively the process's CPU time (ns). Wine's GetProcessTimes
// counts in 10 ms ticks, as much as a whole window costs, so under Wine the
// kernel's own count of each thread (ns, in /proc/<pid>/task/*/schedstat) is
// read through drive Z: instead, less the process's first thread, which
// takes the readings. The process's Linux pid comes from ZUVI_BENCH_UNIX_PID
// (scripts/bench.sh sets it), checked against the process's name. Wine's
// server opens files for the process, so /proc/self/stat read there is the
// server's and gives its pid: its share of each wait (every timed wait is a
// request to it, and it runs the time-out) is read the same way.
#include "bench/idle_cost.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench/host_rig.h"
#include "platform/platform.h"
#include "plugin/corvanta_bda_ext.h"

#ifndef _WIN32
#include <ctime>
#endif

namespace bench {

namespace {

// Before a window opens: past the start of the threads it holds (each is in
// its first wait) and past the end of the last window's (whose exits run on
// after the waits for them have returned).
constexpr DWORD kSettleMs = 300;
constexpr double kIdleTarget = 1.5;

// CPU time by thread id, in ns (natively one entry: the whole process).
using CpuSnapshot = std::map<unsigned long, int64_t>;

// The CPU time from one snapshot to a later one: a thread that ended
// meanwhile takes its time along, one that began brings all of its own.
int64_t cpuBetween(const CpuSnapshot& before, const CpuSnapshot& after) {
    int64_t total = 0;
    for (const auto& [thread, ns] : after) {
        const auto earlier = before.find(thread);
        total += ns - (earlier == before.end() ? 0 : earlier->second);
    }
    return total;
}

#ifdef _WIN32

bool readFile(const std::string& path, std::string& text) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char buffer[512];
    DWORD read = 0;
    const BOOL ok = ReadFile(file, buffer, sizeof buffer - 1, &read, nullptr);
    CloseHandle(file);
    if (!ok) return false;
    text.assign(buffer, read);
    return true;
}

// The threads of the Linux process whose /proc directory is given, by id,
// but the one left out.
bool snapshotTasks(const std::string& process, unsigned long leftOut, CpuSnapshot& snapshot) {
    snapshot.clear();
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((process + "\\task\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return false;
    do {
        char* end = nullptr;
        const unsigned long thread = std::strtoul(entry.cFileName, &end, 10);
        if (end == entry.cFileName || *end != '\0' || thread == leftOut) continue;
        std::string text;
        if (!readFile(process + "\\task\\" + entry.cFileName + "\\schedstat", text)) continue;
        snapshot[thread] = std::strtoll(text.c_str(), nullptr, 10);  // the time run, in ns
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return true;
}

// What the kernel calls the process: its name cut to 15 characters.
bool named(const std::string& process, const std::string& name) {
    std::string comm;
    if (!readFile(process + "\\comm", comm)) return false;
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return !comm.empty() && _strnicmp(comm.c_str(), name.c_str(), 15) == 0 &&
           comm.size() == std::min<size_t>(name.size(), 15);
}

std::string ownName() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string full(path, length < MAX_PATH ? length : 0);
    return full.substr(full.find_last_of("\\/") + 1);
}

class CpuClock {
public:
    CpuClock() {
        const char* pid = std::getenv("ZUVI_BENCH_UNIX_PID");
        if (pid != nullptr && named(std::string("Z:\\proc\\") + pid, ownName())) {
            process_ = std::string("Z:\\proc\\") + pid;
            firstThread_ = std::strtoul(pid, nullptr, 10);
        }
        // The server opens the file, so this is its own stat, its pid first.
        std::string stat;
        if (readFile("Z:\\proc\\self\\stat", stat)) {
            const std::string server = "Z:\\proc\\" + stat.substr(0, stat.find(' '));
            if (named(server, "wineserver") || named(server, "wineserver64")) server_ = server;
        }
    }
    const char* error() const {
        return process_.empty() ? "no per-thread CPU clock: run under Wine with "
                                  "ZUVI_BENCH_UNIX_PID set to the process's pid (scripts/bench.sh)"
                                : nullptr;
    }
    bool hasServer() const { return !server_.empty(); }
    // Without the process's first thread, which takes the readings: each
    // file it reads is a few requests to the server.
    bool process(CpuSnapshot& snapshot) const {
        return snapshotTasks(process_, firstThread_, snapshot);
    }
    bool server(CpuSnapshot& snapshot) const {
        snapshot.clear();
        return !hasServer() || snapshotTasks(server_, 0, snapshot);
    }

private:
    std::string process_;
    unsigned long firstThread_ = 0;
    std::string server_;
};

#else

class CpuClock {
public:
    const char* error() const { return nullptr; }
    bool hasServer() const { return false; }
    bool process(CpuSnapshot& snapshot) const {
        timespec now{};
        if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return false;
        snapshot = {{0, int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec}};
        return true;
    }
    bool server(CpuSnapshot& snapshot) const {
        snapshot.clear();
        return true;
    }
};

#endif

// Threads that take the worker's timed wait, each on an event of its own,
// until their event is set; started spacingMs apart, as the workers are.
class BareWaiters {
public:
    BareWaiters(int count, DWORD spacingMs) {
        for (int i = 0; i < count; ++i) {
            if (i > 0) Sleep(spacingMs);
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (event == nullptr) return;
            HANDLE thread = CreateThread(nullptr, 0, &BareWaiters::main, event, 0, nullptr);
            if (thread == nullptr) {
                CloseHandle(event);
                return;
            }
            waiters_.push_back({event, thread});
        }
        started_ = true;
    }
    ~BareWaiters() {
        for (const Waiter& waiter : waiters_) SetEvent(waiter.event);
        for (const Waiter& waiter : waiters_) {
            WaitForSingleObject(waiter.thread, INFINITE);
            CloseHandle(waiter.thread);
            CloseHandle(waiter.event);
        }
    }
    BareWaiters(const BareWaiters&) = delete;
    BareWaiters& operator=(const BareWaiters&) = delete;
    bool started() const { return started_; }

private:
    static DWORD WINAPI main(LPVOID event) {
        while (WaitForSingleObject(static_cast<HANDLE>(event), kWorkerWaitMs) == WAIT_TIMEOUT) {
        }
        return 0;
    }
    struct Waiter {
        HANDLE event;
        HANDLE thread;
    };
    std::vector<Waiter> waiters_;
    bool started_ = false;
};

struct Window {
    int64_t processNs = 0;
    int64_t serverNs = 0;
};

bool measureWindow(const CpuClock& clock, int windowMs, Window& window) {
    Sleep(kSettleMs);
    // The server's readings inside the process's: the server's work for the
    // process's readings stays out of its window.
    CpuSnapshot process;
    CpuSnapshot server;
    if (!clock.process(process) || !clock.server(server)) return false;
    Sleep(static_cast<DWORD>(windowMs));
    CpuSnapshot processAfter;
    CpuSnapshot serverAfter;
    if (!clock.server(serverAfter) || !clock.process(processAfter)) return false;
    window.processNs = cpuBetween(process, processAfter);
    window.serverNs = cpuBetween(server, serverAfter);
    return true;
}

enum class Load { kInstances, kBareWaits, kQuiet };

bool measureLoad(Load load, std::vector<std::unique_ptr<HostRig>>& rigs, const CpuClock& clock,
                 int windowMs, Window& window) {
    // Started apart, the threads wake apart, each alone as one instance's
    // worker would, and both loads in the same pattern (back to back, each
    // load's threads would be as far apart as its own start takes).
    const DWORD spacingMs = kWorkerWaitMs / static_cast<DWORD>(rigs.size());
    if (load == Load::kQuiet) return measureWindow(clock, windowMs, window);
    if (load == Load::kBareWaits) {
        const BareWaiters waiters(static_cast<int>(rigs.size()), spacingMs);
        return waiters.started() && measureWindow(clock, windowMs, window);
    }
    bool enabled = true;
    for (size_t i = 0; enabled && i < rigs.size(); ++i) {
        if (i > 0) Sleep(spacingMs);
        enabled = rigs[i]->instance->EnableCi(1) != 0 && rigs[i]->instance->IsCiEnabled() != 0;
    }
    const bool ok = enabled && measureWindow(clock, windowMs, window);
    for (auto& rig : rigs) rig->instance->EnableCi(0);
    return ok;
}

}  // namespace

IdleCost measureIdleCost(int instances, int windowMs, int rounds) {
    IdleCost cost;
    const CpuClock clock;
    if ((cost.error = clock.error()) != nullptr) return cost;
    std::vector<std::unique_ptr<HostRig>> rigs;
    for (int i = 0; i < instances; ++i) {
        rigs.push_back(std::make_unique<HostRig>());
        if (rigs.back()->instance == nullptr) {
            cost.error = "no instance";
            return cost;
        }
    }
    const double perSecond = 1e3 / windowMs / instances;
    std::vector<double> serverInstance;
    std::vector<double> serverFloor;
    constexpr Load kLoads[] = {Load::kInstances, Load::kBareWaits, Load::kQuiet};
    for (int round = 0; round < rounds; ++round) {
        Window windows[3];
        for (int i = 0; i < 3; ++i) {
            const Load load = kLoads[(round + i) % 3];
            if (!measureLoad(load, rigs, clock, windowMs, windows[static_cast<int>(load)])) {
                cost.error = "a window could not be measured";
                return cost;
            }
        }
        const Window& quiet = windows[static_cast<int>(Load::kQuiet)];
        auto charge = [&](Load load, int64_t Window::*part) {
            return static_cast<double>(windows[static_cast<int>(load)].*part - quiet.*part) *
                   perSecond;
        };
        cost.rounds.push_back({charge(Load::kInstances, &Window::processNs),
                               charge(Load::kBareWaits, &Window::processNs)});
        serverInstance.push_back(charge(Load::kInstances, &Window::serverNs));
        serverFloor.push_back(charge(Load::kBareWaits, &Window::serverNs));
    }
    if (clock.hasServer()) {
        cost.serverInstanceNsPerSecond = medianOf(serverInstance);
        cost.serverFloorNsPerSecond = medianOf(serverFloor);
    }
    cost.measured = true;
    return cost;
}

void addIdleCost(const IdleCost& cost, std::vector<Row>& rows, std::vector<Note>& notes) {
    Row row = roundsRow("one idle instance with CI enabled, CPU per second",
                        "a bare 200 ms timed wait, CPU per second", kIdleTarget, cost.rounds);
    row.measured = row.measured && cost.measured;
    rows.push_back(row);
    if (!cost.measured) {
        notes.push_back({"idle cost not measured", cost.error != nullptr ? cost.error : "-"});
        return;
    }
    if (cost.serverInstanceNsPerSecond >= 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%s for an idle instance, %s for a bare wait",
                      formatNs(cost.serverInstanceNsPerSecond).c_str(),
                      formatNs(cost.serverFloorNsPerSecond).c_str());
        notes.push_back({"the wine server's CPU per second", text});
    }
}

}  // namespace bench
