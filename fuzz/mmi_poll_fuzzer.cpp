// libFuzzer target: the device's records from a hostile module. Whatever CI
// state and MMI object records the card returns, through OpenMmi's status
// reports, the worker's state read and its MMI polls, every host record is
// exactly what the device's records call for (texts up to their NUL or
// their field's end, at most 255 units, Count 0 to 9, the status report
// taken from the state read just before it), and no byte is read or written
// outside either record (AddressSanitizer). The whole plug-in runs over the
// simulated card, its worker in lock step (fuzz/lockstep_worker.h).
//
// Input layout (the seeds, `mmi_poll_fuzzer -write_seeds=DIR`, follow it):
//   byte 0   the service cookie's pattern (testkit::cookiePattern)
//   byte 1   polls: 1 + (byte % 8)
//   byte 2   bit 0: a failed read leaves 0xA5 garbage in its record
//   then records, each a tag byte and the record's bytes:
//     tag bit 0  0: a CiState (48 bytes), 1: an MmiObject (1,684 bytes)
//     tag bit 1  the read that gets this record fails
// Bytes past the input's end read as zero. The card serves the states to
// its state reads and the objects to its MMI reads, each list in order and
// round again when used up; an empty list serves zeros (no module, a
// closed menu).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_rig.h"
#include "fuzz/host_record_checks.h"
#include "fuzz/input_reader.h"
#include "fuzz/lockstep_worker.h"
#include "fuzz/seed_writer.h"
#include "sim/builders.h"
#include "sim/cam_model.h"
#include "sim/command_table.h"
#include "testkit/mmi_records.h"
#include "testkit/service_record_builder.h"

namespace {

using testkit::HostEntry;
using zuvi_fuzz::Require;
using zuvi_fuzz::TraceEvent;
using zuvi_fuzz::Violation;

constexpr uint8_t kTagObject = 0x01;
constexpr uint8_t kTagFails = 0x02;
constexpr int kMaxPolls = 8;
// OpenMmi's two reports, the worker's PollState read, two per poll.
constexpr int kMaxStateReads = 3 + 2 * kMaxPolls;

struct Script {
    ServiceCookie cookie{};
    int polls = 1;
    bool scribble = false;
    std::vector<CiState> states;
    std::vector<bool> stateFails;
    std::vector<MmiObject> objects;
    std::vector<bool> objectFails;
};

Script Decode(const uint8_t* data, size_t size) {
    zuvi_fuzz::InputReader in(data, size);
    Script s;
    s.cookie = testkit::cookiePattern(in.Byte());
    s.polls = 1 + in.Byte() % kMaxPolls;
    s.scribble = (in.Byte() & 1) != 0;
    while (!in.AtEnd()) {
        const uint8_t tag = in.Byte();
        const bool fails = (tag & kTagFails) != 0;
        if ((tag & kTagObject) != 0) {
            s.objects.push_back(in.Record<MmiObject>());
            s.objectFails.push_back(fails);
        } else {
            s.states.push_back(in.Record<CiState>());
            s.stateFails.push_back(fails);
        }
    }
    return s;
}

// What the card served, read by read; filled on the plug-in's threads, read
// once the worker is held again.
struct Served {
    std::vector<CiState> states;
    std::vector<MmiObject> objects;
    size_t statesChecked = 0;
    size_t objectsChecked = 0;
};

template <class T>
T Pick(const std::vector<T>& list, size_t call) {
    T record;
    std::memset(&record, 0, sizeof record);
    if (!list.empty()) record = list[call % list.size()];
    return record;
}

void ProgramCard(testkit::SimCard& card, const Script& s, Served& served) {
    card.setScribbleOnFailure(s.scribble);
    // Calls are counted from 1 since the card was made; nothing before
    // OpenMmi reads the state or the MMI.
    for (int call = 0; call < kMaxStateReads; ++call) {
        if (!s.stateFails.empty() && s.stateFails[call % s.stateFails.size()]) {
            card.setResult(QORLIX_IOCTL_CI_GET_STATE, testkit::kCardDeviceFailure, call + 1);
        }
    }
    for (int call = 0; call < kMaxPolls; ++call) {
        if (!s.objectFails.empty() && s.objectFails[call % s.objectFails.size()]) {
            card.setResult(QORLIX_IOCTL_CI_GET_MMI, testkit::kCardDeviceFailure, call + 1);
        }
    }
    card.setHook([&card, &s, &served](const testkit::RecordedCommand& command) {
        if (command.code == QORLIX_IOCTL_CI_GET_STATE) {
            const CiState state = Pick(s.states, served.states.size());
            card.setCiState(state);
            card.cam().insert(state.CamStatus);
            served.states.push_back(state);
        } else if (command.code == QORLIX_IOCTL_CI_GET_MMI) {
            const MmiObject object = Pick(s.objects, served.objects.size());
            card.setMmiObject(object);
            served.objects.push_back(object);
        }
    });
}

// Walks one stretch of traffic against what the served records call for.
class Walk {
public:
    Walk(std::vector<TraceEvent> events, Served& served, const ServiceCookie& cookie)
        : events_(std::move(events)), served_(served), cookie_(cookie) {}

