/*
 * Keeps a sliding stretch of a recording in memory: records are parsed from the stream on demand,
 * appended at the back, and dropped from the front once the replay releases them. Lookups go
 * through reach, which reads on until the asked index is held. peek treats a miss as ordinary,
 * while at turns a miss inside the recording into a lasting failure, after which nothing more is
 * read.
 */
#include "sim/record_window.h"

#include <istream>

namespace testkit {

RecordWindow::RecordWindow(RecordingInput input, const RecordingSummary& summary,
                           std::function<bool()> stop, std::function<uint8_t(const Record&)> mark)
    : summary_(summary), in_(input()), stop_(std::move(stop)), mark_(std::move(mark)) {
    if (in_ == nullptr || !*in_) {
        failure_ = "cannot open the recording again";
        return;
    }
    stream_ = std::make_unique<RecordStream>(*in_, summary_, stop_);
}

RecordWindow::~RecordWindow() = default;

bool RecordWindow::full() const { return entries_.size() >= kMaxRecords || bytes_ >= kMaxBytes; }

bool RecordWindow::readOne() {
    if (!failure_.empty() || base_ + entries_.size() >= size()) return false;
    if (full()) return false;
    Entry e;
    std::string error;
    if (!stream_->next(e.record, error)) {
        // The survey read it whole: the file changed since, or a stop.
        failure_ = error.empty() ? "the recording ended early: it changed while replayed" : error;
        return false;
    }
    e.mark = mark_ ? mark_(e.record) : 0;
    e.bytes = sizeof(Entry) + e.record.text.size();
    for (const RecordField& f : e.record.fields) e.bytes += f.value.bytes.size();
    const size_t index = base_ + entries_.size();
    const size_t asked = e.record.partner;
    // The stream sets partner on the answer alone, so the question learns its answer's index here,
    // if it is still held. With base_ 10, an answer at 14 to record 12 writes 14 into entries_[2].
    if (asked != Record::kNone && asked >= base_) entries_[asked - base_].record.partner = index;
    bytes_ += e.bytes;
    entries_.push_back(std::move(e));
    if (entries_.size() > mostHeld_) mostHeld_ = entries_.size();
    return true;
}

const Record* RecordWindow::reach(size_t i, size_t limit) {
    // i < base_ must be tested first: i - base_ is unsigned and would wrap.
    if (i < base_ || i >= size() || i - base_ >= limit) return nullptr;
    while (i >= base_ + entries_.size()) {
        if (!readOne()) return nullptr;
    }
    return &entries_[i - base_].record;
}

const Record* RecordWindow::peek(size_t i) { return reach(i, kLookahead); }

const Record* RecordWindow::at(size_t i) {
    const Record* r = reach(i, kMaxRecords);
    // An index past the recording's end gives null without a failure.
    if (r != nullptr || !failure_.empty() || i >= size()) return r;
    if (entries_.empty() || i < base_) {
        failure_ = "record " + std::to_string(i) + " of the recording was let go too soon";
        return nullptr;
    }
    const Record& first = entries_.front().record;
    failure_ = "line " + std::to_string(first.line) +
               ": the replay still needs this record, and one more than " +
               std::to_string(entries_.size()) + " records (" + std::to_string(bytes_ >> 20) +
               " MB) after it: more than a replay holds at once (" + std::to_string(kMaxRecords) +
               " records, " + std::to_string(kMaxBytes >> 20) +
               " MB); cut the recording (record/FORMAT.md)";
    return nullptr;
}

uint8_t RecordWindow::mark(size_t i) const {
    return i >= base_ && i - base_ < entries_.size() ? entries_[i - base_].mark : 0;
}

size_t RecordWindow::partnerOf(size_t i) {
    if (at(i) == nullptr) return Record::kNone;
    // An answer comes within kRecordMaxAnswerDistance records, or never.
    while (entries_[i - base_].record.partner == Record::kNone) {
        const size_t read = base_ + entries_.size();
        if (read >= size() || read > i + kRecordMaxAnswerDistance) return Record::kNone;
        if (at(read) == nullptr) return Record::kNone;
    }
    return entries_[i - base_].record.partner;
}

// Stops when nothing is held, so releasing beyond the last record read leaves base_ at the next
// record the stream will give, and indexes stay true.
void RecordWindow::release(size_t index) {
    while (base_ < index && !entries_.empty()) {
        bytes_ -= entries_.front().bytes;
        entries_.pop_front();
        ++base_;
    }
}

}  // namespace testkit
