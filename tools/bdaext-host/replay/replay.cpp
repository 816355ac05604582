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
#include "sim/replay_filter.h"
#include "sim/replay_host.h"
#include "sim/replay_host_object.h"
#include "sim/replay_platform.h"
#include "sim/sim_filter.h"
#include "sim/tk_thread.h"
#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/host/debug_capture.h"
#include "tools/bdaext-host/host/run_events.h"
#include "tools/bdaext-host/replay/replay_pacing.h"

namespace zuvi::host {

namespace {

constexpr size_t kReturnText = 256;
// The first format whose recordings hold creation's calls to the filter
// and the host object's results.
constexpr int kFormatWithPartners = 3;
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
        : o_(o), timeline_(timeline), err_(err), pacing_(o.timeout_ms, ReplayPacing::RealTime()) {}

    int Run();

private:
    int Fail(int code, const std::string& message);
    void Emit(const Event& e) { timeline_.Emit(e); }
    // Waits for the call of record `r`'s time (not with --replay-fast).
    bool WaitUntil(const testkit::Record& r);
    // What a replay of this recording cannot do, as a message; empty when none.
    std::string Unreplayable() const;
    bool HasPartners() const { return recording_.format >= kFormatWithPartners; }
    // The filter creation is given: as the recording says it answered, or,
    // for a recording without the filter's answers, one input pin on the card.
    void MakeFilter();
    std::string FilterReferences() const;
    uint8_t InvokeHostObject(const testkit::Record& r);
    void EmitOpened();
    // The replay's platform in place: a warning when it cannot answer as
    // recorded.
    void InstallPlatform();
    // Makes the host call of record `index`: its return in the recording's words.
    std::string Call(const testkit::Record& r);
    void Report();
    // Makes the host call of record `index` in its turn; false to go no further.
    bool Play(size_t index, const testkit::Record& r);
    // A host thread's calls, each in its turn.
    void PlayLane(const std::string& thread);
    // Creation, then each host thread's calls on a thread of its own (one
    // thread for them all when the recording has one), then destruction.
    void PlayAll();

