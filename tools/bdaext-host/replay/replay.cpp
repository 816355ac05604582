#include "tools/bdaext-host/replay/replay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "include/bda_ext_interface.h"
#include "record/record_line.h"
#include "record/record_lines.h"
#include "sim/audit.h"
#include "sim/plugin_loader.h"
#include "sim/recording_file.h"
#include "sim/replay_card.h"
#include "sim/replay_host.h"
#include "sim/replay_platform.h"
#include "sim/sim_filter.h"
#include "sim/tk_thread.h"
#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/host/debug_capture.h"
#include "tools/bdaext-host/host/run_events.h"

namespace zuvi::host {

namespace {

constexpr size_t kReturnText = 256;
constexpr DWORD kSliceMs = 20;
// The CRC after a recorded section: the plug-in never reads it.
constexpr size_t kSectionCrc = 4;

// Copies a recorded record into a host record of its type; false when the
// recording gave none (null).
template <class T>
bool RecordAs(const testkit::Record& r, const char* key, T& out) {
    std::memset(&out, 0, sizeof out);
    if (r.isNull(key)) return false;
    const std::vector<uint8_t>& bytes = r.bytes(key);
    if (!bytes.empty()) {
        std::memcpy(&out, bytes.data(), bytes.size() < sizeof out ? bytes.size() : sizeof out);
    }
    return true;
}

std::string ReturnText(const char* operation, std::optional<uint8_t> result,
                       const void* record = nullptr, uint32_t size = 0) {
    std::vector<char> text(kReturnText + 2 * size);
    RecordLine line(text.data(), text.size());
    WriteReturn(line, operation, result ? &*result : nullptr, record, size);
    return line.Line();
}

class Replay {
public:
    Replay(const Options& o, Timeline& timeline, std::ostream& err)
        : o_(o), timeline_(timeline), err_(err) {}

    int Run();

private:
    int Fail(int code, const std::string& message);
    void Emit(const Event& e) { timeline_.Emit(e); }
    bool WaitUntil(int64_t recordedMs);
    // What a replay of this recording cannot do, as a message; empty when none.
    std::string Unreplayable() const;
    void EmitOpened();
    // The replay's platform in place: a warning when it cannot answer as
    // recorded.
    void InstallPlatform();
    // Makes the host call of record `index`: its return in the recording's words.
    std::string Call(const testkit::Record& r);
    void Report();
    // Makes the host call of record `index` in its turn; false to go no further.
    bool Play(size_t index);
    // Creation, then each host thread's calls on a thread of its own (one
    // thread for them all when the recording has one), then destruction.
    void PlayAll();

