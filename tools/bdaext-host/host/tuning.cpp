/*
 * Plays the host's part in a channel change: hands the plug-in a service, waits for the section
 * request it makes, feeds that request from the stream until the plug-in stops it, and checks that
 * a CA PMT was sent to the card meanwhile. Services runs this round (Tune) for each program; with
 * --follow it then reads on and repeats the round when the PMT gets a new version or the PAT moves
 * the program or brings it back. Results travel as exit codes, and any but kExitOk ends the work
 * at once. last_request_ and tuned_ carry the request id and the timings from round to round.
 */
#include "tools/bdaext-host/host/tuning.h"

#include <algorithm>

#include "sim/text.h"
#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/input/pat_follower.h"
#include "tools/bdaext-host/output/listing.h"
#include "tools/bdaext-host/output/number_format.h"
#include "tools/ts/stream_kind.h"
#include "tools/ts/tables.h"

namespace zuvi::host {

namespace {

// How long the host gives the plug-in to act on a section of the program it
// asked for before it hands over the next one. A broadcast repeats a PMT a
// few times a second; waiting here keeps the run the same on every machine.
constexpr DWORD kSectionActMs = 1000;

}  // namespace

// Logs the SetService call that Tune makes right after, once as JSON arguments and once as
// readable details. It runs before the call, so the entry stands ahead of whatever the plug-in
// does in answer.
void Tuning::ShowService(const HostService& service) {
    const ServiceRecord& r = service.record;
    std::string tracks;
    JsonArray track_json;
    for (size_t i = 0; i < service.tracks.size(); ++i) {
        const AudioTrack& t = service.tracks[i];
        // The index shown is the track's place in service.tracks, the same numbering SelectedTrack
        // is printed next to; a track without a language shows its PID alone.
        tracks += (tracks.empty() ? "" : ", ") + std::to_string(i) + ": " + Hex16(t.pid) +
                  (t.language.empty() ? "" : " " + t.language);
        JsonObject o;
        o.Int("pid", t.pid).Int("stream_type", t.stream_type).Str("language", t.language);
        track_json.Raw(o.Text());
    }
    JsonObject args;
    args.Int("program", r.ProgramNumber)
        .Int("pmt_pid", r.PmtPid)
        .Int("primary_pid", r.PrimaryPid)
        .Raw("tracks", track_json.Text())
        .Int("selected_track", r.SelectedTrack)
        .Str("cookie", CookieText(r.Cookie))
        .Int("apply", 1);
    std::vector<std::string> details = {
        "ProgramNumber " + std::to_string(r.ProgramNumber) + ", PmtPid " + Hex16(r.PmtPid) +
            ", PrimaryPid " + Hex16(r.PrimaryPid) + ", SelectedTrack " +
            std::to_string(r.SelectedTrack) + ", cookie \"" + CookieText(r.Cookie) + "\"",
        "Tracks: " + (tracks.empty() ? std::string("none") : tracks)};
    // Present only when streams were dropped, so a reader of the JSON has to take a missing
    // tracks_left_out as 0.
    if (service.tracks_left_out > 0) {
        args.Int("tracks_left_out", static_cast<int64_t>(service.tracks_left_out));
        details.push_back(
            Plural(service.tracks_left_out, "more audio stream does", "more audio streams do") +
            " not fit the record's " + std::to_string(kServiceTrackSlots) + " tracks");
    }
    log_.CallEvent("SetService",
                   "SetService(program " + std::to_string(r.ProgramNumber) + ", apply 1)", args,
                   details);
}

// One full round for one program: build the record, set it, serve the request, then check and time
// the outcome. The order matters, as the timings are taken from what DeliverSections has waited
// for. Under `following` a missing track is no failure on the first try, only when the second
// build fails too.
int Tuning::Tune(const ts::ProgramInfo& program, const ts::Pmt& pmt, bool zapping, bool following) {
    HostService service;
    std::string error;
    if (!BuildService(pmt, program.pmt_pid, o_.track, service, error)) {
        if (!following) return log_.Fail(kExitNoProgram, error);
        // The track chosen went with a new version: the module should not
        // keep the old CA PMT, so the service is set as without --track.
        log_.Note("PMT version " + std::to_string(pmt.version) + ": " + error +
                  "; the first audio track is selected instead");
        // Passing no track drops the user's choice for this version only: o_.track is unchanged,
        // so the next PMT version tries it again.
        if (!BuildService(pmt, program.pmt_pid, std::nullopt, service, error)) {
            return log_.Fail(kExitNoProgram, error);
        }
    }
    if (service.tracks_left_out > 0) {
        // service.tracks holds just the streams that fitted, so the total is the sum of both: 2
        // left out beside 8 kept is reported as 10 audio streams.
        log_.Note("program " + std::to_string(pmt.program_number) + " has " +
                  std::to_string(service.tracks.size() + service.tracks_left_out) +
                  " audio streams; the ServiceRecord holds " + std::to_string(kServiceTrackSlots) +
                  ", so " + Plural(service.tracks_left_out, "is", "are") + " left out");
    }
    ShowService(service);
    // Read just before the call, so both timings include the time spent inside SetService itself.
    const Clock::time_point set_at = Clock::now();
    // The record is a local of this function: the pointer given here is good until Tune returns,
    // which covers the whole section request.
    instance_.SetService(&service.record, 1);

    SectionRequest request;
    // last_request_ is the id of the request served in the previous round, which keeps that one
    // from being taken as the answer to this SetService. It must be updated before the next Tune.
    if (!host_.WaitForRequest(o_.timeout_ms, last_request_, request)) {
        // An interrupt also ends the wait without a request; testing it first keeps a stopped run
        // from being reported as a plug-in failure.
        if (Interrupted()) return kExitInterrupted;
        return log_.Fail(kExitPluginFailed, "the plug-in asked for no PMT sections within " +
                                                std::to_string(o_.timeout_ms) +
                                                " ms of SetService");
    }
    last_request_ = request.id;
    if (const int code = DeliverSections(request); code != kExitOk) return code;
    CaPmt sent;
    // A CA PMT that is missing for this program or does not decode skips both warnings but does
    // not fail the round; DeliverSections has only checked that some CA PMT was sent.
    if (ReceivedCaPmt(pmt.program_number, sent)) {
        WarnUndescrambled(pmt, sent);
        WarnMalformedCa(pmt.program_number, sent);
    }
    Tuned t;
    t.program = pmt.program_number;
    // DeliverSections returned kExitOk, so at least one CA PMT was sent during this request and
    // the stop was seen: neither time is left over from an earlier round. If the plug-in sent
    // several, the last one counts.
    t.to_ca_pmt_us = UsBetween(set_at, tally_.LastCaPmtAt());
    t.to_stop_us = UsBetween(set_at, host_.StopTime(request.id));
    // Added on every successful round, also while following; ZapSummary has run by then, so those
    // rounds do not enter its figures.
    tuned_.push_back(t);
    if (zapping) {
        Event e =
            MakeEvent("zap", "host",
                      "zap " + std::to_string(tuned_.size()) + " to program " +
                          ProgramLabel(program) + ": CA PMT at the card after " +
                          Ms(t.to_ca_pmt_us) + ", StopSectionFilter after " + Ms(t.to_stop_us));
        // The size is read after the push, so zaps are numbered from 1.
        e.fields.Int("zap", static_cast<int64_t>(tuned_.size()))
            .Int("program", t.program)
            .Int("to_ca_pmt_us", t.to_ca_pmt_us)
            .Int("to_stop_us", t.to_stop_us);
        log_.Emit(e);
    }
    return kExitOk;
}

// Called by the intake for each section on the requested PID. Returning true asks for more, false
// ends the read: on an interrupt, or once the plug-in has stopped its request.
bool Tuning::OnSection(const SectionRequest& request, std::span<const uint8_t> section,
                       int& delivered) {
    if (Interrupted()) return false;
    // Bytes 3 and 4 are the table id extension, which in a PMT is the program number. A section
    // too short for a field gives -1 there, is still passed to the plug-in, and shows the -1 in
    // the log.
    const int program = section.size() >= 5 ? (section[3] << 8 | section[4]) : -1;
    // The version is bits 1 to 5 of byte 5 and bit 0 is current_next_indicator: 0xC7 shifts to
    // 0x63, masked to version 3, and its low bit 1 makes it current.
    const int version = section.size() >= 6 ? (section[5] >> 1 & 0x1F) : -1;
    const std::string what = "table_id " + Hex8(section[0]) + ", program " +
                             std::to_string(program) + ", version " + std::to_string(version);
    // A host's section filter passes current sections only.
    if (section.size() >= 6 && (section[1] & 0x80) != 0 && (section[5] & 1) == 0) {
        if (o_.verbose) {
            Event e = MakeEvent("skipped_section", "host",
                                "skipped a next section (current_next_indicator 0): " + what);
            e.fields.Int("pid", request.pid).Int("program", program).Int("version", version);
            log_.Emit(e);
        }
        // Skipped without being counted in `delivered`, and reading goes on. The test on bit 0x80
        // of byte 1 matters because only sections with the long syntax have the current_next bit
        // in byte 5.
        return true;
    }
    Event e = MakeEvent("call", "host",
                        "OnSection(" + what + ", " + std::to_string(section.size()) +
                            " bytes from PID " + Hex16(request.pid) + ")");
    JsonObject args;
    args.Int("pid", request.pid)
        .Int("table_id", section[0])
        .Int("program", program)
        .Int("version", version)
        .Int("length", static_cast<int64_t>(section.size()))
        .Str("bytes", testkit::hexDump(section.data(), section.size()));
    e.fields.Str("call", "OnSection").Raw("args", args.Text());
    if (o_.verbose) e.details.push_back(testkit::hexDump(section.data(), section.size()));
    log_.Emit(e);
    instance_.OnSection(section.data(), static_cast<int32_t>(section.size()));
    ++delivered;
    // Several programs can share a PMT PID. Only a section of the requested program gets the
    // plug-in time to act; for others the stop is merely polled with a wait of 0, so they do not
    // slow the run.
    const bool ours = program == static_cast<int>(request.program);
    return !host_.WaitForStop(request.id, ours ? kSectionActMs : 0);
}

// Looks at what reached the card, not at the PMT that was sent in, so the warnings judge the
// plug-in's own output. The decode error is dropped: the caller needs only yes or no.
bool Tuning::ReceivedCaPmt(uint16_t program, CaPmt& out) {
    const std::vector<uint8_t> bytes = tally_.CaPmtOf(program);
    std::string error;
    return DecodeCaPmt(bytes, out, error);
}

// Checks program-level and per-stream descriptors with the same lambda; `where` only completes the
// message.
void Tuning::WarnMalformedCa(uint16_t program, const CaPmt& sent) {
    const auto check = [&](const std::vector<CaPmtDescriptor>& descriptors,
                           const std::string& where) {
        for (const CaPmtDescriptor& d : descriptors) {
            // Wanted here is a descriptor that carries the CA tag but that the decoder could not
            // read as one; other tags and well-formed CA descriptors pass silently.
            if (d.tag != ts::kCaDescriptorTag || d.is_ca) continue;
            log_.Note("program " + std::to_string(program) +
                      ": the CA PMT the module received has a " + "malformed CA descriptor " +
                      where + " (" + Plural(d.body.size(), "byte", "bytes") +
                      ", below its 4 fixed bytes), handed on from the PMT as it is");
        }
    };
    check(sent.descriptors, "at program level");
    for (const CaPmtStream& s : sent.streams) check(s.descriptors, "on PID " + Hex16(s.pid));
}

// Compares three views by PID: the streams of the PMT, what the scan of the stream saw scrambled,
// and the streams in the CA PMT. A PID is reported when the first two have it and the third does
// not; clear streams may be left out without a note.
void Tuning::WarnUndescrambled(const ts::Pmt& pmt, const CaPmt& sent) {
    const ts::ScramblingSeen& seen = stream_.intake().scan().scrambling;
    for (const ts::PmtStream& stream : pmt.streams) {
        if (!ts::SeenScrambled(seen[stream.pid])) continue;
        const bool listed = std::any_of(sent.streams.begin(), sent.streams.end(),
                                        [&](const CaPmtStream& s) { return s.pid == stream.pid; });
        if (listed) continue;
        log_.Note("program " + std::to_string(pmt.program_number) + ": PID " + Hex16(stream.pid) +
                  " (" + ts::StreamTypeName(stream) +
                  ") is scrambled in the stream but not in the CA PMT the module received, so the "
                  "module does not descramble it");
    }
}

// Feeds one section request until the plug-in stops it or the stream gives no more, then demands
// both a stop and a new CA PMT. Tune relies on both when it takes its timings.
int Tuning::DeliverSections(const SectionRequest& request) {
    // Must come before the cast to 16 bits below, which would turn PID 65636 (0x10064) into 100
    // and quietly serve the wrong one.
    if (request.pid > ts::kMaxPid) {
        return log_.Fail(kExitPluginFailed, "the plug-in asked for PID " +
                                                std::to_string(request.pid) +
                                                ", which no stream carries");
    }
    int delivered = 0;
    // The count is taken before the first section goes out, so that a CA PMT from an earlier round
    // cannot satisfy the check at the end.
    const int ca_pmts_before = tally_.CaPmts();
    stream_.ReadWithin(true);
    stream_.intake().Run(static_cast<uint16_t>(request.pid), [&](std::span<const uint8_t> section) {
        return OnSection(request, section, delivered);
    });
    // Undone before any of the returns below, so no outcome leaves the stream in the mode set for
    // this delivery.
    stream_.ReadWithin(false);
    if (Interrupted()) return kExitInterrupted;
    // Reached whether OnSection ended the read or the stream ran out. In the second case the
    // plug-in may still be busy with the last section, hence the full timeout here.
    if (!host_.WaitForStop(request.id, o_.timeout_ms)) {
        if (Interrupted()) return kExitInterrupted;
        return log_.Fail(kExitPluginFailed, "the plug-in did not stop its section request on PID " +
                                                Hex16(request.pid) + " within " +
                                                std::to_string(o_.timeout_ms) + " ms after the " +
                                                Plural(delivered, "section", "sections") +
                                                " on it");
    }
    if (tally_.CaPmts() == ca_pmts_before) {
        return log_.Fail(kExitPluginFailed,
                         "the plug-in stopped its section request without "
                         "sending a CA PMT to the card");
    }
    return kExitOk;
}

void Tuning::FollowStart(const ts::ProgramInfo& program) {
    Event start = MakeEvent("follow", "host",
                            "following PID " + Hex16(program.pmt_pid) +
                                " for new versions of the PMT of program " + ProgramLabel(program) +
                                ", and the PAT");
    start.fields.Int("program", program.program_number).Int("pmt_pid", program.pmt_pid);
    log_.Emit(start);
}

// Logs the differences, then settles what they mean for the tuned program. `tuned` and `listed`
// are Follow's own state, changed in place.
bool Tuning::PatChanged(const ts::Pat& before, const ts::Pat& after, ts::ProgramInfo& tuned,
                        bool& listed) {
    Event e = MakeEvent(
        "pat_change", "ts",
        "PAT version " + std::to_string(before.version) + " -> " + std::to_string(after.version));
    e.details = PatChanges(before, after);
    JsonArray lines;
    for (const std::string& line : e.details) lines.Str(line);
    e.fields.Int("old_version", before.version)
        .Int("version", after.version)
        .Raw("changes", lines.Text());
    log_.Emit(e);
    const std::optional<uint16_t> now = PmtPidIn(after, tuned.program_number);
    if (!now) {
        // Noted on the change from listed to unlisted only: further PAT versions still without the
        // program stay quiet.
        if (listed) {
            log_.Note("program " + ProgramLabel(tuned) +
                      " is no longer in the PAT: the module keeps its last CA PMT, and the PAT is "
                      "followed for its return");
        }
        listed = false;
        return false;
    }
    // Has to be worked out before `listed` and the PID are updated. A program that returns on its
    // old PID counts as back, and so does one that never left but has a new PID; a PAT change
    // about other programs gives false.
    const bool back = !listed || *now != tuned.pmt_pid;
    listed = true;
    if (!back) return false;
    tuned.pmt_pid = *now;
    FollowStart(tuned);
    return true;
}

// Reads the PMT PID and the PAT side by side and retunes when either calls for it. The program
// must come with a parsed PMT and the scan must have found a PAT, as both are dereferenced here.
// Ends with the stream, an interrupt or a failing Tune.
int Tuning::Follow(const ts::ProgramInfo& program) {
    ts::ProgramInfo tuned = program;  // its PMT PID as the PAT has it now
    // The version last handed to the plug-in, which new sections are measured against.
    ts::Pmt current = *program.pmt;
    ts::Pmt next;
    ts::Pat known = *stream_.intake().scan().pat;
    PatFollower pat(known);
    bool listed = true;   // the program is in the PAT
    bool retune = false;  // back in the PAT or moved: its first PMT sets the service
    FollowStart(tuned);
    // Returns false to stop the read at a section worth acting on. `next` is overwritten by
    // sections that are then turned down as well, so it may be used only after a stop that came
    // from here.
    const auto pmt_changed = [&](std::span<const uint8_t> section) {
        if (Interrupted()) return false;
        std::string ignored;
        // While the program is unlisted its PMTs are ignored. With `retune` set even an unchanged
        // version is accepted: at version 5, another version 5 is passed over normally, but sets
        // the service once the program has moved.
        return !(listed && section[0] == ts::kPmtTableId && ts::ParsePmt(section, next, ignored) &&
                 next.current_next && next.program_number == program.program_number &&
                 (retune || next.version != current.version));
    };
    bool pat_changed = false;
    const auto pat_section = [&](std::span<const uint8_t> section) {
        if (Interrupted()) return false;
        pat_changed = pat.Take(section);
        return !pat_changed;
    };
    int changes = 0;
    int pat_changes = 0;
    int retunes = 0;
    // A handler's false ends Run with sections still to come, which leads into the body; a stream
    // that runs out leaves the loop. The handlers also return false on an interrupt, so it is
    // tested here before `next` or pat_changed is relied on.
    while (stream_.intake().Run(tuned.pmt_pid, pmt_changed, ts::kPatPid, pat_section) &&
           !Interrupted()) {
        if (pat_changed) {
            pat_changed = false;
            ++pat_changes;
            // PatChanged stands left of || because it must run each time for its log and its
            // updates. Keeping the old `retune` matters when a second PAT change arrives before
            // the first PMT on the new PID.
            retune = PatChanged(known, pat.current(), tuned, listed) || retune;
            // Updated only after the comparison, as `known` is its old side.
            known = pat.current();
            // Starts the read again with tuned.pmt_pid, which may just have changed; `next` is not
            // looked at on this path.
            continue;
        }
        if (next.version == current.version) {
            // Moved or back with the version it had: no change of the PMT.
            ++retunes;
            Event e = MakeEvent("pmt_retune", "ts",
                                "program " + ProgramLabel(program) + ": PMT version " +
                                    std::to_string(next.version) + " on PID " +
                                    Hex16(tuned.pmt_pid) + ", as before: the service is set again");
            e.fields.Int("program", program.program_number)
                .Int("pmt_pid", tuned.pmt_pid)
                .Int("version", next.version);
            log_.Emit(e);
        } else {
            ++changes;
            Event e = MakeEvent("pmt_change", "ts",
                                "program " + ProgramLabel(program) + ": PMT version " +
                                    std::to_string(current.version) + " -> " +
                                    std::to_string(next.version) +
                                    (retune ? " on PID " + Hex16(tuned.pmt_pid) : ""));
            e.details = PmtChanges(current, next);
            JsonArray lines;
            for (const std::string& line : e.details) lines.Str(line);
            e.fields.Int("program", program.program_number)
                .Int("pmt_pid", tuned.pmt_pid)
                .Int("old_version", current.version)
                .Int("version", next.version)
                .Raw("changes", lines.Text());
            log_.Emit(e);
        }
        // `current` moves on and `retune` is cleared before tuning, so later repeats of this same
        // version are passed over.
        current = next;
        retune = false;
        if (const int code = Tune(tuned, current, false, true); code != kExitOk) return code;
    }
    if (Interrupted()) return kExitInterrupted;
    Event end = MakeEvent("follow_end", "host",
                          "the stream ended after " + Plural(changes, "PMT change", "PMT changes") +
                              ", " + Plural(pat_changes, "PAT change", "PAT changes") + " and " +
                              Plural(retunes, "unchanged PMT", "unchanged PMTs") +
                              " on a PID the PAT moved it to");
    end.fields.Int("changes", changes).Int("pat_changes", pat_changes).Int("retunes", retunes);
    log_.Emit(end);
    return kExitOk;
}

// Needs at least one finished zap: the median and back() have no value for an empty list.
void Tuning::ZapSummary() {
    std::vector<int64_t> ca, stop;
    for (const Tuned& t : tuned_) {
        ca.push_back(t.to_ca_pmt_us);
        stop.push_back(t.to_stop_us);
    }
    // The two lists are sorted apart from each other, so the worst CA PMT time and the worst stop
    // time may come from different zaps. Sorting also puts the worst value last.
    std::sort(ca.begin(), ca.end());
    std::sort(stop.begin(), stop.end());
    const auto median = [](const std::vector<int64_t>& v) {
        // An odd count takes the middle value, an even one the mean of the middle two in whole
        // microseconds: 10, 20, 40, 50 gives (20 + 40) / 2 = 30.
        return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    Event e = MakeEvent("zap_summary", "host",
                        Plural(tuned_.size(), "zap", "zaps") + ": SetService to CA PMT median " +
                            Ms(median(ca)) + ", worst " + Ms(ca.back()) +
                            "; to StopSectionFilter median " + Ms(median(stop)) + ", worst " +
                            Ms(stop.back()));
    e.fields.Int("zaps", static_cast<int64_t>(tuned_.size()))
        .Int("ca_pmt_median_us", median(ca))
        .Int("ca_pmt_worst_us", ca.back())
        .Int("stop_median_us", median(stop))
        .Int("stop_worst_us", stop.back());
    log_.Emit(e);
}

// Stops at the first program that fails, in which case neither the summary nor the following takes
// place. Each program must have its PMT, and the list must not be empty when zapping or following.
int Tuning::Services(const std::vector<const ts::ProgramInfo*>& programs) {
    const bool zapping = !o_.zap.empty();
    for (const ts::ProgramInfo* p : programs) {
        if (Interrupted()) return kExitInterrupted;
        if (const int code = Tune(*p, *p->pmt, zapping); code != kExitOk) return code;
    }
    if (zapping) ZapSummary();
    if (o_.follow) return Follow(*programs.front());
    return kExitOk;
}

}  // namespace zuvi::host
