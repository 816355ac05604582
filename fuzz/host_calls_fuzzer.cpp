// libFuzzer target: any sequence of host calls on one instance over the
// simulated card. The input is decoded into operations (creation, every
// operation of the interface table with arbitrary records, sections,
// lengths, slots, choices and texts, destruction), into what the card and
// its module answer (failures, garbage, module presence and screens) and
// into the worker's time (cycles run in lock step, a tick count moved on).
// Checked on every input:
//   - the host sees no call after destruction, of Reserved0 or with a null
//     record, and every record it gets is well formed (host_record_checks.h)
//     and carries the cookie of the service then set;
//   - every section id the host handed out is stopped at most once, never an
//     id it did not hand out or a negative one, and none is left running
//     after a service change, a reset, disabling, a CA PMT sent or
//     destruction; each request asks for the PMT PID and program then set;
//   - every CA PMT the card receives is exactly the builder's reference for
//     a section delivered for the service then set (see Candidates);
//   - every device command is well formed (the card's checks), and each host
//     operation's result and device traffic are what its arguments call for;
//   - after destruction every thread, kernel object and COM reference of the
//     plug-in is back, and at the end a plain channel change still reaches
//     the module with the exact CA PMT.
//
// The input's first byte lays out the filter's pins (fuzz_rig.h); the rest
// are operations. The seeds (`host_calls_fuzzer -write_seeds=DIR`) are op
// sequences written with the Program encoder below, which mirrors the
// decoder field by field.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/ca_pmt_reference.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_rig.h"
#include "fuzz/host_record_checks.h"
#include "fuzz/input_reader.h"
#include "fuzz/lockstep_worker.h"
#include "fuzz/seed_writer.h"
#include "plugin/corvanta_bda_ext.h"
#include "sim/builders.h"
#include "sim/cam_model.h"
#include "sim/command_table.h"
#include "sim/text.h"
#include "testkit/mmi_records.h"
#include "testkit/reference_pmt.h"
#include "testkit/service_record_builder.h"