    const Options& o_;
    Timeline& timeline_;
    std::ostream& err_;
    testkit::RecordingSummary recording_;
    std::unique_ptr<DebugCapture> debug_;
    std::unique_ptr<testkit::PluginLibrary> library_;
    std::unique_ptr<testkit::ReplayScript> script_;
    std::unique_ptr<testkit::ReplayCard> card_;
    std::unique_ptr<testkit::SimFilter> simFilter_;
    std::unique_ptr<testkit::ReplayFilter> replayFilter_;
    IBaseFilter* filter_ = nullptr;
    std::unique_ptr<testkit::ReplayHost> host_;
    std::unique_ptr<testkit::ReplayPlatform> platform_;
    IBdaExtInterface* instance_ = nullptr;
    ReplayPacing pacing_;
    std::atomic<size_t> calls_{0};
    std::atomic<size_t> gapsCut_{0};
    long waitsCut_ = 0;
    long pausesNotTaken_ = 0;
};

int Replay::Fail(int code, const std::string& message) {
    ShowError(timeline_, err_, code, message);
    return code;
}

bool Replay::WaitUntil(const testkit::Record& r) {
    if (o_.replay_fast) return !Interrupted();
    const ReplayPacing::Waited waited = pacing_.WaitFor(r.tMs);
    if (waited.cutMs > 0 && gapsCut_.fetch_add(1) == 0) {
        const std::string note =
            "line " + std::to_string(r.line) + ": the host's call was due in " +
            std::to_string(waited.cutMs + o_.timeout_ms) + " ms; the replay waited --timeout (" +
            std::to_string(o_.timeout_ms) +
            " ms) for it, and waits no longer for any later call: give a longer --timeout (at "
            "most 600000) to wait such gaps out";
        Event w = MakeEvent("warning", "replay", note);
        w.fields.Str("message", note).Int("line", static_cast<int64_t>(r.line));
        Emit(w);
    }
    return waited.reached;
}

void Replay::MakeFilter() {
    if (HasPartners()) {
        replayFilter_ = std::make_unique<testkit::ReplayFilter>(*script_, card_->card);
        filter_ = replayFilter_.get();
        return;
    }
    simFilter_ = std::make_unique<testkit::SimFilter>();
    simFilter_->addPin(testkit::inputPin(&card_->card));
    filter_ = simFilter_.get();
}

std::string Replay::FilterReferences() const {
    return replayFilter_ ? replayFilter_->outstandingReferences()
                         : simFilter_->outstandingReferences();
}

// The recorded host object answers as recorded; a recording without its
// answers (before format 3) is replayed without one, as it always was.
uint8_t Replay::InvokeHostObject(const testkit::Record& r) {
    const auto first = static_cast<uintptr_t>(r.number("first"));
    const auto second = static_cast<uintptr_t>(r.number("second"));
    if (r.isNull("object") || !HasPartners()) {
        return instance_->InvokeHostObject(nullptr, first, second);
    }
    testkit::ReplayHostObject object(*script_);
    return instance_->InvokeHostObject(object.object(), first, second);
}

std::string Replay::Call(const testkit::Record& r) {
    const std::string& op = r.name;
    const char* name = op.c_str();
    if (r.kind == "recording") {
        const std::optional<testkit::Record>& created = recording_.createdRecord;
        const bool hostGiven = !created || !created->isNull("host");
        const bool filterGiven = !created || !created->isNull("filter");
        instance_ = library_->create(hostGiven ? host_.get() : nullptr, 0,
                                     filterGiven ? filter_ : nullptr);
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
    if (op == "InvokeHostObject") return ReturnText(name, InvokeHostObject(r));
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

bool Replay::Play(size_t index, const testkit::Record& r) {
    if (!script_->waitForTurn(index, o_.timeout_ms)) return false;
    if (index != 0 && instance_ == nullptr) return false;
    if (!WaitUntil(r) || !script_->waitForWorker(index, o_.timeout_ms)) return false;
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

void Replay::PlayLane(const std::string& thread) {
    size_t index = 0;
    testkit::Record call;
    while (script_->nextCallOf(thread, o_.timeout_ms, index, call)) {
        if (!Play(index, call)) return;
    }
}

void Replay::PlayAll() {
    testkit::Record creation;
    if (!script_->record(0, creation) || !Play(0, creation)) return;
    // Nothing is called once the instance is gone: each thread's calls end
    // before the first Destroy.
    std::vector<std::string> lanes;
    for (const testkit::HostLane& lane : recording_.lanes) {
        if (lane.lastCall != testkit::Record::kNone) lanes.push_back(lane.thread);
    }
    if (lanes.size() == 1) {
        PlayLane(lanes.front());
    } else {
        std::vector<std::unique_ptr<testkit::TkThread>> threads;
        for (const std::string& lane : lanes) {
            threads.push_back(
                std::make_unique<testkit::TkThread>([this, &lane] { PlayLane(lane); }));
        }
        for (auto& t : threads) t->join();
    }
    testkit::Record destroy;
    if (recording_.destroy != testkit::Record::kNone && !script_->difference() &&
        script_->record(recording_.destroy, destroy)) {
        Play(recording_.destroy, destroy);
    }
}

void Replay::Report() {
    const std::optional<testkit::ReplayDifference> d = script_->difference();
    if (d) {
        Event e = MakeEvent("replay_difference", "replay",
                            "difference at line " + std::to_string(d->line) + ": " + d->message);
        e.details.push_back("recorded: " + (d->recorded.empty() ? "(nothing)" : d->recorded));
        e.details.push_back("replayed: " + (d->replayed.empty() ? "(nothing)" : d->replayed));
        const std::vector<std::string> before = script_->contextOf(d->line);
        if (!before.empty()) e.details.push_back("before it:");
        JsonArray context;
        for (const std::string& c : before) {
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
        .Int("gaps_cut", static_cast<int64_t>(gapsCut_))
        .Int("matched", static_cast<int64_t>(script_->matched()))
        .Int("repeated_polls", static_cast<int64_t>(script_->repeated()))
        .Int("most_held", static_cast<int64_t>(script_->mostHeld()))
        .Int("worker_waits_cut", waitsCut_)
        .Int("pauses_not_taken", pausesNotTaken_);
    Emit(end);
}

// A stall longer than --timeout would be a wait nobody asked for.
std::string Replay::Unreplayable() const {
    const testkit::RecordingSummary& r = recording_;
    if (r.foreignInterfaceLine != 0) {
        return "line " + std::to_string(r.foreignInterfaceLine) +
               ": the pin handed out an interface the replay has none of (only IKsPropertySet "
               "and IUnknown are replayed)";
    }
    if (r.stallLine == 0) return "";
    return "line " + std::to_string(r.stallLine) + ": the command's answer came " +
           std::to_string(r.stallMs) + " ms later, beyond --timeout (" +
           std::to_string(o_.timeout_ms) + " ms): give a longer --timeout to replay it";
}

void Replay::EmitOpened() {
    const testkit::RecordingSummary& r = recording_;
    std::string text = *o_.replay + ": " + std::to_string(r.count) + " records of instance " +
                       std::to_string(r.taken.instance) + " (lines " +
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
        .Int("records", static_cast<int64_t>(r.count))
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
    choice.stallLimitMs = static_cast<int64_t>(o_.timeout_ms);
    if (!testkit::surveyRecordingFile(*o_.replay, recording_, error, choice, Interrupted)) {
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

    script_ = std::make_unique<testkit::ReplayScript>(
        recording_, testkit::recordingFileInput(*o_.replay), GetCurrentThreadId(), o_.strict);
    script_->setStop(Interrupted);
    card_ = std::make_unique<testkit::ReplayCard>(*script_);
    MakeFilter();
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
    pacing_.Start();
    PlayAll();
    if (!script_->difference() && !Interrupted()) {
        script_->waitForWorker(recording_.count, o_.timeout_ms);
    }
    script_->finish();
    if (instance_ != nullptr) library_->destroy(instance_);
    instance_ = nullptr;
    waitsCut_ = platform_->waitsCut();
    pausesNotTaken_ = platform_->pausesNotTaken();
    platform_.reset();
    const std::vector<std::string> problems =
        testkit::auditPartners(card_->card, FilterReferences(), {});
    Emit(CheckEvent(problems));
    library_.reset();
    debug_->Drain();
    debug_.reset();
    // A recording the replay could not hold is refused, not compared.
    const std::optional<testkit::ReplayDifference> refused = script_->difference();
    if (!refused || !refused->refused) Report();
    if (Interrupted()) {
        err_ << "bdaext-host: interrupted\n";
        return kExitInterrupted;
    }
    if (refused && refused->refused) return Fail(kExitFile, *o_.replay + ": " + refused->message);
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