    const Options& o_;
    Timeline& timeline_;
    std::ostream& err_;
    testkit::Recording recording_;
    std::unique_ptr<DebugCapture> debug_;
    std::unique_ptr<testkit::PluginLibrary> library_;
    std::unique_ptr<testkit::ReplayScript> script_;
    std::unique_ptr<testkit::ReplayCard> card_;
    std::unique_ptr<testkit::SimFilter> filter_;
    std::unique_ptr<testkit::ReplayHost> host_;
    std::unique_ptr<testkit::ReplayPlatform> platform_;
    IBdaExtInterface* instance_ = nullptr;
    std::chrono::steady_clock::time_point start_;
    std::atomic<size_t> calls_{0};
    long waitsCut_ = 0;
    long pausesNotTaken_ = 0;
};

int Replay::Fail(int code, const std::string& message) {
    ShowError(timeline_, err_, code, message);
    return code;
}

bool Replay::WaitUntil(int64_t recordedMs) {
    if (o_.replay_fast) return !Interrupted();
    const auto due = start_ + std::chrono::milliseconds(recordedMs);
    while (!Interrupted()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= due) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
        testkit::tkSleep(static_cast<DWORD>(left < kSliceMs ? left : kSliceMs));
    }
    return false;
}

std::string Replay::Call(const testkit::Record& r) {
    const std::string& op = r.name;
    const char* name = op.c_str();
    if (r.kind == "recording") {
        const auto created =
            std::find_if(recording_.records.begin(), recording_.records.end(),
                         [](const testkit::Record& x) { return x.kind == "created"; });
        const bool hostGiven = created == recording_.records.end() || !created->isNull("host");
        const bool filterGiven = created == recording_.records.end() || !created->isNull("filter");
        instance_ = library_->create(hostGiven ? host_.get() : nullptr, 0,
                                     filterGiven ? filter_.get() : nullptr);
        std::vector<char> text(kReturnText);
        RecordLine line(text.data(), text.size());
        WriteCreated(line, hostGiven, filterGiven, instance_ != nullptr ? 1 : 0);
        return line.Line();
    }
    if (op == "Destroy") {
        library_->destroy(instance_);
        instance_ = nullptr;
        return "";
    }
    IBdaExtInterface& p = *instance_;
    if (op == "GetInfo") {
        BdaExtInfo info;
        std::memset(&info, 0xCC, sizeof info);
        const uint8_t result = p.GetInfo(r.isNull("info") ? nullptr : &info);
        return result != 0 ? ReturnText(name, result, &info, sizeof info)
                           : ReturnText(name, result);
    }
    if (op == "SetService") {
        ServiceRecord service;
        // A record the plug-in did not read is given as zeros.
        const bool given = RecordAs(r, "rec", service) || r.isUnread("rec");
        p.SetService(given ? &service : nullptr, static_cast<int32_t>(r.number("apply")));
        return ReturnText(name, std::nullopt);
    }
    if (op == "SendSatCommand") {
        SatCommand command;
        const bool given = RecordAs(r, "rec", command);
        return ReturnText(name, p.SendSatCommand(given ? &command : nullptr));
    }
    if (op == "OnSection") {
        // Never more than the recording holds and the CRC after it: the
        // reader has bounded both, whatever length the host passed.
        const int64_t length = r.number("length");
        std::vector<uint8_t> data = r.bytes("data");
        const size_t read = length > static_cast<int64_t>(kSectionCrc)
                                ? static_cast<size_t>(length) - kSectionCrc
                                : 0;
        data.resize(std::max(data.size(), std::min(read, testkit::kRecordMaxBytes)) + kSectionCrc,
                    0);
        p.OnSection(r.isNull("data") ? nullptr : data.data(), static_cast<int32_t>(length));
        return ReturnText(name, std::nullopt);
    }
    if (op == "AnswerMmi") {
        const std::vector<uint8_t>& bytes = r.bytes("text");
        std::vector<WCHAR> text(bytes.size() / sizeof(WCHAR) + 1, 0);
        if (!bytes.empty()) {
            std::memcpy(text.data(), bytes.data(), bytes.size() / sizeof(WCHAR) * sizeof(WCHAR));
        }
        const auto slot = static_cast<int32_t>(r.number("slot"));
        const auto choice = static_cast<int32_t>(r.number("choice"));
        // An unread text (a menu choice's) is given as an empty one.
        return ReturnText(name,
                          p.AnswerMmi(slot, choice, r.isNull("text") ? nullptr : text.data()));
    }
    if (op == "InvokeHostObject") {
        // The host's object is not in the recording: the call is made without one.
        return ReturnText(name,
                          p.InvokeHostObject(nullptr, static_cast<uintptr_t>(r.number("first")),
                                             static_cast<uintptr_t>(r.number("second"))));
    }
    const auto slot = static_cast<int32_t>(r.number("slot"));
    if (op == "SetLnbPower")
        return ReturnText(name, p.SetLnbPower(static_cast<uint8_t>(r.number("on"))));
    if (op == "EnableCi")
        return ReturnText(name, p.EnableCi(static_cast<uint8_t>(r.number("enable"))));
    if (op == "IsCiEnabled") return ReturnText(name, p.IsCiEnabled());
    if (op == "OpenMmi") return ReturnText(name, p.OpenMmi(slot));
    if (op == "CloseMmi") return ReturnText(name, p.CloseMmi(slot));
    if (op == "ResetService") {
        p.ResetService();
        return ReturnText(name, std::nullopt);
    }
    if (op == "Reserved1") {
        p.Reserved1();
        return ReturnText(name, std::nullopt);
    }
    if (op == "Reserved13") return ReturnText(name, p.Reserved13());
    if (op == "Reserved14") return ReturnText(name, p.Reserved14());
    if (op == "Reserved15") return ReturnText(name, p.Reserved15());
    return ReturnText(name, p.Reserved16());
}

bool Replay::Play(size_t index) {
    const testkit::Record& r = recording_.records[index];
    if (!script_->waitForTurn(index, o_.timeout_ms)) return false;
    if (index != 0 && instance_ == nullptr) return false;
    if (!WaitUntil(r.tMs) || !script_->waitForWorker(index, o_.timeout_ms)) return false;
    if (Interrupted()) return false;
    const std::string call = r.kind == "recording" ? "BdaExt_CreateInstance2" : r.name;
    Event e = MakeEvent("replay_call", "host",
                        "line " + std::to_string(r.line) + ": " + call + " (recorded at " +
                            std::to_string(r.tMs) + " ms, " + r.thread + ")");
    e.fields.Int("line", static_cast<int64_t>(r.line))
        .Str("call", call)
        .Str("thread", r.thread)
        .Int("recorded_ms", r.tMs);
    Emit(e);
    script_->beginCall(index);
    script_->endCall(index, Call(r));
    ++calls_;
    return !script_->difference();
}

void Replay::PlayAll() {
    const std::vector<size_t>& calls = script_->hostCalls();
    if (calls.empty() || !Play(calls.front())) return;
    std::map<std::string, std::vector<size_t>> lanes;
    std::optional<size_t> destroy;
    for (size_t i = 1; i < calls.size() && !destroy; ++i) {
        const testkit::Record& r = recording_.records[calls[i]];
        // Nothing is called once the instance is gone.
        if (r.name == "Destroy") {
            destroy = calls[i];
        } else {
            lanes[r.thread].push_back(calls[i]);
        }
    }
    const auto playLane = [this](const std::vector<size_t>& lane) {
        for (const size_t index : lane) {
            if (!Play(index)) return;
        }
    };
    if (lanes.size() == 1) {
        playLane(lanes.begin()->second);
    } else {
        std::vector<std::unique_ptr<testkit::TkThread>> threads;
        for (const auto& entry : lanes) {
            const std::vector<size_t>* lane = &entry.second;
            threads.push_back(
                std::make_unique<testkit::TkThread>([&playLane, lane] { playLane(*lane); }));
        }
        for (auto& t : threads) t->join();
    }
    if (destroy && !script_->difference()) Play(*destroy);
}

void Replay::Report() {
    const std::optional<testkit::ReplayDifference> d = script_->difference();
    if (d) {
        Event e = MakeEvent("replay_difference", "replay",
                            "difference at line " + std::to_string(d->line) + ": " + d->message);
        e.details.push_back("recorded: " + (d->recorded.empty() ? "(nothing)" : d->recorded));
        e.details.push_back("replayed: " + (d->replayed.empty() ? "(nothing)" : d->replayed));
        if (!d->context.empty()) e.details.push_back("before it:");
        JsonArray context;
        for (const std::string& c : d->context) {
            e.details.push_back("  " + c);
            context.Str(c);
        }
        e.fields.Int("line", static_cast<int64_t>(d->line))
            .Str("message", d->message)
            .Str("recorded", d->recorded)
            .Str("replayed", d->replayed)
            .Raw("context", context.Text());
        Emit(e);
    }
    Event end = MakeEvent(
        "replay_end", "replay",
        std::string(d ? "the plug-in did otherwise than recorded" : "the plug-in did as recorded") +
            ": " + std::to_string(calls_) + " host calls, " + std::to_string(script_->matched()) +
            " records matched, " + std::to_string(script_->repeated()) +
            " poll records ahead of the recording not compared" +
            (o_.replay_fast ? ", " + std::to_string(waitsCut_) + " worker waits cut short, " +
                                  std::to_string(pausesNotTaken_) + " pauses not taken"
                            : std::string()));
    end.fields.Str("result", d ? "differs" : "same")
        .Int("calls", static_cast<int64_t>(calls_))
        .Int("matched", static_cast<int64_t>(script_->matched()))
        .Int("repeated_polls", static_cast<int64_t>(script_->repeated()))
        .Int("worker_waits_cut", waitsCut_)
        .Int("pauses_not_taken", pausesNotTaken_);
    Emit(end);
}

// A stall longer than --timeout would be a wait nobody asked for.
std::string Replay::Unreplayable() const {
    const std::vector<testkit::Record>& r = recording_.records;
    for (const testkit::Record& x : r) {
        if (x.kind == "cmd" && x.partner != testkit::Record::kNone &&
            r[x.partner].tMs - x.tMs > static_cast<int64_t>(o_.timeout_ms)) {
            return "line " + std::to_string(x.line) + ": the command's answer came " +
                   std::to_string(r[x.partner].tMs - x.tMs) + " ms later, beyond --timeout (" +
                   std::to_string(o_.timeout_ms) + " ms): give a longer --timeout to replay it";
        }
    }
    return "";
}

void Replay::EmitOpened() {
    const testkit::Recording& r = recording_;
    std::string text = *o_.replay + ": " + std::to_string(r.records.size()) +
                       " records of instance " + std::to_string(r.taken.instance) + " (lines " +
                       std::to_string(r.taken.firstLine) + " to " +
                       std::to_string(r.taken.lastLine) + ", format " + std::to_string(r.format) +
                       (r.utf16 ? ", UTF-16" : "") + ")" +
                       (o_.replay_fast ? ", host calls at once" : ", host calls at their times");
    JsonArray others;
    for (const testkit::RecordingSpan& s : r.others) {
        others.Str("instance " + std::to_string(s.instance) + " at lines " +
                   std::to_string(s.firstLine) + " to " + std::to_string(s.lastLine) +
                   (s.complete && s.versioned ? "" : " (incomplete)"));
    }
    Event opened = MakeEvent("replay", "replay", text);
    opened.fields.Str("file", *o_.replay)
        .Int("records", static_cast<int64_t>(r.records.size()))
        .Int("instance", r.taken.instance)
        .Int("first_line", static_cast<int64_t>(r.taken.firstLine))
        .Int("format", r.format)
        .Int("other_lines", static_cast<int64_t>(r.otherLines))
        .Int("other_recordings", static_cast<int64_t>(r.others.size()))
        .Raw("others", others.Text())
        .Int("rejoined", static_cast<int64_t>(r.rejoined))
        .Int("lost", r.lost)
        .Bool("fast", o_.replay_fast);
    Emit(opened);
    if (r.others.empty() && r.foreignMarkers == 0) return;
    std::string note;
    if (!r.others.empty()) {
        note = "the file holds " + std::to_string(r.others.size()) +
               " other recordings (another instance, or the host started again within the "
               "capture); this is the last complete one: --replay-instance N takes another";
    }
    if (r.foreignMarkers != 0) {
        note += std::string(note.empty() ? "" : "; ") + std::to_string(r.foreignMarkers) +
                " lines hold 'zuvi-rec ' but no record, taken for another program's";
    }
    Event w = MakeEvent("warning", "replay", note);
    w.fields.Str("message", note);
    Emit(w);
}

void Replay::InstallPlatform() {
    script_->setFast(o_.replay_fast);
    platform_ = std::make_unique<testkit::ReplayPlatform>(*script_, library_->module());
    if (platform_->problem().empty()) return;
    const std::string note = "the platform's results cannot be answered as recorded: " +
                             platform_->problem();
    Event w = MakeEvent("warning", "replay", note);
    w.fields.Str("message", note);
    Emit(w);
}

int Replay::Run() {
    std::string error;
    testkit::ReadChoice choice;
    choice.instance = o_.replay_instance;
    if (!testkit::readRecordingFile(*o_.replay, recording_, error, choice, Interrupted)) {
        if (Interrupted()) {
            err_ << "bdaext-host: interrupted\n";
            return kExitInterrupted;
        }
        return Fail(kExitFile, error);
    }
    EmitOpened();
    if (const std::string problem = Unreplayable(); !problem.empty()) {
        return Fail(kExitFile, *o_.replay + ": " + problem);
    }
    if (recording_.lost > 0) {
        const std::string lost = "the recording lost " + std::to_string(recording_.lost) +
                                 " records (too long for a line): the replay may differ there";
        if (o_.strict) return Fail(kExitFile, lost + " (--strict)");
        Event w = MakeEvent("warning", "replay", lost);
        w.fields.Str("message", lost);
        Emit(w);
    }
    const std::string path = o_.plugin.empty() ? testkit::defaultPluginPath() : o_.plugin;
    // The plug-in's own debugger lines, as in any run.
    debug_ =
        std::make_unique<DebugCapture>([this](const std::string& line) { Emit(DebugEvent(line)); });
    library_ = std::make_unique<testkit::PluginLibrary>(path);
    if (!library_->loaded()) {
        return Fail(kExitPluginLoad, "cannot use the plug-in " + path + ": " + library_->error());
    }
    Emit(LoadEvent(path));

    script_ = std::make_unique<testkit::ReplayScript>(recording_, GetCurrentThreadId(), o_.strict);
    script_->setStop(Interrupted);
    card_ = std::make_unique<testkit::ReplayCard>(*script_);
    filter_ = std::make_unique<testkit::SimFilter>();
    filter_->addPin(testkit::inputPin(&card_->card));
    host_ = std::make_unique<testkit::ReplayHost>(*script_);
    if (o_.verbose) {
        script_->setObserver([this](const testkit::ReplayedCommand& c) {
            Event e = MakeEvent("replay_command", "card",
                                c.name +
                                    (c.repeated ? " (a poll ahead, answered as the last)"
                                                : " from line " + std::to_string(c.line)) +
                                    ", " + std::to_string(c.tookMs) + " ms  [" +
                                    (c.worker ? "worker" : "host") + "]");
            e.fields.Str("command", c.name)
                .Int("line", static_cast<int64_t>(c.line))
                .Bool("repeated", c.repeated)
                .Int("took_ms", c.tookMs)
                .Str("thread", c.worker ? "worker" : "host");
            Emit(e);
        });
    }

    InstallPlatform();
    start_ = std::chrono::steady_clock::now();
    PlayAll();
    if (!script_->difference() && !Interrupted()) {
        script_->waitForWorker(recording_.records.size(), o_.timeout_ms);
    }
    script_->finish();
    if (instance_ != nullptr) library_->destroy(instance_);
    instance_ = nullptr;
    waitsCut_ = platform_->waitsCut();
    pausesNotTaken_ = platform_->pausesNotTaken();
    platform_.reset();
    const std::vector<std::string> problems = testkit::auditPartners(card_->card, *filter_, {});
    Emit(CheckEvent(problems));
    library_.reset();
    debug_->Drain();
    debug_.reset();
    Report();
    if (Interrupted()) {
        err_ << "bdaext-host: interrupted\n";
        return kExitInterrupted;
    }
    if (const auto d = script_->difference()) {
        return Fail(kExitReplayDiffers,
                    "line " + std::to_string(d->line) + " of " + *o_.replay + ": " + d->message);
    }
    if (!problems.empty()) return Fail(kExitPluginFailed, "the plug-in left problems behind");
    return kExitOk;
}

}  // namespace

int RunReplay(const Options& options, Timeline& timeline, std::ostream& err) {
    Replay replay(options, timeline, err);
    const int code = replay.Run();
    Event done = MakeEvent("exit", "host", "exit code " + std::to_string(code));
    done.fields.Int("exit_code", code);
    timeline.Emit(done);
    return code;
}

}  // namespace zuvi::host