    void Command(uint32_t code) {
        const TraceEvent& e = Next("a device command");
        if (!e.Is(code)) Violation("expected " + testkit::commandName(code) + ", got " + Name(e));
        failed_ = FAILED(e.command.result);
    }

    // The state as the plug-in may act on it: nothing after a failed read.
    CiState State() {
        Command(QORLIX_IOCTL_CI_GET_STATE);
        Require(served_.statesChecked < served_.states.size(), "a state read the card never saw");
        CiState state = served_.states[served_.statesChecked++];
        if (failed_) std::memset(&state, 0, sizeof state);
        return state;
    }

    // The object, or null when its read failed.
    const MmiObject* Object() {
        Command(QORLIX_IOCTL_CI_GET_MMI);
        Require(served_.objectsChecked < served_.objects.size(), "an MMI read the card never saw");
        const MmiObject* object = &served_.objects[served_.objectsChecked++];
        return failed_ ? nullptr : object;
    }

    // The report of slot after its state read; titled by the object when
    // one is given and a module is present.
    void Status(int32_t slot, const CiState& state, const MmiObject* titled) {
        const int32_t status = slot == 0 && state.CamStatus != 0 ? 2 : 0;
        const testkit::WString text =
            titled != nullptr && status == 2
                ? testkit::hostTextOf(titled->Title, sizeof titled->Title)
                : testkit::hostTextOf(testkit::kNoModuleStatusText,
                                      sizeof testkit::kNoModuleStatusText);
        const CiStatusMsg want = testkit::expectedStatus(cookie_, slot, status, text);
        Record(HostEntry::OnCiStatus, &want, sizeof want);
    }

    void Forward(const MmiObject& object) {
        const std::unique_ptr<MmiMenuMsg> menu = testkit::expectedMenu(object, cookie_);
        if (!menu) return;
        Record(HostEntry::OnMmiMenu, menu.get(), sizeof *menu);
        if (object.Type != kMmiTypeEnquiry) return;
        const MmiEnquiryMsg enquiry = testkit::expectedEnquiry(object, cookie_);
        Record(HostEntry::OnMmiEnquiry, &enquiry, sizeof enquiry);
    }

    void End() {
        if (next_ < events_.size())
            Violation("more traffic than called for: " + Name(events_[next_]));
    }

private:
    const TraceEvent& Next(const char* what) {
        if (next_ >= events_.size()) Violation(std::string("traffic ended, expected ") + what);
        return events_[next_++];
    }

    void Record(HostEntry entry, const void* want, size_t size) {
        const TraceEvent& e = Next(testkit::entryName(entry));
        if (!e.Is(entry)) {
            Violation(std::string("expected ") + testkit::entryName(entry) + ", got " + Name(e));
        }
        zuvi_fuzz::CheckHostRecord(e.call, cookie_);
        const std::string difference = testkit::firstDifference(e.call.record, want, size);
        if (!difference.empty()) {
            Violation(std::string(testkit::entryName(entry)) + " record: " + difference);
        }
    }

    static std::string Name(const TraceEvent& e) {
        return e.isCommand ? e.command.name() : testkit::entryName(e.call.entry);
    }

