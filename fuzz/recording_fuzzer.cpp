// Any bytes as a recording file, through the replay's reader and the window
// its script reads through. Besides the sanitizers' findings, it fails when the
// reader accepts a recording that breaks what the replay relies on: the
// version line first, partners that answer each other on one thread, byte
// strings and times within their bounds, numbered lines in order without a
// gap, times that never go back on a thread; when the survey a replay
// begins with and the whole reading disagree; or when the window gives
// other records or partners than the whole reading. A hang or a large
// allocation is a finding of libFuzzer's own (-timeout, -rss_limit_mb).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/seed_writer.h"
#include "sim/record_window.h"
#include "sim/recording_file.h"
#include "sim/replay_card.h"

namespace {

using testkit::Record;

// Each row is a seed's name and then its text. The rows cover formats 1, 2 and 3, and lines
// wrapped in a viewer's own columns with another instance's line among them. Format 1 lines carry
// no number. In the others the number after the thread name counts up from 0 within one instance,
// so a line put into such a seed means renumbering the lines after it.
const char* const kSeeds[][2] = {
    {"main_job",
     "zuvi-rec 1 0 host1 0 recording format=2 plugin=1.0.0\n"
     "zuvi-rec 1 0 host1 1 cmd DEVICE_INFO_READ in=none out=240 count=given\n"
     "zuvi-rec 1 0 host1 2 done DEVICE_INFO_READ hr=0x00000000 out=240:80[236]010203 "
     "returned=240\n"
     "zuvi-rec 1 1 host1 3 created host=given filter=given ok=1\n"
     "zuvi-rec 1 1 host1 4 call EnableCi enable=1\n"
     "zuvi-rec 1 2 host1 5 return EnableCi result=1\n"
     "zuvi-rec 1 3 worker 6 cmd CI_GET_STATE in=none out=20 count=given\n"
     "zuvi-rec 1 3 host1 7 call OnSection length=12 data=8:02B00900010100E1\n"
     "zuvi-rec 1 3 worker 8 done CI_GET_STATE hr=0x00000000 out=20:01[19] returned=20\n"
     "zuvi-rec 1 4 host1 9 return OnSection\n"
     "zuvi-rec 1 5 worker 10 notify OnCiStatus rec=540:1C02[538]\n"
     "zuvi-rec 1 5 worker 11 notified OnCiStatus result=0\n"
     "zuvi-rec 1 6 host1 12 call AnswerMmi slot=0 choice=-1 text=8:3100320033003400\n"
     "zuvi-rec 1 6 host1 13 cmd CI_ANSWER in=none out=4 entry=4:31323334 count=given\n"
     "zuvi-rec 1 6 host1 14 done CI_ANSWER hr=0x00000000 out=4:31323334 returned=none\n"
     "zuvi-rec 1 6 host1 15 return AnswerMmi result=1\n"
     "zuvi-rec 1 7 host1 16 call Destroy\n"
     "zuvi-rec 1 7 host1 17 end lost=0\n"},
    {"filter_and_host_object",
     "zuvi-rec 1 0 host1 0 recording format=3 plugin=1.0.0\n"
     "zuvi-rec 1 0 host1 1 ask EnumPins\n"
     "zuvi-rec 1 0 host1 2 answered EnumPins hr=0x00000000 enum=given\n"
     "zuvi-rec 1 0 host1 3 ask Reset\n"
     "zuvi-rec 1 0 host1 4 answered Reset hr=0x00000000\n"
     "zuvi-rec 1 0 host1 5 ask Next count=1\n"
     "zuvi-rec 1 0 host1 6 answered Next hr=0x00000000 pins=1\n"
     "zuvi-rec 1 0 host1 7 ask QueryDirection pin=1\n"
     "zuvi-rec 1 0 host1 8 answered QueryDirection hr=0x00000000 direction=0\n"
     "zuvi-rec 1 0 host1 9 ask Next count=1\n"
     "zuvi-rec 1 0 host1 10 answered Next hr=0x00000001 pins=0\n"
     "zuvi-rec 1 0 host1 11 ask QueryInterface pin=1 iid=IKsPropertySet\n"
     "zuvi-rec 1 0 host1 12 answered QueryInterface hr=0x80004002 interface=unread\n"
     "zuvi-rec 1 0 host1 13 created host=given filter=given ok=0\n"
     "zuvi-rec 1 1 host1 14 call InvokeHostObject object=given first=1 second=-2\n"
     "zuvi-rec 1 1 host1 15 ask HostObject entry=18 code=23 first=1 second=-2\n"
     "zuvi-rec 1 1 host1 16 answered HostObject hr=0x00000001\n"
     "zuvi-rec 1 1 host1 17 return InvokeHostObject result=1\n"
     "zuvi-rec 1 2 host1 18 end lost=0\n"},
    {"format_one",
     "# a note\n"
     "zuvi-rec 1 0 host recording format=1 plugin=1.0.0\n"
     "zuvi-rec 1 0 host created host=null filter=given ok=0\n"
     "zuvi-rec 1 0 host call GetInfo info=null\r\n"
     "zuvi-rec 1 0 host return GetInfo result=0\n"
     "other program's line\n"
     "zuvi-rec 1 1 host lost count=2\n"
     "zuvi-rec 1 2 host end lost=2\n"},
    {"viewer_log",
     "1\t0.001\t[42] zuvi-rec 1 0 host1 0 recording format=2 plugin=1.0.0\r\n"
     "2\t0.001\t[42] zuvi-rec 1 0 host1 1 created host=given filter=given ok=1\r\n"
     "3\t0.001\t[42] zuvi-rec 1 0 host1 2 call SendSatCommand rec=68:[4]E010\r\n"
     "4\t0.001\t[42] 38F0[6]04[43]01[4]\r\n"
     "5\t0.001\t[42] zuvi-rec 1 0 host2 3 return SendSatCommand result=1\r\n"
     "6\t0.002\t[42] zuvi-rec 2 0 host1 0 recording format=2 plugin=1.0.0\r\n"
     "7\t0.002\t[42] zuvi-rec 1 0 host1 4 end lost=0\r\n"},
};

// Gives two seeds for each row of kSeeds, one of the plain bytes and one widened to UTF-16, so the
// four rows make eight.
std::vector<zuvi_fuzz::Seed> Seeds() {
    std::vector<zuvi_fuzz::Seed> seeds;
    for (const auto& seed : kSeeds) {
        const std::string text = seed[1];
        seeds.push_back({seed[0], std::vector<uint8_t>(text.begin(), text.end())});
        // The same saved as UTF-16 with its mark, as a viewer may save it.
        std::vector<uint8_t> wide = {0xFF, 0xFE};
        // Each char becomes its own byte and a zero byte, low half first to agree with the FF FE
        // mark: 'z' turns into 7A 00. This is right only while the seed texts stay ASCII.
        for (const char c : text) wide.insert(wide.end(), {static_cast<uint8_t>(c), 0});
        seeds.push_back({std::string(seed[0]) + "_utf16", wide});
    }
    return seeds;
}

// One pass over a recording the reader has accepted. The rules on order need only the record's
// index and the last time seen on each thread, and partners are looked up by index.
void CheckAccepted(const testkit::Recording& r) {
    const std::vector<Record>& records = r.records;
    // Emptiness is tested first because front() on an empty vector is undefined. CheckSummary's
    // use of back() rests on this check too.
    zuvi_fuzz::Require(!records.empty() && records.front().kind == "recording",
                       "a recording accepted without its version line first");
    std::map<std::string, int64_t> lastTime;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& x = records[i];
        zuvi_fuzz::Require(x.instance == r.taken.instance, "a record of another instance taken");
        zuvi_fuzz::Require(x.tMs >= 0 && x.tMs <= testkit::kRecordMaxMs, "a time out of its range");
        // The number must equal the index, so the first is 0 and a repeated, skipped or swapped
        // number fails. Format 1 has no numbers, and each of its records must hold -1.
        zuvi_fuzz::Require(r.format == 1 ? x.sequence == -1 : x.sequence == static_cast<int64_t>(i),
                           "numbered lines out of order or with a gap");
        const auto last = lastTime.find(x.thread);
        // Times are compared within a thread only, since lines of different threads may
        // interleave: host1 at 4 and then worker at 3 passes, while host1 at 4 and then host1 at 3
        // fails. Equal times pass, and a thread's first record has nothing to be compared with.
        zuvi_fuzz::Require(last == lastTime.end() || last->second <= x.tMs,
                           "time went back on a thread");
        lastTime[x.thread] = x.tMs;
        for (const testkit::RecordField& f : x.fields) {
            zuvi_fuzz::Require(f.value.bytes.size() <= testkit::kRecordMaxBytes,
                               "a byte string beyond its bound");
        }
        // An unpaired record is done here. A check that should hold for unpaired records too has
        // to go above this line.
        if (x.partner == Record::kNone) continue;
        zuvi_fuzz::Require(x.partner < records.size(), "a partner outside the recording");
        const Record& other = records[x.partner];
        // The link must hold both ways: if record 4 names 5, record 5 must name 4. The bound on
        // x.partner has to be checked before it is used as an index.
        zuvi_fuzz::Require(other.partner == i && other.thread == x.thread && other.name == x.name,
                           "partners that do not answer each other on one thread");
    }
}

