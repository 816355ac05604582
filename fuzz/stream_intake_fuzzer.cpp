// libFuzzer target: the host simulator's stream intake. The input is a
// stream file as it lies on disk, any bytes (188, 192 or 204-byte packets,
// PAT, PMT, SDT, adaptation fields, continuity counters and CRCs are the
// seeds' business). On every input:
//   - a second packet reader over the same bytes delivers only packets that
//     are the input's own bytes at their offsets, in order, never
//     overlapping, each with a sync byte, a PID up to 0x1FFF and its payload
//     inside the packet; it reads to the end unless it gave up on the data;
//   - the scan (StreamIntake::Scan) keeps at most kMaxScanEvents events,
//     each inside the input; its listing has each PAT program once, in PAT
//     order, on a PID up to 0x1FFF; a PMT in it is current, belongs to its
//     program and parses again once written out; an SDT name belongs to the
//     program's number; each program's event builds, its JSON well formed
//     and every text valid UTF-8;
//   - the simulator itself, run in `--list --json` mode on the same bytes,
//     ends with the exit code of the scan's outcome (a listing, or "not an
//     MPEG transport stream" / "no PAT" / "lists no program") and lists the
//     same programs, every line of its output a well-formed JSON object;
//   - a section filter on each listed PMT PID (StreamIntake::Run) hands on
//     only whole sections (section_length, the table's limit, the CRC of a
//     long form) that start in a unit of that PID, the sections it kept
//     from the scan being PMTs; it stops when asked, and the listing holds
//     the same invariants afterwards.
// AddressSanitizer stops any read outside a buffer; memory is bounded by
// run.sh's -rss_limit_mb over a run. Mutations keep most sections' CRCs
// right (fuzz/crc_repair.h), so that their contents reach the parsers.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/crc_repair.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/json_check.h"
#include "fuzz/seed_writer.h"
#include "fuzz/stream_seeds.h"
#include "psi/crc32_mpeg2.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/cli/simulator.h"
#include "tools/bdaext-host/output/listing.h"
#include "tools/ts/packet_reader.h"
#include "tools/ts/program_scan.h"
#include "tools/ts/section_demux.h"
#include "tools/ts/stream_writer.h"
#include "tools/ts/tables.h"

