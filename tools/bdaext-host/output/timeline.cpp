#include "tools/bdaext-host/output/timeline.h"

#include <cstdio>
#include <utility>

namespace zuvi::host {

Event MakeEvent(const char* name, const char* source, std::string headline) {
    Event e;
    e.name = name;
    e.source = source;
    e.headline = std::move(headline);
    return e;
}

namespace {

// A line break inside a text (a name can hold one) starts an indented line.
std::string Indented(const std::string& text, const std::string& indent) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

}  // namespace

Timeline::Timeline(std::ostream& out, bool json)
    : out_(out), json_(json), start_(std::chrono::steady_clock::now()) {}

int64_t Timeline::ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
}

void Timeline::Emit(const Event& event) {
    thread_local bool inside_hook = false;
    if (before_emit_ && !inside_hook) {
        inside_hook = true;
        before_emit_();
        inside_hook = false;
    }
    testkit::TkLockGuard held(mutex_);
    const int64_t t = ElapsedMs();
    if (json_) {
        JsonObject head;
        head.Int("t_ms", t).Str("event", event.name);
        std::string line = head.Text();
        const std::string rest = event.fields.Text();
        if (rest.size() > 2) {
            line.pop_back();
            line += ',';
            line += rest.substr(1);
        }
        out_ << line << '\n';
    } else {
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "+%6lld ms  %-8s ", static_cast<long long>(t),
                      event.source.c_str());
        const std::string indent(std::string(prefix).size() + 2, ' ');
        out_ << prefix << Indented(event.headline, indent) << '\n';
        for (const std::string& line : event.details) {
            out_ << indent << Indented(line, indent) << '\n';
        }
    }
    out_.flush();
}

}  // namespace zuvi::host