namespace {

using testkit::HostEntry;
using zuvi_fuzz::Bytes;
using zuvi_fuzz::InputReader;
using zuvi_fuzz::Require;
using zuvi_fuzz::TraceEvent;
using zuvi_fuzz::Violation;
using Trace = std::vector<TraceEvent>;

// An operation starts with one byte taken modulo kOpCount, so 0 and 18 both mean kCreate. The
// values are the input format: inserting one or changing the order gives stored inputs another
// meaning. A new operation needs a case in Session::Do and an encoder in Program, and even at the
// end it changes how bytes from 18 up are read.
enum Op : uint8_t {
    kCreate,
    kDestroy,
    kSetService,
    kResetService,
    kOnSection,
    kEnableCi,
    kOpenMmi,
    kAnswerMmi,
    kCloseMmi,
    kSendSatCommand,
    kSetLnbPower,
    kCycle,
    kAdvanceTick,
    kCardFailure,
    kCam,
    kQueueIds,
    kGetInfo,
    kHostCallback,
    kOpCount,
};

constexpr size_t kMaxOps = 96;
// SetService takes its apply argument from here by the low two flag bits. The model treats
// everything but 0 as true. 0x100 has a low byte of 0, so an implementation that looked at one
// byte would be caught.
constexpr int32_t kApplyValues[] = {0, 1, 0x100, -1};
// DiSEqC framing bytes: 0xE0 opens a command sent for the first time, 0xE1 the same command
// repeated. The model in SendSatCommand swaps one for the other after the first transmission.
constexpr uint8_t kDiseqcFirst = 0xE0;
constexpr uint8_t kDiseqcRepeated = 0xE1;
// Ids the fuzzer queues lie far above the recording host's own count (7, 8,
// ...), so every id handed out is handed out once.
constexpr int32_t kQueuedIdBase = 1 << 24;

// CardFailure picks from this table by index, so its order is part of the input format, like that
// of Op. Program::Fail looks the index up by code.
const uint32_t kCommands[] = {
    QORLIX_IOCTL_DISEQC_TRANSMIT,  QORLIX_IOCTL_CONFIG_WRITE, QORLIX_IOCTL_CONFIG_READ,
    QORLIX_IOCTL_DEVICE_INFO_READ, QORLIX_IOCTL_LNB_CONTROL,  QORLIX_IOCTL_CI_GET_STATE,
    QORLIX_IOCTL_CI_INIT_MMI,      QORLIX_IOCTL_CI_GET_MMI,   QORLIX_IOCTL_CI_ANSWER,
    QORLIX_IOCTL_CI_CLOSE_MMI,     QORLIX_IOCTL_CI_SEND_PMT,
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// The host calls a callback may come from.
const HostEntry kCallbackEntries[] = {HostEntry::StartSectionFilter, HostEntry::StopSectionFilter,
                                      HostEntry::OnMmiMenu, HostEntry::OnCiStatus};

// --- Field decoders shared by the decoder and the seed encoder ---

int32_t SlotFrom(InputReader& in) {
    // Three quarters of the byte values give slot 0, the one the model expects to be served, so
    // that most inputs get past the slot test. 0xC0 to 0xDF give slot 1; from 0xE0 the slot is a
    // 32-bit value of its own, which may be negative.
    const uint8_t b = in.Byte();
    if (b < 0xC0) return 0;
    if (b < 0xE0) return 1;
    return in.I32();
}

int32_t ChoiceFrom(InputReader& in) {
    // Half of the values give -1, which stands for an enquiry answer. 0x80 to 0xEF give a menu
    // choice of 0 to 15, as 0x83 gives 3. From 0xF0 the choice is a 32-bit value of its own.
    const uint8_t b = in.Byte();
    if (b < 0x80) return -1;
    if (b < 0xF0) return b & 0x0F;
    return in.I32();
}

uint16_t Le16At(const void* record, size_t offset) {
    const auto* p = static_cast<const uint8_t*>(record) + offset;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint16_t ProgramOf(const ServiceRecord& s) {
    return Le16At(&s, offsetof(ServiceRecord, ProgramNumber));
}
uint16_t PmtPidOf(const ServiceRecord& s) { return Le16At(&s, offsetof(ServiceRecord, PmtPid)); }
uint16_t PrimaryOf(const ServiceRecord& s) {
    return Le16At(&s, offsetof(ServiceRecord, PrimaryPid));
}
int32_t SecondPidOf(const ServiceRecord& s) {
    // A negative SelectedTrack means there is no second PID, expressed as 0. The field is one
    // signed byte, so 0xFF in the input is -1.
    const int8_t selected = s.SelectedTrack;
    return selected < 0 ? 0 : Le16At(&s, ServiceTrackPidOffset(selected));
}

// The CAM's screens and hostile objects the card may be told to serve.
std::vector<MmiObject> MmiObjects() {
    // The module's own screens come first and the extreme objects last. The kCam operation
    // addresses this list by index modulo its size, and seeds use such indices, so a change of
    // order or size makes them serve other objects.
    std::vector<MmiObject> objects;
    for (const testkit::CamScreen& screen : testkit::CamModel::defaultScript().screens) {
        objects.push_back(testkit::CamModel::render(screen));
    }
    for (uint32_t type : {kMmiTypeMenu, kMmiTypeList, kMmiTypeEnquiry, 9u}) {
        objects.push_back(
            testkit::filledMmiObject(0x80, type, type == kMmiTypeList ? INT32_MIN : INT32_MAX));
    }
    return objects;
}

// The AnswerMmi record the module is to receive for an enquiry answer:
// the text up to its NUL, cut to 255 units and never between the halves of
// a pair, in Windows-1252 by the kit's own tables.
MmiObject ExpectedAnswer(int32_t choice, const WCHAR* text) {
    // The record is cleared as a whole because the comparison covers each byte, padding and the
    // unused tail of the text included. A choice other than -1 is a menu answer, and a text given
    // with it is ignored.
    MmiObject answer;
    std::memset(&answer, 0, sizeof answer);
    if (choice != -1) {
        answer.Choice = static_cast<uint32_t>(choice);
        answer.Type = kMmiAnswerMenu;
        return answer;
    }
    answer.Type = kMmiAnswerEnquiry;
    if (text == nullptr) return answer;
    size_t n = 0;
    while (text[n] != 0) ++n;
    // One byte stays free for a terminating NUL. If the cut falls inside a surrogate pair, the
    // first half goes too: with a high surrogate as unit 254 of a longer text, n drops from 255 to
    // 254. The loop below also strips unpaired high surrogates from the end of a text that needed
    // no cut.
    n = std::min<size_t>(n, sizeof answer.AnswerText - 1);
    while (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    const std::string bytes = testkit::utf8ToWindows1252(testkit::utf16ToUtf8(text, n));
    std::memcpy(answer.AnswerText, bytes.data(), bytes.size());
    answer.AnswerLength = static_cast<uint32_t>(bytes.size());
    return answer;
}

LnbParams ExpectedLnb(uint8_t power, const SatCommand* command) {
    // Without a command the record carries the power and zeros, which is what SetLnbPower must
    // send. Option1 goes out one higher than the host gave it and wraps from 255 to 0.
    // SingleFrequency counts when it is exactly 1: then 9750, 10600, 11700 become 9750 three
    // times. Any other value keeps the three.
    LnbParams params;
    std::memset(&params, 0, sizeof params);
    params.Power = power;
    if (command != nullptr) {
        params.Option1 = static_cast<uint8_t>(command->Option1 + 1);
        const bool single = command->SingleFrequency == 1;
        params.Frequency1 = command->Frequency1;
        params.Frequency2 = single ? command->Frequency1 : command->Frequency2;
        params.Frequency3 = single ? command->Frequency1 : command->Frequency3;
        params.Option2 = command->Option2;
    }
    return params;
}

bool SameBytes(const std::vector<uint8_t>& got, const void* want, size_t size) {
    return got.size() == size && std::memcmp(got.data(), want, size) == 0;
}

// One input's run: the plug-in, a model of what it owes, and the checks.
class Session {
public:
    Session(zuvi_fuzz::LockstepWorker& worker, zuvi_fuzz::PinLayout layout)
        : worker_(worker), rig_(worker, layout), objects_(MmiObjects()) {}

    void Run(InputReader& in) {
        for (size_t n = 0; n < kMaxOps && !in.AtEnd(); ++n) Do(in, in.Byte() % kOpCount);
        QuietZap();
        // The last instance is destroyed here and not left to the rig's destructor. Destroy checks
        // the final traffic against the model, and the model's members are declared after rig_, so
        // they are already gone when that destructor runs.
        if (rig_.instance() != nullptr) Destroy();
    }

private:
    void Do(InputReader& in, uint8_t op) {
        fired_.store(false);
        if (verbose_) std::fprintf(stderr, "op %d\n", op);
        switch (op) {
            case kCreate:
                Create(in.Byte());
                break;
            case kDestroy:
                if (rig_.instance() != nullptr) Destroy();
                break;
            case kSetService:
                SetService(in);
                break;
            case kResetService:
                if (Live()) ResetService();
                break;
            case kOnSection:
                OnSection(in);
                break;
            case kEnableCi:
                // The operand of EnableCi, OpenMmi, CloseMmi and SetLnbPower is read only while an
                // instance is live; without one the byte stays in the input and becomes the next
                // operation. SetService, OnSection, AnswerMmi and SendSatCommand read their
                // operands first and test afterwards. A seed must therefore create an instance
                // before it uses the first group.
                if (Live()) EnableCi(in.Byte());
                break;
            case kOpenMmi:
                if (Live()) OpenMmi(SlotFrom(in));
                break;
            case kAnswerMmi:
                AnswerMmi(in);
                break;
            case kCloseMmi:
                if (Live()) CloseMmi(SlotFrom(in));
                break;
            case kSendSatCommand:
                SendSatCommand(in);
                break;
            case kSetLnbPower:
                if (Live()) SetLnbPower(in.Byte());
                break;
            case kCycle:
                Cycles(1 + in.Byte() % 4);
                break;
            case kAdvanceTick:
                AdvanceTick(in);
                break;
            case kCardFailure:
                CardFailure(in.Byte(), in.Byte());
                break;
            case kCam:
                Cam(in);
                break;
            case kQueueIds:
                QueueIds(in);
                break;
            case kGetInfo:
                if (Live()) GetInfo();
                break;
            case kHostCallback:
                ArmCallback(in.Byte(), in.Byte());
                break;
            default:
                break;
        }
        // Checked after each operation, not just after EnableCi, so that a service change, a
        // failing card or a callback that flips the state shows at once.
        if (Live()) {
            Require(Plugin()->IsCiEnabled() == (ci_ ? 1 : 0), "IsCiEnabled is not what was asked");
        }
    }

    bool Live() const { return rig_.instance() != nullptr; }
    IBdaExtInterface* Plugin() const { return rig_.instance(); }

    // --- Traffic: what every stretch of it must keep ---

    Trace Traffic() {
        // What was recorded since the last take is judged against service_, cookie_ and
        // candidates_ as they stand now. A caller must therefore take a call's traffic before it
        // changes the service for that call: SetService and ResetService run the plug-in, call
        // Traffic and then update the model. Reversed, a stop or request made under the old
        // service would be measured against the new one.
        Trace trace = rig_.Take();
        for (const TraceEvent& e : trace) {
            if (verbose_) {
                std::fprintf(stderr, "    %s\n",
                             e.isCommand ? e.command.name().c_str()
                                         : (std::string(testkit::entryName(e.call.entry)) + " " +
                                            std::to_string(e.call.requestId))
                                               .c_str());
            }
            if (e.isCommand) {
                // Counted per code across the instances of a session, since the card outlives
                // them; CardFailure derives the number of the next call from it.
                ++calls_[e.command.code];
                if (e.command.code == QORLIX_IOCTL_CI_SEND_PMT) CheckCaPmt(e.command.input);
                continue;
            }
            zuvi_fuzz::CheckHostRecord(e.call, cookie_);
            if (e.call.entry == HostEntry::StartSectionFilter) {
                Require(
                    e.call.pid == PmtPidOf(service_) && e.call.programNumber == ProgramOf(service_),
                    "a section request for another PID or program than the service's");
                // A negative id is the host's refusal, so nothing runs and nothing may be stopped.
                // Ids from 0 up enter both sets: handed_ keeps them for the session, running_
                // until their stop. An erase that returns 0 for a known id thus means a second
                // stop.
                if (e.call.requestId >= 0) {
                    Require(handed_.insert(e.call.requestId).second, "an id handed out twice");
                    running_.insert(e.call.requestId);
                }
            } else if (e.call.entry == HostEntry::StopSectionFilter) {
                const int32_t id = e.call.requestId;
                Require(id >= 0, "a negative section id stopped");
                Require(handed_.count(id) != 0, "a section id the host never handed out stopped");
                Require(running_.erase(id) == 1, "a section id stopped twice");
            }
        }
        return trace;
    }

    // Candidates: the CA PMTs sections delivered since the last service
    // change that posts a request could give, each built for the service
    // held when it was delivered. ResetService, SetService with apply false
    // or program 0 and disabling CI leave a built CA PMT that is still
    // waiting to be sent, as the intake documents, so they clear nothing.
    void CheckCaPmt(const Bytes& sent) {
        // A candidate is a permission, not a duty: a delivered section need not lead to a CA PMT.
        // The match proves equality with the reference; ParseBack then tests the object's
        // structure on its own, with the PIDs held when the section was delivered.
        for (const Candidate& c : candidates_) {
            if (c.object != sent) continue;
            const char* why = nullptr;
            if (zuvi_fuzz::ParseBack(sent.data(), static_cast<int32_t>(sent.size()), c.first,
                                     c.second, &why) < 0) {
                Violation(std::string("a malformed CA PMT reached the card: ") + why);
            }
            return;
        }
        Violation("a CA PMT reached the card that no section of the service set gives: " +
                  testkit::hexDump(sent));
    }

    void RequireNoRequestRunning(const char* after) {
        if (!running_.empty()) {
            Violation(std::string("section id ") + std::to_string(*running_.begin()) +
                      " still running after " + after);
        }
    }

    // A host call back into the plug-in during an operation adds traffic of
    // its own: the operation's own traffic is then checked only in general.
    void RequireQuiet(const Trace& t, const char* operation) {
        if (!Disturbed() && !t.empty())
            Violation(std::string(operation) + " made device commands or host calls");
    }

    // Only StopSectionFilter calls: a withdrawal.
    void RequireOnlyStops(const Trace& t, const char* operation) {
        if (Disturbed()) return;
        for (const TraceEvent& e : t) {
            if (!e.Is(HostEntry::StopSectionFilter)) {
                Violation(std::string(operation) + " did more than stop a section request");
            }
        }
    }

    // --- Lifecycle ---

    void Create(uint8_t flags) {
        // A second creation is ignored, its flag byte already consumed. Bit 0 withholds the host,
        // bit 1 takes away the card's CI slot. The card is set up before creation because the new
        // instance must report the slot correctly right away.
        if (Live()) return;
        const bool withHost = (flags & 1) == 0;
        hasHost_ = withHost;
        ciSlot_ = (flags & 2) == 0;
        rig_.card.setCiPresent(ciSlot_);
        const bool made = rig_.Create(withHost);
        const Trace t = Traffic();
        if (!rig_.CardReachable()) {
            Require(!made && t.empty(), "an instance on a filter without the card's pin last");
            return;
        }
        // Reading the device information alone decides whether there is an instance. S_FALSE
        // counts as success. A later command of the creation may fail, such as the configuration
        // read in the seed failed_creation, and an instance is still expected.
        Require(!t.empty() && t[0].Is(QORLIX_IOCTL_DEVICE_INFO_READ),
                "creation did not read the device information first");
        Require(made == SUCCEEDED(t[0].command.result),
                "an instance exactly when the device information was read");
        // A new instance starts with CI off and no service. handed_ and calls_ are kept, because
        // host and card go on through the whole session.
        ci_ = false;
        std::memset(&service_, 0, sizeof service_);
        std::memset(&cookie_, 0, sizeof cookie_);
        candidates_.clear();
        if (made) {
            BdaExtInfo info;
            std::memset(&info, 0xCC, sizeof info);
            Require(Plugin()->GetInfo(&info) == 1 && info.Size == sizeof info &&
                        info.CiAvailable == (ciSlot_ ? 1 : 0),
                    "GetInfo does not report the card's CI slot");
        }
    }

    void Destroy() {
        // The rig audits threads, kernel objects and references; the model adds that destruction
        // does nothing but stop a running request. Both take place while service_ and cookie_
        // still describe the instance just gone.
        rig_.Destroy();
        RequireOnlyStops(Traffic(), "destruction");
        RequireNoRequestRunning("destruction");
    }

    // --- The service and its PMT ---

    void SetService(InputReader& in) {
        // The operands are read before the test for an instance, so the operation takes the same
        // bytes either way. Flag bits 0 and 1 choose the apply value and bit 2 passes a null
        // record: flags of 5 mean null with apply 1.
        const uint8_t flags = in.Byte();
        const uint16_t program = in.U16();
        const uint16_t pmtPid = in.U16();
        const uint16_t primary = in.U16();
        const auto selected = static_cast<int8_t>(in.Byte());
        const uint16_t trackPid = in.U16();
        const uint8_t fill = in.Byte();
        const uint8_t cookie = in.Byte();
        if (!Live()) return;
        testkit::ServiceRecordBuilder builder;
        builder.programNumber(program).pmtPid(pmtPid).primaryPid(primary).selectedTrack(selected);
        if (selected >= 0) builder.trackPid(selected, trackPid);
        const ServiceRecord record =
            builder.fill(fill).cookie(testkit::cookiePattern(cookie)).build();
        const int32_t apply = kApplyValues[flags & 3];
        const bool none = (flags & 4) != 0;
        Plugin()->SetService(none ? nullptr : &record, apply);
        RequireOnlyStops(Traffic(), "SetService");
        // A running request must be gone after SetService even with apply 0 or a null record. The
        // service and cookie held change only when there is a record and apply is not 0.
        RequireNoRequestRunning("SetService");
        if (apply == 0 || none) return;
        service_ = record;
        cookie_ = record.Cookie;
        if (program != 0) candidates_.clear();
    }

    void ResetService() {
        Plugin()->ResetService();
        RequireOnlyStops(Traffic(), "ResetService");
        RequireNoRequestRunning("ResetService");
        // The service falls back to zeros, so from here on a section is a candidate only for
        // program 0. cookie_ keeps its value: what the host gets after a reset is still compared
        // with the last cookie applied.
        std::memset(&service_, 0, sizeof service_);
    }

    Bytes SectionFrom(InputReader& in, int32_t* length, bool* none) {
        // The four modes are raw bytes, a well-formed PMT, the reference PMT with up to three
        // bytes changed, and a cut reference PMT with an odd length or a null pointer. The length
        // travels apart from the bytes because the last mode also gives lengths no vector can
        // have, such as -1.
        const uint8_t mode = in.Byte();
        *none = false;
        const uint16_t program = ProgramOf(service_);
        Bytes section;
        switch (mode % 4) {
            case 0:
                section = in.Bytes(in.U16() % 1200);
                break;
            case 1: {
                testkit::PmtBuilder builder;
                builder.programNumber(program).version(in.Byte());
                for (int i = in.Byte() % 3; i > 0; --i) {
                    builder.programDescriptor(testkit::caDescriptor(in.U16(), in.U16()));
                }
                for (int s = in.Byte() % 6; s > 0; --s) {
                    const uint8_t type = in.Byte();
                    // Arbitrary PIDs would seldom match the service, so the top bits steer. 0x8000
                    // gives the primary PID, and wins if both are set; 0x4000 gives the selected
                    // track's; otherwise the low 13 bits are the PID, so that 0x0123 stays 0x0123.
                    const uint16_t pick = in.U16();
                    const uint16_t pid = (pick & 0x8000) != 0 ? PrimaryOf(service_)
                                         : (pick & 0x4000) != 0
                                             ? static_cast<uint16_t>(SecondPidOf(service_))
                                             : static_cast<uint16_t>(pick & 0x1FFF);
                    std::vector<Bytes> descriptors;
                    for (int d = in.Byte() % 3; d > 0; --d) {
                        descriptors.push_back(
                            testkit::caDescriptor(in.U16(), in.U16(), in.Bytes(in.Byte() % 4)));
                    }
                    builder.stream(type, pid, descriptors);
                }
                section = builder.build();
                break;
            }
            case 2: {
                section = testkit::kReferencePmt;
                // Bytes 3 and 4 of a PMT section are program_number, high byte first. With the
                // service's program there, the section can count as the service's own, unless an
                // edit below changes it again.
                section[3] = static_cast<uint8_t>(program >> 8);
                section[4] = static_cast<uint8_t>(program);
                for (int e = in.Byte() % 4; e > 0; --e) {
                    const size_t at = in.U16() % section.size();
                    section[at] = in.Byte();
                }
                break;
            }
            default: {
                // pick % 8 chooses the length and bit 7 the null pointer, so 0x87 gives length 8
                // with null. 8 is the shortest length AddCandidate looks at; the others stay under
                // it.
                static const int32_t kOddLengths[] = {INT32_MIN, -1, 0, 1, 3, 5, 7, 8};
                const uint8_t pick = in.Byte();
                *none = (pick & 0x80) != 0;
                *length = kOddLengths[pick % 8];
                section = testkit::kReferencePmt;
                section[3] = static_cast<uint8_t>(program >> 8);
                section[4] = static_cast<uint8_t>(program);
                // The block gets as many bytes as the length says, none for a negative one, so a
                // read past a short length leaves the block. The early return keeps *length, which
                // the assignment after the switch would replace by the vector's size: 0 instead of
                // -1.
                section.resize(static_cast<size_t>(std::max(*length, 0)));
                return section;
            }
        }
        *length = static_cast<int32_t>(section.size());
        return section;
    }

    // What a section delivered now may become, built for the service held.
    void AddCandidate(const uint8_t* section, int32_t length) {
        // The length test must come first, as bytes 3 and 4 may not exist. The reference wants the
        // section from program_number on, which is 3 bytes further and 3 fewer: a section of 8
        // bytes is passed as 5.
        if (length < 8 || ((section[3] << 8) | section[4]) != ProgramOf(service_)) return;
        const int32_t first = PrimaryOf(service_);
        const int32_t second = SecondPidOf(service_);
        const std::optional<Bytes> object =
            zuvi_fuzz::Reference(section + 3, length - 3, first, second);
        if (object && object->size() <= static_cast<size_t>(kCaPmtBufferSize)) {
            candidates_.push_back({*object, first, second});
        }
    }

    void OnSection(InputReader& in) {
        int32_t length = 0;
        bool none = false;
        const Bytes section = SectionFrom(in, &length, &none);
        if (!Live()) return;
        // Exactly the section's bytes on the heap: AddressSanitizer stops a
        // read past them.
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[section.size()]);
        if (!section.empty()) std::memcpy(buffer.get(), section.data(), section.size());
        // Recorded whether or not a request is running, since a section may arrive before the
        // plug-in has asked for one, as in the seed zap_before_asked. OnSection itself must cause
        // no device command or host call; its effect shows in a later cycle.
        if (!none) AddCandidate(buffer.get(), length);
        Plugin()->OnSection(none ? nullptr : buffer.get(), length);
        RequireQuiet(Traffic(), "OnSection");
    }

    // --- CI and the MMI ---

    void EnableCi(uint8_t enable) {
        const uint8_t result = Plugin()->EnableCi(enable);
        // Lets a worker that is starting or ending come to rest; otherwise the traffic and
        // WorkerHeld could be looked at too early.
        worker_.Settle();
        const Trace t = Traffic();
        RequireOnlyStops(t, "EnableCi");
        // The one refusal is switching on without a CI slot. Enabling twice and disabling while
        // off both give 1, and a non-zero byte of whatever value counts as on.
        const bool refused = enable != 0 && !ci_ && !ciSlot_;
        Require(result == (refused ? 0 : 1), "EnableCi's result");
        if (!refused) ci_ = enable != 0;
        Require(Plugin()->IsCiEnabled() == (ci_ ? 1 : 0), "IsCiEnabled after EnableCi");
        Require(worker_.WorkerHeld() == ci_, "a worker exactly while CI is enabled");
        if (!ci_) RequireNoRequestRunning("disabling CI");
    }

    bool Served(int32_t slot) const { return ci_ && slot == 0; }

    void OpenMmi(int32_t slot) {
        const uint8_t result = Plugin()->OpenMmi(slot);
        const Trace t = Traffic();
        if (Disturbed()) return;
        if (!Served(slot)) {
            Require(result == 0, "OpenMmi on a slot or CI state it does not serve");
            RequireQuiet(t, "a refused OpenMmi");
            return;
        }
        // The initialisation comes before everything else and its success is the result: if the
        // card fails it, OpenMmi gives 0 and reports no status. On success a host is told of slot
        // 0 and then slot 1; without a host the list must be empty.
        Require(!t.empty() && t[0].Is(QORLIX_IOCTL_CI_INIT_MMI), "OpenMmi did not init the MMI");
        const bool initialised = SUCCEEDED(t[0].command.result);
        Require(result == (initialised ? 1 : 0), "OpenMmi's result is not the initialisation's");
        std::vector<int32_t> slots;
        for (const TraceEvent& e : t) {
            if (e.Is(HostEntry::OnCiStatus)) slots.push_back(e.call.status().Slot);
        }
        const std::vector<int32_t> expected =
            initialised && hasHost_ ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{};
        Require(slots == expected, "OpenMmi's status reports are not slot 0 then slot 1");
    }

    // AnswerMmi and CloseMmi: true for a slot served (the call said true),
    // false for one refused (false, and nothing sent).
    bool ServedOrRefused(int32_t slot, uint8_t result, const Trace& t, const std::string& name) {
        // For a served slot the result is 1 even if the card failed the command, unlike OpenMmi,
        // whose result follows the card.
        if (Served(slot)) {
            Require(result == 1, (name + " refused").c_str());
            return true;
        }
        Require(result == 0, (name + " on a slot or CI state it does not serve").c_str());
        RequireQuiet(t, ("a refused " + name).c_str());
        return false;
    }

    void AnswerMmi(InputReader& in) {
        const int32_t slot = SlotFrom(in);
        const int32_t choice = ChoiceFrom(in);
        const uint8_t mode = in.Byte();
        // Up to 299 units and a NUL that stays in the last place, so the text can run past the 255
        // units an answer holds and is still terminated. A zero unit from the input ends it
        // earlier.
        std::vector<WCHAR> text(in.U16() % 300 + 1, 0);
        for (size_t i = 0; i + 1 < text.size(); ++i) text[i] = in.U16();
        if (!Live()) return;
        const WCHAR* given = (mode & 0x80) != 0 ? nullptr : text.data();
        const uint8_t result = Plugin()->AnswerMmi(slot, choice, given);
        const Trace t = Traffic();
        if (!ServedOrRefused(slot, result, t, "AnswerMmi")) return;
        Require(t.size() == 1 && t[0].Is(QORLIX_IOCTL_CI_ANSWER),
                "AnswerMmi sent no single answer");
        const MmiObject expected = ExpectedAnswer(choice, given);
        // The answer travels in the command's output slot, so the bytes to compare are those the
        // card found there on entry, not the command's input.
        Require(SameBytes(t[0].command.outputOnEntry, &expected, sizeof expected),
                "the answer record differs from the host's answer");
    }

    void CloseMmi(int32_t slot) {
        const uint8_t result = Plugin()->CloseMmi(slot);
        const Trace t = Traffic();
        if (!ServedOrRefused(slot, result, t, "CloseMmi")) return;
        Require(t.size() == 1 && t[0].Is(QORLIX_IOCTL_CI_CLOSE_MMI),
                "CloseMmi sent no single close");
    }

    // --- LNB and DiSEqC ---

    void SetLnbPower(uint8_t on) {
        const uint8_t result = Plugin()->SetLnbPower(on);
        const Trace t = Traffic();
        Require(t.size() == 1 && t[0].Is(QORLIX_IOCTL_LNB_CONTROL),
                "SetLnbPower sent no single LNB command");
        // A non-zero byte becomes power 1, as 0x80 does in the seed sat; LNB parameters sent
        // through SendSatCommand keep the host's power byte as it is.
        const LnbParams expected = ExpectedLnb(on != 0 ? 1 : 0, nullptr);
        Require(SameBytes(t[0].command.input, &expected, sizeof expected), "SetLnbPower's record");
        Require(result == (SUCCEEDED(t[0].command.result) ? 1 : 0), "SetLnbPower's result");
    }

    void SendSatCommand(InputReader& in) {
        const uint8_t flags = in.Byte();
        SatCommand command = in.Record<SatCommand>();
        if ((flags & 2) != 0) command.Kind = 1;
        // The host's own count of transmissions, each made at once here: a
        // count in the millions would only be the host blocking itself.
        command.RepeatCount = static_cast<int8_t>(command.RepeatCount) % 9;
        if (!Live()) return;
        // Empties the record of sleeps, so that the list taken after the call holds this command's
        // pauses alone.
        worker_.TakeSleeps();
        const bool none = (flags & 1) != 0;
        const uint8_t result = Plugin()->SendSatCommand(none ? nullptr : &command);
        const Trace t = Traffic();
        const std::vector<DWORD> sleeps = worker_.TakeSleeps();
        if (none) {
            Require(result == 0 && t.empty() && sleeps.empty(), "SendSatCommand(null)");
            return;
        }
        if (command.Kind == 1) {
            Require(t.size() == 1 && t[0].Is(QORLIX_IOCTL_LNB_CONTROL),
                    "LNB parameters: no single LNB command");
            const LnbParams expected = ExpectedLnb(command.Power, &command);
            Require(SameBytes(t[0].command.input, &expected, sizeof expected),
                    "the LNB parameters' record");
            Require(result == (SUCCEEDED(t[0].command.result) ? 1 : 0),
                    "the LNB parameters' result");
            return;
        }
        // A negative length is refused, and so is an infinite pause if there would be one. With a
        // single transmission or none the delay goes unused, and INFINITE is accepted.
        if (command.MessageLength < 0 ||
            (command.RepeatCount > 1 && command.RepeatDelay == INFINITE)) {
            Require(result == 0 && t.empty() && sleeps.empty(),
                    "a DiSEqC command to refuse was sent");
            return;
        }
        DiseqcMessage message;
        std::memset(&message, 0, sizeof message);
        message.Length =
            static_cast<uint32_t>(std::min<int32_t>(command.MessageLength, kDiseqcMaxBytes));
        std::memcpy(message.Data, command.Message, message.Length);
        // Three transmissions of E0 10 38 F0 with a delay of 100 go out with first bytes E0, E1,
        // E1 and two pauses of 100 between them. The first failure ends the series: if the second
        // transmission fails, one pause was made and the result is 0. A count of 0 or below sends
        // nothing and still gives 1.
        const int32_t count = std::max<int32_t>(command.RepeatCount, 0);
        size_t sent = 0;
        bool ok = true;
        std::vector<DWORD> pauses;
        for (int32_t i = 0; i < count && ok; ++i) {
            Require(sent < t.size() && t[sent].Is(QORLIX_IOCTL_DISEQC_TRANSMIT),
                    "a DiSEqC transmission missing");
            Require(SameBytes(t[sent].command.input, &message, sizeof message),
                    "a DiSEqC transmission's record");
            ok = SUCCEEDED(t[sent].command.result);
            ++sent;
            if (message.Data[0] == kDiseqcFirst) message.Data[0] = kDiseqcRepeated;
            if (ok && i + 1 < count) pauses.push_back(command.RepeatDelay);
        }
        Require(sent == t.size(), "more DiSEqC traffic than transmissions");
        Require(sleeps == pauses, "the pauses between DiSEqC transmissions");
        Require(result == (ok ? 1 : 0), "the DiSEqC result");
    }

    // --- The worker, the card and the host's answers ---

    void Cycles(int n) {
        // The loop ends early when there is no worker to run. Traffic is taken after each cycle,
        // not once at the end, so that a request left running is noticed right after the cycle
        // that sent the CA PMT, before a later one could stop it.
        for (int i = 0; i < n && worker_.Cycle(); ++i) {
            const Trace t = Traffic();
            const bool sent = std::any_of(t.begin(), t.end(), [](const TraceEvent& e) {
                return e.Is(QORLIX_IOCTL_CI_SEND_PMT);
            });
            if (sent) RequireNoRequestRunning("the CA PMT was sent");
        }
    }

    void AdvanceTick(InputReader& in) {
        // Mode 0 moves the tick on by one worker wait, mode 1 by exactly the time after which a
        // request is given up, mode 2 by the value from the input, and mode 3 sets it outright. In
        // 32-bit ticks a sum may wrap: 0xFFFFFF00 plus 0x200 gives 0x100, as in the seed
        // tick_wrap.
        const uint8_t mode = in.Byte();
        const uint32_t value = in.U32();
        static const DWORD kSteps[] = {kWorkerWaitMs, kPmtRequestGiveUpMs, kPmtRequestGiveUpMs + 1};
        if (mode % 4 == 3) {
            worker_.SetTick(value);
        } else {
            worker_.SetTick(worker_.Tick() + (mode % 4 == 2 ? value : kSteps[mode % 4]));
        }
    }

    void CardFailure(uint8_t which, uint8_t mode) {
        // Mode 0 names calls_[code] + 1, the next call of that command; mode 1 names no call; mode
        // 2 takes the results back; in mode 3 bit 5 switches the scribbling on failure. Bit 4
        // replaces the failure by S_FALSE, which SUCCEEDED takes as success, so the model must
        // test with SUCCEEDED and not against S_OK.
        const uint32_t code = kCommands[which % kCommandCount];
        const HRESULT result = (mode & 0x10) != 0 ? S_FALSE : testkit::kCardDeviceFailure;
        switch (mode % 4) {
            case 0:
                rig_.card.setResult(code, result, calls_[code] + 1);
                break;
            case 1:
                rig_.card.setResult(code, result);
                break;
            case 2:
                rig_.card.clearResults();
                break;
            default:
                rig_.card.setScribbleOnFailure((mode & 0x20) != 0);
                break;
        }
    }

    void Cam(InputReader& in) {
        // Both bytes are read in each mode, four more only for an insertion with 0xFF. Objects and
        // screens are taken by index modulo their number, so no value is out of range.
        const uint8_t mode = in.Byte();
        const uint8_t arg = in.Byte();
        testkit::CamModel& cam = rig_.card.cam();
        switch (mode % 5) {
            case 0:
                cam.insert(arg == 0xFF ? in.U32() : arg);
                break;
            case 1:
                cam.remove();
                break;
            case 2:
                rig_.card.setMmiObject(objects_[arg % objects_.size()]);
                break;
            case 3:
                rig_.card.clearMmiObject();
                break;
            default: {
                const std::vector<testkit::CamScreen>& screens = script_.screens;
                cam.goTo(screens[arg % screens.size()].name);
                break;
            }
        }
    }

    void QueueIds(InputReader& in) {
        // Odd modes queue a negative id, a refused request. Even modes step nextQueuedId_ by 1 to
        // 1000, so these ids rise and do not repeat: a first value of 5 gives 16777216 + 6 =
        // 16777222. With 96 operations of four ids each they grow by 384000 at most, far from
        // overflow.
        for (int n = 1 + in.Byte() % 4; n > 0; --n) {
            const uint8_t mode = in.Byte();
            const uint32_t value = in.U32();
            int32_t id;
            if ((mode & 1) != 0) {
                id = static_cast<int32_t>(value | 0x80000000u);
            } else {
                nextQueuedId_ += 1 + static_cast<int32_t>(value % 1000);
                id = nextQueuedId_;
            }
            rig_.host.queueRequestIds({id});
        }
    }

    void GetInfo() {
        BdaExtInfo info;
        std::memset(&info, 0xCC, sizeof info);
        Require(Plugin()->GetInfo(&info) == 1 && info.Size == sizeof info, "GetInfo");
        Require(Plugin()->GetInfo(nullptr) == 0, "GetInfo(null)");
        Require(Plugin()->InvokeHostObject(nullptr, 1, 2) == 0, "InvokeHostObject(null)");
        Require(Plugin()->Reserved13() == 0 && Plugin()->Reserved14() == 0 &&
                    Plugin()->Reserved15() == 0 && Plugin()->Reserved16() == 0,
                "a reserved operation");
        Plugin()->Reserved1();
        RequireQuiet(Traffic(), "GetInfo and the reserved operations");
    }

    // --- A host that calls back into the plug-in from inside a call ---

    // Once, on the next call of the entry, from whichever thread makes it;
    // a callback armed before and not yet run is dropped.
    void ArmCallback(uint8_t entry, uint8_t action) {
        Disarm();
        armed_.store(true);
        rig_.host.setHook(kCallbackEntries[entry % 4], [this, action](const testkit::HostCall&) {
            // The hook stays installed after it has fired; armed_ decides. The exchange lets one
            // caller through, whichever thread it is on, and keeps the callback from recursing
            // when the plug-in, called back, calls the same host entry again. It comes before the
            // test for an instance, so a host call during creation, when the rig has no instance
            // yet, uses the callback up without running it.
            if (!armed_.exchange(false) || !Live()) return;
            fired_.store(true);
            CallBack(action);
        });
    }

    void Disarm() {
        armed_.store(false);
        for (HostEntry entry : kCallbackEntries) rig_.host.setHook(entry, nullptr);
    }

    void CallBack(uint8_t action) {
        // What happened up to this call is checked against the model as it
        // stood, before the call back changes it.
        Traffic();
        // The enclosing operation does not know what is done here, so a new candidate or a reset
        // service is entered in the model on the spot. Traffic these calls cause stays recorded
        // until the next take.
        switch (action % 5) {
            case 0: {
                Bytes pmt = testkit::kReferencePmt;
                const uint16_t program = ProgramOf(service_);
                pmt[3] = static_cast<uint8_t>(program >> 8);
                pmt[4] = static_cast<uint8_t>(program);
                AddCandidate(pmt.data(), static_cast<int32_t>(pmt.size()));
                Plugin()->OnSection(pmt.data(), static_cast<int32_t>(pmt.size()));
                break;
            }
            case 1:
                // The high four bits of the action are the choice: 0x15 is 21, and 21 % 5 = 1
                // leads here with choice 1.
                Plugin()->AnswerMmi(0, action >> 4, nullptr);
                break;
            case 2:
                Plugin()->CloseMmi(0);
                break;
            case 3:
                Plugin()->ResetService();
                std::memset(&service_, 0, sizeof service_);
                break;
            default:
                Plugin()->OpenMmi(0);
                break;
        }
    }

    // Whether a callback ran since the operation under way began.
    bool Disturbed() const { return fired_.load(); }

    // After whatever came before: a card that works again, a plain channel
    // change, its request started, the PMT delivered, its CA PMT exact at
    // the module and the request stopped. Skipped for an instance without a
    // host or a CI slot, which has no such road.
    void QuietZap() {
        if (verbose_) std::fprintf(stderr, "quiet zap\n");
        // An armed callback or a failing card would upset a run whose steps are fixed, so both are
        // cleared first, also ahead of Create, which needs the device information read to succeed.
        Disarm();
        rig_.card.clearResults();
        rig_.card.setScribbleOnFailure(false);
        // A live instance is used as it is; a new one gets a host and a CI slot. If the filter's
        // layout hides the card there is still none, and nothing is left to check.
        if (!Live()) Create(0);
        if (!Live() || !hasHost_ || !ciSlot_) return;
        EnableCi(1);
        // Program 18 with the PIDs 0x101 and 0x102 is the service that kReferencePmt and
        // kReferenceCaPmt belong to below; change them together.
        const ServiceRecord zap = testkit::ServiceRecordBuilder()
                                      .programNumber(18)
                                      .pmtPid(0x0A0)
                                      .primaryPid(0x101)
                                      .trackPid(2, 0x102)
                                      .selectedTrack(2)
                                      .cookie(testkit::cookiePattern(0x5A))
                                      .build();
        Plugin()->SetService(&zap, 1);
        // The traffic of SetService is still judged by the old service; the model moves to the new
        // one afterwards.
        Traffic();
        service_ = zap;
        cookie_ = zap.Cookie;
        candidates_.clear();
        // The first cycle makes the request and the second sends the CA PMT. The test looks for
        // the call, not for the id it returned, so a negative id left in the host's queue does not
        // fail it.
        Require(worker_.Cycle(), "no worker for the quiet zap");
        const Trace asked = Traffic();
        Require(
            std::any_of(asked.begin(), asked.end(),
                        [](const TraceEvent& e) { return e.Is(HostEntry::StartSectionFilter); }),
            "the quiet zap's section request was not started");
        const Bytes& pmt = testkit::kReferencePmt;
        // The candidate is the kit's fixed object instead of one computed by Reference, so a
        // mistake shared by builder and reference would show here.
        candidates_.push_back({testkit::kReferenceCaPmt, 0x101, 0x102});
        Plugin()->OnSection(pmt.data(), static_cast<int32_t>(pmt.size()));
        Traffic();
        Require(worker_.Cycle(), "no worker for the quiet zap's CA PMT");
        const Trace sent = Traffic();
        Require(std::any_of(sent.begin(), sent.end(),
                            [](const TraceEvent& e) {
                                return e.Is(QORLIX_IOCTL_CI_SEND_PMT) &&
                                       e.command.input == testkit::kReferenceCaPmt;
                            }),
                "the quiet zap's CA PMT did not reach the module");
        RequireNoRequestRunning("the quiet zap's CA PMT was sent");
    }

    struct Candidate {
        Bytes object;
        int32_t first;
        int32_t second;
    };

    zuvi_fuzz::LockstepWorker& worker_;
    zuvi_fuzz::FuzzRig rig_;
    const std::vector<MmiObject> objects_;
    const testkit::CamScript script_ = testkit::CamModel::defaultScript();
    // ZUVI_FUZZ_TRACE set: each operation and its traffic on standard
    // error, for replaying a finding.
    const bool verbose_ = std::getenv("ZUVI_FUZZ_TRACE") != nullptr;
    // Atomic because a hook may run on the worker's thread as well as on the one that makes the
    // host calls.
    std::atomic<bool> armed_{false};
    std::atomic<bool> fired_{false};
    bool hasHost_ = true;
    bool ciSlot_ = true;
    bool ci_ = false;
    ServiceRecord service_{};
    ServiceCookie cookie_{};
    std::vector<Candidate> candidates_;
    std::set<int32_t> handed_;
    std::set<int32_t> running_;
    std::map<uint32_t, int> calls_;
    int32_t nextQueuedId_ = kQueuedIdBase;
};

// --- Seeds: op sequences written field by field as the decoder reads them ---

class Program {
public:
    // The layout is the input's first byte, read before any operation. The braces matter: they
    // make a vector of one byte with this value, where parentheses would make that many zero
    // bytes.
    explicit Program(zuvi_fuzz::PinLayout layout = 0) : bytes_{layout} {}
    Program& Create(uint8_t flags = 0) { return Op(kCreate).Byte(flags); }
    Program& Destroy() { return Op(kDestroy); }
    // The bytes are not in parameter order: flags come first, and fill comes before cookie.
    // Default flags of 1 choose apply value 1 with a record given.
    Program& SetService(uint16_t program, uint16_t pmtPid, uint16_t primary, int8_t selected,
                        uint16_t trackPid, uint8_t cookie, uint8_t flags = 1, uint8_t fill = 0) {
        Op(kSetService).Byte(flags).U16(program).U16(pmtPid).U16(primary);
        return Byte(static_cast<uint8_t>(selected)).U16(trackPid).Byte(fill).Byte(cookie);
    }
    Program& Tune(uint8_t cookie = 0x40) { return SetService(18, 0x0A0, 0x101, 2, 0x102, cookie); }
    Program& Reset() { return Op(kResetService); }
    // The decoder takes the size modulo 1200, so a section of 1200 bytes or more would be read
    // shorter and its remaining bytes taken for operations.
    Program& RawSection(const Bytes& section) {
        Op(kOnSection).Byte(0).U16(static_cast<uint16_t>(section.size()));
        for (uint8_t b : section) Byte(b);
        return *this;
    }
    // At most three edits: the decoder takes the count modulo 4, so four would be read as none and
    // their bytes as operations.
    Program& ReferenceSection(std::initializer_list<std::pair<uint16_t, uint8_t>> edits = {}) {
        Op(kOnSection).Byte(2).Byte(static_cast<uint8_t>(edits.size()));
        for (const auto& e : edits) U16(e.first).Byte(e.second);
        return *this;
    }
    // Program CA on 0x0B00, one scrambled stream of each PID kind.
    Program& BuiltSection() {
        // The counts must agree with what follows: one program descriptor, then three streams. The
        // first stream takes the primary PID through 0x8000, the second the selected track's
        // through 0x4000 with two descriptors, the third PID 0x0123 with none. After Tune the
        // first two are 0x101 and 0x102, so the third has no place in the CA PMT.
        Op(kOnSection).Byte(1).Byte(5).Byte(1).U16(0x0B00).U16(0x200).Byte(3);
        Byte(0x02).U16(0x8000).Byte(1).U16(0x0B00).U16(0x201).Byte(2).Byte(0x12).Byte(0x34);
        Byte(0x04).U16(0x4000).Byte(2).U16(0x0B00).U16(0x202).Byte(0).U16(0x0100).U16(0x203).Byte(
            0);
        return Byte(0x06).U16(0x0123).Byte(0);
    }
    Program& OddSection(uint8_t pick) { return Op(kOnSection).Byte(3).Byte(pick); }
    Program& EnableCi(uint8_t on) { return Op(kEnableCi).Byte(on); }
    Program& OpenMmi(uint8_t slot = 0) { return Op(kOpenMmi).Byte(slot); }
    // Holds for choices up to 15: 0x80 | 3 is 0x83, which ChoiceFrom turns back into 3.
    Program& Choose(uint8_t choice) {
        return Op(kAnswerMmi).Byte(0).Byte(static_cast<uint8_t>(0x80 | choice)).Byte(0).U16(0);
    }
    // The zero choice byte decodes to -1, an enquiry answer. The text must stay under 300
    // characters because the decoder takes its length modulo 300.
    Program& Answer(const std::string& ascii) {
        Op(kAnswerMmi).Byte(0).Byte(0).Byte(0).U16(static_cast<uint16_t>(ascii.size()));
        for (char c : ascii) U16(static_cast<uint8_t>(c));
        return *this;
    }
    Program& CloseMmi() { return Op(kCloseMmi).Byte(0); }
    // Copies the record as it lies in memory. A repeat count survives only from -8 to 8, as the
    // decoder takes it modulo 9.
    Program& Sat(const SatCommand& command, uint8_t flags = 0) {
        Op(kSendSatCommand).Byte(flags);
        const auto* p = reinterpret_cast<const uint8_t*>(&command);
        bytes_.insert(bytes_.end(), p, p + sizeof command);
        return *this;
    }
    Program& LnbPower(uint8_t on) { return Op(kSetLnbPower).Byte(on); }
    Program& Cycle(int n = 1) { return Op(kCycle).Byte(static_cast<uint8_t>(n - 1)); }
    // The value is written in each mode, used or not, because the decoder reads it each time.
    Program& Tick(uint8_t mode, uint32_t value = 0) {
        return Op(kAdvanceTick).Byte(mode).U32(value);
    }
    Program& Fail(uint32_t code, uint8_t mode) {
        // A code that is not in the table gives the index kCommandCount, 11, which the decoder
        // wraps to 0. Seeds pass 0 as the code for modes 2 and 3, which do not look at it.
        const size_t which = std::find(kCommands, kCommands + kCommandCount, code) - kCommands;
        return Op(kCardFailure).Byte(static_cast<uint8_t>(which)).Byte(mode);
    }
    Program& Cam(uint8_t mode, uint8_t arg) { return Op(kCam).Byte(mode).Byte(arg); }
    Program& Queue(uint8_t mode, uint32_t value) {
        return Op(kQueueIds).Byte(0).Byte(mode).U32(value);
    }
    Program& Info() { return Op(kGetInfo); }
    Program& CallBack(HostEntry entry, uint8_t action) {
        const uint8_t index = entry == HostEntry::StartSectionFilter  ? 0
                              : entry == HostEntry::StopSectionFilter ? 1
                              : entry == HostEntry::OnMmiMenu         ? 2
                                                                      : 3;
        return Op(kHostCallback).Byte(index).Byte(action);
    }
    Bytes Bytes_() const { return bytes_; }

private:
    Program& Op(uint8_t op) { return Byte(op); }
    Program& Byte(uint8_t b) {
        bytes_.push_back(b);
        return *this;
    }
    Program& U16(uint16_t v) {
        return Byte(static_cast<uint8_t>(v)).Byte(static_cast<uint8_t>(v >> 8));
    }
    Program& U32(uint32_t v) {
        return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
    }
    Bytes bytes_;
};

std::vector<zuvi_fuzz::Seed> Seeds() {
    const SatCommand diseqc =
        testkit::SatCommandBuilder().message({0xE0, 0x10, 0x38, 0xF0}).repeat(3, 100).build();
    const SatCommand lnb =
        testkit::SatCommandBuilder().kind(1).power(1).frequencies(9750, 10600, 11700).build();
    const SatCommand longMessage =
        testkit::SatCommandBuilder().message(Bytes(20, 0xE0)).repeat(2, 0).build();
    const SatCommand negative =
        testkit::SatCommandBuilder().message({0xE0}).messageLength(-1).repeat(1, 0).build();
    const SatCommand endless =
        testkit::SatCommandBuilder().message({0xE0}).repeat(2, INFINITE).build();
    // In zap, the first cycle starts the section request, the reference section answers it and the
    // second cycle sends its CA PMT. give_up moves the tick by exactly kPmtRequestGiveUpMs and
    // later by 60001 more. Layouts 0x04, 0x10 and 0x20 hide the card, so Create must give no
    // instance there, while 0x0B leaves it in reach among extra pins. Where a seed ends without
    // Destroy, Run still destroys the instance.
    return {
        {"zap", Program()
                    .Create()
                    .EnableCi(1)
                    .Tune()
                    .Cycle()
                    .ReferenceSection()
                    .Cycle()
                    .Destroy()
                    .Bytes_()},
        {"zap_built_section",
         Program().Create().EnableCi(1).Tune().Cycle().BuiltSection().Cycle(2).Bytes_()},
        {"zap_before_asked",
         Program().Create().EnableCi(1).Tune().ReferenceSection().Cycle(2).Bytes_()},
        {"zaps_and_resets", Program()
                                .Create()
                                .EnableCi(1)
                                .Tune(1)
                                .Cycle()
                                .SetService(19, 0x0B0, 0x201, -1, 0, 2)
                                .ReferenceSection()
                                .Reset()
                                .Cycle()
                                .Tune(3)
                                .ReferenceSection()
                                .Reset()
                                .Cycle()
                                .Tune(4)
                                .Cycle()
                                .SetService(0, 0, 0, 0, 0, 5, 0)
                                .Cycle()
                                .Bytes_()},
        {"give_up", Program()
                        .Create()
                        .EnableCi(1)
                        .Tune()
                        .Cycle()
                        .Tick(1)
                        .Cycle()
                        .Tick(2, 60001)
                        .Cycle(2)
                        .Bytes_()},
        {"tick_wrap", Program()
                          .Tick(3, 0xFFFFFF00u)
                          .Create()
                          .EnableCi(1)
                          .Tune()
                          .Cycle()
                          .Tick(2, 0x200)
                          .Cycle()
                          .Bytes_()},
        {"mmi_walk", Program()
                         .Create()
                         .EnableCi(1)
                         .SetService(0, 0, 0, -1, 0, 0x31)
                         .OpenMmi()
                         .Cycle(2)
                         .Choose(3)
                         .Cycle()
                         .Answer("1234")
                         .Cycle()
                         .Choose(0)
                         .Cycle()
                         .CloseMmi()
                         .Cycle()
                         .EnableCi(0)
                         .Destroy()
                         .Bytes_()},
        {"mmi_hostile_objects", Program()
                                    .Create()
                                    .EnableCi(1)
                                    .OpenMmi()
                                    .Cam(2, 7)
                                    .Cycle(2)
                                    .Cam(2, 9)
                                    .Cycle()
                                    .Cam(2, 10)
                                    .Cycle()
                                    .Cam(1, 0)
                                    .Cycle()
                                    .Cam(0, 0xFF)
                                    .Cycle()
                                    .Bytes_()},
        {"mmi_refused", Program()
                            .Create()
                            .OpenMmi()
                            .Choose(1)
                            .CloseMmi()
                            .EnableCi(1)
                            .OpenMmi(0xC0)
                            .OpenMmi(0xE0)
                            .Answer("x")
                            .Bytes_()},
        {"failing_card", Program()
                             .Fail(QORLIX_IOCTL_CI_GET_STATE, 1)
                             .Fail(0, 3 | 0x20)
                             .Create()
                             .EnableCi(1)
                             .OpenMmi()
                             .Cycle(3)
                             .Fail(QORLIX_IOCTL_CI_SEND_PMT, 0)
                             .Tune()
                             .Cycle()
                             .ReferenceSection()
                             .Cycle()
                             .Fail(0, 2)
                             .Fail(QORLIX_IOCTL_CI_INIT_MMI, 0)
                             .OpenMmi()
                             .Cycle()
                             .Bytes_()},
        {"failed_creation", Program()
                                .Fail(QORLIX_IOCTL_DEVICE_INFO_READ, 0)
                                .Create()
                                .Create()
                                .Fail(QORLIX_IOCTL_CONFIG_READ, 0)
                                .Destroy()
                                .Create()
                                .Bytes_()},
        {"no_host_no_slot", Program()
                                .Create(1)
                                .EnableCi(1)
                                .Tune()
                                .Cycle()
                                .OpenMmi()
                                .Cycle()
                                .Destroy()
                                .Create(2)
                                .EnableCi(1)
                                .Tune()
                                .Bytes_()},
        {"sat", Program()
                    .Create()
                    .LnbPower(1)
                    .LnbPower(0x80)
                    .Sat(lnb)
                    .Sat(diseqc)
                    .Sat(longMessage)
                    .Sat(negative)
                    .Sat(endless)
                    .Sat(diseqc, 1)
                    .Fail(QORLIX_IOCTL_DISEQC_TRANSMIT, 0)
                    .Sat(diseqc)
                    .Bytes_()},
        {"hostile_sections", Program()
                                 .Create()
                                 .EnableCi(1)
                                 .Tune()
                                 .Cycle()
                                 .OddSection(0)
                                 .OddSection(1)
                                 .OddSection(0x87)
                                 .OddSection(7)
                                 .RawSection(Bytes(12, 0xFF))
                                 .ReferenceSection({{1, 0xBF}, {2, 0xFF}})
                                 .ReferenceSection({{11, 0xFF}})
                                 .Cycle()
                                 .Bytes_()},
        {"ids", Program()
                    .Queue(1, 0)
                    .Queue(0, 5)
                    .Create()
                    .EnableCi(1)
                    .Tune()
                    .Cycle()
                    .Tune()
                    .Cycle()
                    .EnableCi(0)
                    .EnableCi(1)
                    .Tune()
                    .Cycle()
                    .Destroy()
                    .Bytes_()},
        {"callbacks", Program()
                          .Create()
                          .EnableCi(1)
                          .CallBack(HostEntry::StartSectionFilter, 0)
                          .Tune()
                          .Cycle(2)
                          .CallBack(HostEntry::StartSectionFilter, 3)
                          .Tune()
                          .Cycle(2)
                          .CallBack(HostEntry::StopSectionFilter, 0)
                          .Tune()
                          .OpenMmi()
                          .CallBack(HostEntry::OnMmiMenu, 0x11)
                          .Cycle(3)
                          .CallBack(HostEntry::OnCiStatus, 4)
                          .Cycle()
                          .CallBack(HostEntry::OnMmiMenu, 2)
                          .Cycle(2)
                          .CallBack(HostEntry::StopSectionFilter, 3)
                          .Destroy()
                          .Bytes_()},
        {"pins_output_first_failing_direction",
         Program(0x0B).Create().EnableCi(1).Tune().Cycle().Bytes_()},
        {"pins_last_input_without_card", Program(0x04).Create().Create(1).Bytes_()},
        {"pins_enumerator_s_false", Program(0x10).Create().Bytes_()},
        {"pins_no_enumerator", Program(0x20).Create().Bytes_()},
        {"lifecycles", Program()
                           .Create()
                           .EnableCi(1)
                           .Destroy()
                           .Create()
                           .EnableCi(1)
                           .OpenMmi()
                           .Cycle()
                           .Destroy()
                           .Create()
                           .Tune()
                           .EnableCi(1)
                           .Cycle()
                           .Info()
                           .Destroy()
                           .Bytes_()},
    };
}

// Set once before the first input and shared by the sessions that follow, because the lock step
// lasts for the whole run.
zuvi_fuzz::LockstepWorker* g_worker = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_worker = zuvi_fuzz::StartRigFuzzer(*argc, *argv, &Seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader in(data, size);
    // A session per input gives card, host and model a fresh start. The first byte goes to the pin
    // layout before Run decodes the rest, and the rig's final audit runs when the session leaves
    // scope, after Run has destroyed the instance.
    Session session(*g_worker, in.Byte());
    session.Run(in);
    return 0;
}
