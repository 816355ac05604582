/*
 * Runs one menu session: WalkScreens opens the MMI, then repeats a cycle of waiting for a screen,
 * getting an answer, checking it and sending it. Sequence numbers tie the steps together: `after`
 * marks the point from which a screen read counts as new, and it moves on once an answer is sent.
 * Walk wraps this and reports script answers left over. Menus closed by the walk itself go through
 * CloseMmi, while a refused OpenMmi or AnswerMmi only tells the host to stop showing the MMI.
 */
#include "tools/bdaext-host/host/mmi_walk.h"

#include "sim/text.h"
#include "sim/tk_sequence.h"
#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/cli/option_values.h"
#include "tools/bdaext-host/host/run_clock.h"
#include "tools/bdaext-host/output/number_format.h"

namespace zuvi::host {

bool MmiWalk::NextAnswer(const MmiScreen& screen, size_t& step, std::string& answer) {
    if (o_.mmi == MmiMode::Script) {
        // False means that there is no answer to give, and the caller then closes the menu. `step`
        // moves only when an answer is handed out, so it also tells Walk where the unused ones
        // begin.
        if (step >= o_.mmi_steps.size()) return false;
        answer = o_.mmi_steps[step++];
        return true;
    }
    const bool keyboard = Keyboard();
    // With nobody at the keyboard and no answers requested, the walk ends at its first screen.
    if (o_.mmi == MmiMode::Default && !keyboard) {
        answer = "close";
        return true;
    }
    if (io_.in == nullptr) return false;
    std::ostream& prompt_out = log_.err();
    const bool enquiry = screen.kind == MmiScreen::Kind::Enquiry;
    if (keyboard) {
        if (enquiry) {
            prompt_out << "answer (" << screen.answer_length << " characters; 'cancel', 'close')> ";
        } else {
            prompt_out << "choice (number, 0 = back; 'close')> ";
        }
        prompt_out.flush();
    }
    // The echo comes back however the read ends, an interrupt included.
    struct EchoOff {
        const HostIo& io;
        std::ostream& out;
        const bool on;
        EchoOff(const HostIo& i, std::ostream& o, bool hide) : io(i), out(o), on(hide) {
            if (on) io.echo(false);
        }
        ~EchoOff() {
            if (!on) return;
            io.echo(true);
            // With the echo off the user's Enter was not shown either, so the line is ended here.
            out << '\n';
        }
    } hidden(io_, prompt_out, keyboard && enquiry && screen.blind && io_.echo);
    std::string line;
    // The wait is skipped when the stream already holds buffered characters, since those can be
    // read at once. A wait that returns false ends the answers just as the end of input does.
    if (io_.await_input && io_.in->rdbuf()->in_avail() <= 0 && !io_.await_input()) return false;
    if (!std::getline(*io_.in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    answer = line;
    ++step;
    return true;
}

int MmiWalk::CloseMmi(const std::string& reason) {
    host_.ShowMmi(false);
    log_.CallEvent("CloseMmi", "CloseMmi(0)", JsonObject().Int("slot", 0));
    log_.Result("CloseMmi", instance_.CloseMmi(0), reason.empty());
    return log_.result();
}

// Waits for a screen read after `after` that is not the one just answered:
// a module that ignores an answer keeps showing the same screen.
bool MmiWalk::WaitForScreen(uint64_t after, const std::optional<MmiScreen>& answered,
                            bool first_read_tells, MmiSighting& seen, bool& stayed) {
    stayed = false;
    // One deadline covers the whole call. With a timeout of 5000 ms, a repeat of the answered
    // screen after 3000 ms leaves 2000 ms for a different one, so a module that keeps repeating
    // itself cannot extend the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(o_.timeout_ms);
    for (;;) {
        const int64_t left = MsBetween(Clock::now(), deadline);
        if (left <= 0 || !host_.WaitForMmi(after, static_cast<DWORD>(left), seen)) return false;
        // A missing module also ends the wait with true; the caller must look at no_module before
        // it uses the screen.
        if (seen.no_module || !answered || !(seen.screen == *answered)) return true;
        // Lets the caller tell a module that repeated its screen from one that showed nothing.
        stayed = true;
        if (first_read_tells) return false;
        after = seen.read;
    }
}

int MmiWalk::Answer(const MmiSighting& seen, const std::string& answer, bool& sent) {
    sent = false;
    const MmiScreen& s = seen.screen;
    const bool enquiry = s.kind == MmiScreen::Kind::Enquiry;
    Event e = MakeEvent("mmi_answer", "user", "");
    e.fields.Str("screen", s.title);
    // Stays -1 for an enquiry's text. 'cancel' takes the other branch, where n remains 0, and so
    // goes out as choice 0 with an empty text.
    int32_t choice = -1;
    testkit::WString text;
    if (enquiry && answer != "cancel") {
        // A hidden answer is masked in the event too, with one star for each UTF-8 byte.
        const std::string shown = s.blind ? std::string(answer.size(), '*') : answer;
        e.headline = "answer \"" + shown + "\" to \"" + s.prompt + "\"";
        e.fields.Str("action", "answer")
            .Str("text", shown)
            .Int("length", static_cast<int64_t>(answer.size()));
        text = testkit::utf8ToUtf16(answer);
    } else {
        uint64_t n = 0;
        // The limit keeps the cast to int32_t below from going negative. Keyboard input that is no
        // number was already turned back in WalkScreens, so this ends the walk for script and
        // piped answers.
        if (answer != "cancel" && !ParseUnsigned(answer, 0x7FFFFFFF, n)) {
            CloseMmi("bad answer");
            return log_.Fail(kExitUsage, "MMI answer '" + answer + "' is not a choice for the " +
                                             KindName(s.kind) + " \"" + s.title +
                                             "\" (a number, 0 = back, or close)");
        }
        choice = static_cast<int32_t>(n);
        // Entries count from 1, so choice 2 names items[1]. A choice beyond the entries is shown
        // as its bare number.
        e.headline = "choose " + std::to_string(choice) +
                     (choice == 0 ? " (back)"
                      : choice >= 1 && static_cast<size_t>(choice) <= s.items.size()
                          ? " \"" + s.items[choice - 1] + "\""
                          : "");
        e.fields.Str("action", "choose").Int("choice", choice);
    }
    log_.Emit(e);
    JsonObject args;
    args.Int("slot", 0).Int("choice", choice);
    if (choice == -1) args.Int("text_length", static_cast<int64_t>(text.size()));
    log_.CallEvent("AnswerMmi", "AnswerMmi(0, " + std::to_string(choice) + ")", args);
    if (!log_.Result("AnswerMmi", instance_.AnswerMmi(0, choice, text.c_str()))) {
        host_.ShowMmi(false);
        return log_.result();
    }
    sent = true;
    return kExitOk;
}

int MmiWalk::Walk() {
    if (o_.mmi == MmiMode::None) return kExitOk;
    // Held here so that the count survives every way out of WalkScreens: three script answers with
    // `step` at 1 are reported as two unused.
    size_t step = 0;
    const int code = WalkScreens(step);
    if (o_.mmi == MmiMode::Script && step < o_.mmi_steps.size()) {
        std::string left;
        for (size_t i = step; i < o_.mmi_steps.size(); ++i) {
            left += (left.empty() ? "" : ", ") + o_.mmi_steps[i];
        }
        log_.Note("--mmi: " + Plural(o_.mmi_steps.size() - step, "answer", "answers") +
                  " left unused when the walk ended: " + left);
    }
    return code;
}

int MmiWalk::WalkScreens(size_t& step) {
    host_.ShowMmi(true);
    // Taken before OpenMmi, so that a screen read while the call is still running counts as the
    // first one.
    uint64_t after = testkit::tkNextSequence();
    log_.CallEvent("OpenMmi", "OpenMmi(0)", JsonObject().Int("slot", 0));
    if (!log_.Result("OpenMmi", instance_.OpenMmi(0))) {
        host_.ShowMmi(false);
        return log_.result();
    }
    std::optional<MmiScreen> answered;
    // A choice not on the menu is ignored by the module at once: the first
    // screen read after it tells, instead of the whole --timeout.
    bool off_menu = false;
    const auto close_because = [this](const std::string& why) {
        Event e = MakeEvent("mmi_answer", "user", "close the menu (" + why + ")");
        e.fields.Str("screen", "").Str("action", "close").Str("reason", why);
        log_.Emit(e);
        return CloseMmi(why);
    };
    while (true) {
        MmiSighting seen;
        bool stayed = false;
        if (!WaitForScreen(after, answered, off_menu, seen, stayed)) {
            // Asked first, so that an interrupt is not reported as a missing screen or an ignored
            // answer.
            if (Interrupted()) return close_because("interrupted");
            if (stayed) {
                log_.Note("the module stayed on \"" + answered->title +
                          "\": it ignored the answer");
                return close_because("the module ignored the answer");
            }
            close_because("no screen");
            return log_.Fail(kExitPluginFailed, "no MMI screen from the plug-in within " +
                                                    std::to_string(o_.timeout_ms) + " ms");
        }
        if (seen.no_module) return close_because("no module in the slot");
        std::string answer;
        if (!NextAnswer(seen.screen, step, answer)) {
            return close_because(Interrupted() ? "interrupted" : "no more answers");
        }
        if (answer == "close") {
            Event e = MakeEvent("mmi_answer", "user", "close the menu");
            e.fields.Str("screen", seen.screen.title).Str("action", "close");
            log_.Emit(e);
            return CloseMmi("");
        }
        const std::string misfit = AnswerMisfit(seen.screen, answer);
        const bool keyboard = Keyboard();
        uint64_t number = 0;
        // Someone at the keyboard is told what is wrong and asked again, and nothing is sent. An
        // enquiry's text need not be a number, so only its length can turn it back.
        if (keyboard && (!misfit.empty() ||
                         (seen.screen.kind != MmiScreen::Kind::Enquiry && answer != "cancel" &&
                          !ParseUnsigned(answer, 0x7FFFFFFF, number)))) {
            log_.err() << (misfit.empty()
                               ? "'" + answer + "' is not a choice: a number, 0 = back, or close"
                               : misfit)
                       << '\n';
            // With this cleared any screen will do, even the one answered earlier, should the
            // module be back on it.
            answered.reset();
            after = seen.read - 1;  // the same screen, asked again
            continue;
        }
        // A script or piped answer that does not fit, such as 7 on a menu of three, is still sent
        // after the warning unless --strict is set.
        if (!misfit.empty()) {
            Event w = MakeEvent("mmi_warning", "user", misfit);
            w.fields.Str("screen", seen.screen.title).Str("message", misfit);
            log_.Emit(w);
            if (o_.strict) {
                close_because("answer does not fit the screen");
                return log_.Fail(kExitMmiMismatch, misfit + " (--strict)");
            }
        }
        bool sent = false;
        // A refused AnswerMmi returns whatever log_.result() holds, so `sent` is what decides
        // whether the walk may go on.
        if (const int code = Answer(seen, answer, sent); code != kExitOk || !sent) return code;
        answered = seen.screen;
        // A wrong-length enquiry answer leaves this false, so repeats of that screen are waited
        // out up to the timeout.
        off_menu = !misfit.empty() && seen.screen.kind == MmiScreen::Kind::Menu;
        // Screens read from here on show the module's answer to it.
        after = testkit::tkNextSequence();
    }
}

}  // namespace zuvi::host
