/*
 * Passes each host notification to the script as a written line and returns the script's result to
 * the caller. The object keeps no state besides its reference to the script, so order and
 * comparison are the script's concern.
 */
#include "sim/replay_host.h"

#include <vector>

#include "record/record_lines.h"

namespace testkit {

namespace {

// Room for the largest host record, written out.
constexpr size_t kNotifyText = 128 * 1024;

template <class Write>
std::string written(Write write) {
    // Allocated on the heap for each notification, as a buffer of this size could exhaust a small
    // thread stack.
    std::vector<char> text(kNotifyText);
    RecordLine line(text.data(), text.size());
    write(line);
    return line.Line();
}

template <class T>
int32_t notifyRecord(ReplayScript& script, RecordEntry entry, const T* record) {
    // The length comes from the message's static type, so each caller must pass its exact
    // structure and the matching entry.
    return script.notify(
        written([&](RecordLine& line) { WriteNotifyRecord(line, entry, record, sizeof(T)); }));
}

}  // namespace

void ReplayHost::Reserved0() { script_.notify("notify Reserved0"); }

int32_t ReplayHost::StartSectionFilter(uint32_t pid, uint32_t programNumber) {
    return script_.notify(
        written([&](RecordLine& line) { WriteNotifyStart(line, pid, programNumber); }));
}

int32_t ReplayHost::StopSectionFilter(int32_t requestId) {
    return script_.notify(written([&](RecordLine& line) { WriteNotifyStop(line, requestId); }));
}

int32_t ReplayHost::OnMmiMenu(const MmiMenuMsg* menu) {
    return notifyRecord(script_, RecordEntry::OnMmiMenu, menu);
}

int32_t ReplayHost::OnMmiEnquiry(const MmiEnquiryMsg* enquiry) {
    return notifyRecord(script_, RecordEntry::OnMmiEnquiry, enquiry);
}

int32_t ReplayHost::OnCiStatus(const CiStatusMsg* status) {
    return notifyRecord(script_, RecordEntry::OnCiStatus, status);
}

}  // namespace testkit