// What the survey keeps, against the records it was taken from.
void CheckSummary(const testkit::RecordingSummary& summary, const testkit::Recording& whole) {
    const std::vector<Record>& records = whole.records;
    zuvi_fuzz::Require(summary.count == records.size(), "the survey counts other records");
    zuvi_fuzz::Require(summary.last.line == records.back().line, "the survey ends elsewhere");
    // Finds the first "created" record, which is index 3 in the main_job seed. With none in the
    // recording the value stays kNone, and the survey must then say kNone as well.
    size_t created = Record::kNone;
    for (size_t i = 0; i < records.size() && created == Record::kNone; ++i) {
        if (records[i].kind == "created") created = i;
    }
    zuvi_fuzz::Require(summary.created == created, "the survey's creation ends elsewhere");
    for (const testkit::HostLane& lane : summary.lanes) {
        // A lane may have no call at all, and kNone must not reach the indexing below.
        if (lane.lastCall == Record::kNone) continue;
        zuvi_fuzz::Require(lane.lastCall < records.size() &&
                               records[lane.lastCall].kind == "call" &&
                               records[lane.lastCall].thread == lane.thread,
                           "a host thread's last call is none of its calls");
    }
}

// The window, read through and let go behind, gives each record with its
// partner as the whole reading does.
void CheckWindow(const std::string& text, const testkit::RecordingSummary& summary,
                 const testkit::Recording& whole) {
    // The window and the script take a function that opens the text, not a stream, so each opening
    // starts again at the first byte. The lambda holds its own copy of the text.
    const testkit::RecordingInput input = [text]() -> std::unique_ptr<std::istream> {
        return std::make_unique<std::istringstream>(text);
    };
    testkit::RecordWindow window(input, summary, {}, {});
    for (size_t i = 0; i < whole.records.size(); ++i) {
        const Record* r = window.at(i);
        zuvi_fuzz::Require(r != nullptr, "the window lost a record");
        const Record& x = whole.records[i];
        zuvi_fuzz::Require(r->line == x.line && r->text == x.text && r->thread == x.thread,
                           "the window gives another record");
        // True for the earlier half of a pair, whose partner still lies ahead and is asked of
        // partnerOf. The later half, and a record with no partner, must already carry the right
        // value in the record itself.
        const bool asks = x.partner != Record::kNone && x.partner > i;
        zuvi_fuzz::Require((asks ? window.partnerOf(i) : r->partner) == x.partner,
                           "the window pairs otherwise");
        // Comes last because r points at a record of the window. In main_job record 8 answers
        // record 6, which has been let go by then, and it must still name 6 as its partner.
        window.release(i + 1);
    }
    zuvi_fuzz::Require(window.failure().empty(), "the window failed on a recording read whole");
    // What the script replays first is creation.
    testkit::ReplayScript script(summary, input, 0, false);
    Record first;
    // record() fills `first`, so it has to stand to the left of the &&.
    zuvi_fuzz::Require(script.record(0, first) && first.kind == "recording",
                       "no creation to replay first");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    zuvi_fuzz::WriteSeedsIfAsked(*argc, *argv, &Seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with the length, so zero bytes inside the input are kept. The UTF-16 seeds depend on
    // that.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    testkit::Recording recording;
    std::string error;
    const bool read = testkit::readRecording(in, recording, error);
    // The whole reading has used up the first stream, so the survey gets a fresh one over the same
    // text.
    std::istringstream again(text);
    testkit::RecordingSummary summary;
    std::string surveyError;
    const bool surveyed = testkit::surveyRecording(again, summary, surveyError);
    // The error text must agree as well as the verdict, so refusing the same input for two
    // different reasons is a failure too.
    zuvi_fuzz::Require(read == surveyed && error == surveyError,
                       "the survey and the whole reading disagree");
    if (!read) {
        // With position 0, rfind matches only at the start, so this asks whether the error begins
        // with "line ". A refusal is an ordinary outcome for arbitrary bytes and ends the run
        // normally.
        zuvi_fuzz::Require(error.rfind("line ", 0) == 0, "a refusal without its line");
        return 0;
    }
    // The order matters: the two later checks take for granted the non-empty list that the first
    // one establishes.
    CheckAccepted(recording);
    CheckSummary(summary, recording);
    CheckWindow(text, summary, recording);
    return 0;
}