    std::vector<TraceEvent> events_;
    Served& served_;
    const ServiceCookie& cookie_;
    size_t next_ = 0;
    bool failed_ = false;
};

void CheckOpen(Walk w) {
    w.Command(QORLIX_IOCTL_CI_INIT_MMI);
    const CiState first = w.State();
    w.Status(0, first, nullptr);
    const CiState second = w.State();
    w.Status(1, second, nullptr);
    w.End();
}

void CheckPoll(Walk w) {
    const CiState state = w.State();
    if (state.CamStatus == 0) {
        w.Status(0, w.State(), nullptr);
    } else if (const MmiObject* object = w.Object()) {
        w.Status(0, w.State(), object);
        w.Forward(*object);
    }
    w.End();
}

zuvi_fuzz::LockstepWorker* g_worker = nullptr;

// --- Seeds: the kit's module screens and the records a hostile one sends ---

class SeedInput {
public:
    SeedInput(uint8_t cookie, int polls, bool scribble) {
        bytes_ = {cookie, static_cast<uint8_t>(polls - 1), static_cast<uint8_t>(scribble)};
    }
    SeedInput& State(uint32_t camStatus, bool fails = false) {
        CiState state;
        std::memset(&state, 0, sizeof state);
        state.CamStatus = camStatus;
        return Add(fails ? kTagFails : 0, &state, sizeof state);
    }
    SeedInput& Object(const MmiObject& object, bool fails = false) {
        return Add(static_cast<uint8_t>(kTagObject | (fails ? kTagFails : 0)), &object,
                   sizeof object);
    }
    std::vector<uint8_t> Bytes() const { return bytes_; }

private:
    SeedInput& Add(uint8_t tag, const void* record, size_t size) {
        bytes_.push_back(tag);
        const auto* p = static_cast<const uint8_t*>(record);
        bytes_.insert(bytes_.end(), p, p + size);
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

std::vector<zuvi_fuzz::Seed> Seeds() {
    std::vector<zuvi_fuzz::Seed> seeds;
    const testkit::CamScript script = testkit::CamModel::defaultScript();
    for (const testkit::CamScreen& screen : script.screens) {
        seeds.push_back(
            {"screen_" + screen.name,
             SeedInput(0x40, 2, false).State(1).Object(testkit::CamModel::render(screen)).Bytes()});
    }
    const struct {
        const char* name;
        MmiObject object;
    } hostile[] = {
        {"menu_full_fields", testkit::filledMmiObject('A', kMmiTypeMenu, 9)},
        {"list_full_fields_euro", testkit::filledMmiObject(0x80, kMmiTypeList, 9)},
        {"enquiry_full_fields", testkit::filledMmiObject('A', kMmiTypeEnquiry, 9)},
        {"closed_full_fields", testkit::filledMmiObject('A', kMmiTypeClosed, 9)},
        {"items_int_min", testkit::filledMmiObject('A', kMmiTypeMenu, INT32_MIN)},
        {"items_minus_1", testkit::filledMmiObject('A', kMmiTypeList, -1)},
        {"items_10", testkit::filledMmiObject('A', kMmiTypeMenu, 10)},
        {"items_int_max", testkit::filledMmiObject(0x9D, kMmiTypeList, INT32_MAX)},
        {"type_4", testkit::filledMmiObject('A', 4, 9)},
        {"type_ffffffff", testkit::filledMmiObject(0xFF, 0xFFFFFFFFu, 9)},
    };
    for (const auto& h : hostile) {
        seeds.push_back(
            {h.name, SeedInput(0x51, 1, false).State(0x7FFFFFFF).Object(h.object).Bytes()});
    }
    MmiObject pin = testkit::CamModel::render(*testkit::CamModel().screen("pin"));
    seeds.push_back(
        {"failed_reads_with_garbage",
         SeedInput(0x62, 4, true).State(1).State(1, true).Object(pin, true).Object(pin).Bytes()});
    seeds.push_back({"module_leaves_between_reads",
                     SeedInput(0x73, 3, false).State(1).State(0).Object(pin).Bytes()});
    seeds.push_back({"no_module", SeedInput(0x00, 2, false).State(0).Bytes()});
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_worker = zuvi_fuzz::StartRigFuzzer(*argc, *argv, &Seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Script script = Decode(data, size);
    Served served;
    zuvi_fuzz::FuzzRig rig(*g_worker);
    ProgramCard(rig.card, script, served);
    Require(rig.Create(), "no instance on a card that works");
    IBdaExtInterface* plugin = rig.instance();
    const ServiceRecord service = testkit::ServiceRecordBuilder().cookie(script.cookie).build();
    plugin->SetService(&service, 1);
    Require(plugin->EnableCi(1) == 1, "EnableCi(1) refused on a card with a CI slot");
    g_worker->Settle();
    rig.Take();

    Require(plugin->OpenMmi(0) == 1, "OpenMmi(0) refused");
    CheckOpen(Walk(rig.Take(), served, script.cookie));
    // The wake OpenMmi posted: one state read, nothing for the host.
    Require(g_worker->Cycle(), "no worker to serve OpenMmi's post");
    {
        Walk w(rig.Take(), served, script.cookie);
        w.State();
        w.End();
    }
    for (int i = 0; i < script.polls; ++i) {
        Require(g_worker->Cycle(), "no worker to poll");
        CheckPoll(Walk(rig.Take(), served, script.cookie));
    }
    rig.Destroy();
    rig.card.setHook(nullptr);
    return 0;
}