namespace {

namespace ts = zuvi::ts;
namespace host = zuvi::host;
using zuvi_fuzz::Require;
using zuvi_fuzz::Violation;
using Bytes = std::vector<uint8_t>;

// Each filter takes this many sections at most; filters run on this many
// PMT PIDs at most, so a PAT of thousands of programs stays quick.
constexpr size_t kFilterSections = 32;
constexpr size_t kFilteredPids = 32;

std::string Hex(unsigned value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

void CheckEvent(const ts::Event& e, size_t size) {
    const std::string kind = ts::EventKindName(e.kind);
    Require(kind != "unknown", "an event of no kind");
    if (e.offset > size) Violation(kind + " event at offset " + std::to_string(e.offset));
    if (e.pid < -1 || e.pid > ts::kMaxPid)
        Violation(kind + " event on PID " + std::to_string(e.pid));
    Require(e.count <= size, "an event counting more bytes than the input has");
    Require(!e.message.empty(), "an event without a message");
}

// --- The packets as a reader of their own delivers them ---

struct PacketIndex {
    std::vector<ts::Packet> packets;
    // Of each PID, the packets in which a unit starts, by index.
    std::map<uint16_t, std::vector<size_t>> unit_starts;
};

void CheckPacket(const ts::Packet& p, std::span<const uint8_t> input, uint64_t free_from) {
    Require(p.offset >= free_from, "a packet overlapping the one before it");
    Require(p.offset + ts::kPacketSize <= input.size(), "a packet past the end of the data");
    Require(std::memcmp(p.bytes.data(), input.data() + p.offset, ts::kPacketSize) == 0,
            "a packet whose bytes are not the input's at its offset");
    const uint8_t* b = p.bytes.data();
    Require(b[0] == ts::kSyncByte, "a packet without its sync byte");
    Require((b[1] & 0x80) == 0, "a packet with transport_error_indicator delivered");
    Require(p.pid == (((b[1] & 0x1F) << 8) | b[2]), "a packet's PID not its header's");
    Require(p.adaptation_field_control != 0, "a packet with adaptation_field_control 00 delivered");
    Require(p.payload_offset >= 4 && p.payload_offset <= ts::kPacketSize,
            "a payload outside its packet");
    if (p.HasAdaptationField()) {
        Require(p.adaptation_length == b[4], "an adaptation field length not the packet's");
        Require(5u + p.adaptation_length <= ts::kPacketSize, "an adaptation field past the packet");
        if (p.HasPayload()) {
            Require(p.payload_offset == 5 + p.adaptation_length && !p.Payload().empty(),
                    "a payload not right after its adaptation field");
        }
    }
}

PacketIndex ReadPackets(std::span<const uint8_t> input) {
    PacketIndex index;
    ts::MemorySource source(input);
    ts::PacketReader reader(source, [&](const ts::Event& e) { CheckEvent(e, input.size()); });
    ts::Packet packet;
    uint64_t free_from = 0;
    while (reader.Next(packet)) {
        CheckPacket(packet, input, free_from);
        free_from = packet.offset + ts::kPacketSize;
        if (packet.payload_unit_start && packet.HasPayload()) {
            index.unit_starts[packet.pid].push_back(index.packets.size());
        }
        index.packets.push_back(packet);
    }
    Require(reader.packets_delivered() == index.packets.size(), "packets delivered miscounted");
    Require(reader.bytes_skipped() <= input.size(), "more bytes skipped than the input has");
    Require(reader.gave_up() || reader.bytes_read() == input.size(),
            "the reader ended before the data did");
    const size_t size = reader.packet_size();
    Require(size == 0 || size == 188 || size == 192 || size == 204, "a packet size of no stream");
    Require(index.packets.empty() || size != 0, "packets without a packet size");
    return index;
}

// --- Sections ---

void CheckWhole(std::span<const uint8_t> s, const std::string& where) {
    if (s.size() < 3) Violation(where + ": a section of " + std::to_string(s.size()) + " bytes");
    const size_t total = 3 + ((static_cast<size_t>(s[1] & 0x0F) << 8) | s[2]);
    const size_t limit = s[0] < 0x40 ? ts::kMaxPsiSectionSize : ts::kMaxPrivateSectionSize;
    if (total != s.size() || total > limit) {
        Violation(where + ": " + std::to_string(s.size()) + " bytes, section_length says " +
                  std::to_string(total) + ", table limit " + std::to_string(limit));
    }
    if ((s[1] & 0x80) != 0 && (s.size() < 12 || psi::Crc32Mpeg2(s) != 0)) {
        Violation(where + ": a long-form section too short or with a bad CRC_32");
    }
}

// Where sections of a PID may begin: after the pointer_field of a packet in
// which a unit starts. Each distinct section is looked for once.
class SectionOrigins {
public:
    explicit SectionOrigins(const PacketIndex& index) : index_(index) {}

    bool StartsOn(uint16_t pid, std::span<const uint8_t> section) {
        Bytes bytes(section.begin(), section.end());
        if (found_[pid].count(bytes) != 0) return true;
        const auto starts = index_.unit_starts.find(pid);
        if (starts == index_.unit_starts.end()) return false;
        for (const size_t i : starts->second) {
            if (!StartsIn(index_.packets[i].Payload(), section)) continue;
            found_[pid].insert(std::move(bytes));
            return true;
        }
        return false;
    }

private:
    static bool StartsIn(std::span<const uint8_t> payload, std::span<const uint8_t> section) {
        if (payload.empty() || 1u + payload[0] > payload.size()) return false;
        const std::span<const uint8_t> units = payload.subspan(1u + payload[0]);
        for (size_t at = 0; at < units.size(); ++at) {
            const size_t n = std::min(section.size(), units.size() - at);
            if (std::memcmp(units.data() + at, section.data(), n) == 0) return true;
        }
        return false;
    }

    const PacketIndex& index_;
    std::map<uint16_t, std::set<Bytes>> found_;
};

// --- The listing ---

void CheckJson(const std::string& text, const std::string& what) {
    zuvi_fuzz::JsonMembers members;
    std::string why;
    if (!zuvi_fuzz::ReadJsonObject(text, members, why)) {
        Violation(what + " is no JSON object (" + why + "): " + text.substr(0, 400));
    }
}

void CheckEventText(const host::Event& e, const std::string& what) {
    if (!zuvi_fuzz::IsUtf8(e.headline)) Violation(what + ": a headline that is no UTF-8");
    for (const std::string& line : e.details) {
        if (!zuvi_fuzz::IsUtf8(line)) Violation(what + ": a detail line that is no UTF-8");
    }
    CheckJson(e.fields.Text(), what);
}

void CheckProgramEvent(const ts::ProgramInfo& p, uint16_t transportStreamId, bool selected,
                       const ts::ScramblingSeen& scrambling) {
    const host::Event e = host::ProgramEvent(p, transportStreamId, selected, scrambling);
    Require(e.name == "program", "a program's event of another name");
    CheckEventText(e, "the event of program " + std::to_string(p.program_number));
}

void CheckPmt(const ts::ProgramInfo& p) {
    const ts::Pmt& pmt = *p.pmt;
    const std::string what = "program " + std::to_string(p.program_number) + " ";
    if (pmt.program_number != p.program_number) {
        Violation(what + "listed with the PMT of program " + std::to_string(pmt.program_number));
    }
    Require(pmt.current_next, "a listed PMT that is only the next one");
    if (p.pmt_pid == ts::kPatPid || p.pmt_pid == ts::kNullPid) {
        Violation(what + "has a PMT on PID " + Hex(p.pmt_pid));
    }
    Require(pmt.pcr_pid <= ts::kMaxPid, "a PCR PID above 0x1FFF");
    for (const ts::PmtStream& s : pmt.streams) {
        Require(s.pid <= ts::kMaxPid, "a stream PID above 0x1FFF");
    }
    ts::Pmt again;
    std::string error;
    const Bytes written = ts::SerializePmt(pmt);
    if (!ts::ParsePmt(written, again, error))
        Violation(what + "PMT written out parses no more: " + error);
    Require(
        again.program_number == pmt.program_number && again.streams.size() == pmt.streams.size(),
        "a listed PMT that reads back otherwise");
}

void CheckListing(const ts::ProgramScan& scan) {
    if (!scan.pat) {
        Require(scan.programs.empty(), "programs listed without a PAT");
        return;
    }
    Require(scan.pat->current_next, "a PAT that is only the next one");
    std::vector<ts::PatProgram> expected;
    std::set<uint16_t> numbers;
    for (const ts::PatProgram& p : scan.pat->programs) {
        if (numbers.insert(p.program_number).second) expected.push_back(p);
    }
    Require(scan.programs.size() == expected.size(), "not each PAT program listed once");
    for (size_t i = 0; i < expected.size(); ++i) {
        const ts::ProgramInfo& p = scan.programs[i];
        Require(p.program_number == expected[i].program_number && p.pmt_pid == expected[i].pmt_pid,
                "the listing out of the PAT's order or with another PID");
        Require(p.pmt_pid <= ts::kMaxPid, "a PMT PID above 0x1FFF");
        if (p.pmt) CheckPmt(p);
        if (p.service) {
            Require(scan.sdt.has_value(), "a service name without an SDT");
            Require(p.service->service_id == p.program_number,
                    "a service named for another program");
        }
        CheckProgramEvent(p, scan.pat->transport_stream_id, false, scan.scrambling);
        CheckProgramEvent(p, scan.pat->transport_stream_id, true, scan.scrambling);
    }
    if (scan.cat) CheckEventText(host::CatEvent(*scan.cat), "the CAT's event");
}

void CheckScan(const ts::StreamIntake& intake, const PacketIndex& index, size_t size) {
    const ts::ProgramScan& scan = intake.scan();
    Require(scan.events.size() <= ts::StreamIntake::kMaxScanEvents, "scan events unbounded");
    for (const ts::Event& e : scan.events) CheckEvent(e, size);
    Require(scan.packets == intake.reader().packets_delivered(), "scan packets miscounted");
    Require(scan.packets <= index.packets.size(), "the scan read more packets than the data has");
    if (scan.sdt) Require(scan.sdt->current_next, "an SDT that is only the next one");
    CheckListing(scan);
}

// --- The simulator on the same bytes ---

// One in-memory file for every input: the simulator opens it by path as a
// regular file, and no file is written to disk.
std::string HoldAsFile(std::span<const uint8_t> bytes) {
    static const int fd = memfd_create("stream", MFD_CLOEXEC);
    Require(fd >= 0, "no in-memory file");
    Require(ftruncate(fd, 0) == 0, "the in-memory file cannot be emptied");
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        Require(n > 0, "the in-memory file cannot be written");
        done += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

struct Expected {
    int exit_code;
    const char* error;  // what the error message says; null for a listing
};

// The documented results of a listing run.
Expected ExpectedOf(ts::ScanOutcome outcome) {
    switch (outcome) {
        case ts::ScanOutcome::NoData:
            return {host::kExitNotTs, " is empty"};
        case ts::ScanOutcome::NotTransportStream:
            return {host::kExitNotTs, " is not an MPEG transport stream"};
        case ts::ScanOutcome::NoPat:
            return {host::kExitNoPsi, "no PAT within "};
        case ts::ScanOutcome::NoProgram:
            return {host::kExitNoPsi, " lists no program"};
        case ts::ScanOutcome::Listing:
            break;
    }
    return {host::kExitOk, nullptr};
}

void CheckSimulatorListing(std::span<const uint8_t> input, ts::ScanOutcome outcome,
                           const ts::ProgramScan& scan) {
    std::ostringstream out;
    std::ostringstream err;
    const int code =
        host::RunHostSimulator({"--list", "--json", "--ts", HoldAsFile(input)}, out, err);
    const Expected expected = ExpectedOf(outcome);
    if (code != expected.exit_code) {
        Violation("the simulator exits with " + std::to_string(code) + ", its scan calls for " +
                  std::to_string(expected.exit_code) + ": " + err.str());
    }
    std::istringstream lines(out.str());
    std::string line;
    std::string last;
    size_t programs = 0;
    int errors = 0;
    while (std::getline(lines, line)) {
        zuvi_fuzz::JsonMembers m;
        std::string why;
        if (!zuvi_fuzz::ReadJsonObject(line, m, why)) {
            Violation("a line of the simulator is no JSON object (" + why +
                      "): " + line.substr(0, 400));
        }
        Require(m.count("event") != 0, "a line of the simulator that names no event");
        last = m["event"];
        if (last == "\"program\"") {
            Require(programs < scan.programs.size(),
                    "the simulator lists more programs than the scan");
            const ts::ProgramInfo& p = scan.programs[programs++];
            Require(m["program"] == std::to_string(p.program_number) &&
                        m["pmt_pid"] == std::to_string(p.pmt_pid),
                    "the simulator lists another program than the scan");
        } else if (last == "\"error\"") {
            ++errors;
            Require(
                expected.error != nullptr && m["message"].find(expected.error) != std::string::npos,
                "the simulator's error is not the one its scan calls for");
        } else if (last == "\"exit\"") {
            Require(m["exit_code"] == std::to_string(code), "an exit event with another code");
        }
    }
    Require(last == "\"exit\"", "the simulator's output does not end with its exit");
    Require(expected.error != nullptr || err.str().empty(),
            "the simulator reports an error beside its listing");
    Require(errors == (expected.error != nullptr ? 1 : 0), "not one error event for a failure");
    const size_t listed = outcome == ts::ScanOutcome::Listing ? scan.programs.size() : 0;
    Require(programs == listed, "the simulator lists fewer programs than the scan");
}

// --- Section filters after the scan ---

void RunFilters(ts::StreamIntake& intake, const PacketIndex& index) {
    SectionOrigins origins(index);
    std::set<uint16_t> filtered;
    // By index: a filter may complete a program's PMT, never add a program.
    for (size_t i = 0; i < intake.scan().programs.size() && filtered.size() < kFilteredPids; ++i) {
        const uint16_t pid = intake.scan().programs[i].pmt_pid;
        if (!filtered.insert(pid).second) continue;
        const std::string where = "the filter on PID " + Hex(pid);
        const uint64_t before = intake.reader().packets_delivered();
        const size_t held = intake.held_packets();
        size_t handed = 0;
        const bool stopped = intake.Run(pid, [&](std::span<const uint8_t> s) {
            CheckWhole(s, where);
            if (!origins.StartsOn(pid, s))
                Violation(where + ": a section that began on no unit of it");
            // Neither a packet held by the scan nor a new one: a kept section.
            if (intake.reader().packets_delivered() == before && intake.held_packets() == held) {
                ts::Pmt kept;
                std::string error;
                Require(s[0] == ts::kPmtTableId && ts::ParsePmt(s, kept, error),
                        "a kept section that is no PMT");
            }
            return ++handed < kFilterSections;
        });
        Require(stopped == (handed == kFilterSections), "a filter that stopped on its own");
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// libFuzzer's mutation, then the sections' CRCs put right (fuzz/crc_repair.h),
// but for one mutation in eight: a broken CRC is part of a stream too.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 8 != 0) zuvi_fuzz::RepairCrcs(data, size);
    return size;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    zuvi_fuzz::WriteSeedsIfAsked(*argc, *argv, &zuvi_fuzz::StreamSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const PacketIndex index = ReadPackets(input);
    ts::MemorySource source(input);
    ts::StreamIntake intake(source);
    intake.Scan();
    CheckScan(intake, index, size);
    CheckSimulatorListing(input, ts::OutcomeOf(intake), intake.scan());
    RunFilters(intake, index);
    CheckListing(intake.scan());
    return 0;
}
