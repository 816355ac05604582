// The records of a recording around where a replay is: read from the file
// as far as the replay looks ahead, let go once nothing of the replay's
// needs them, so that a replay's memory does not grow with the recording's
// length. Indexes are the records' places in the whole recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/recording_file.h"

namespace testkit {

class RecordWindow {
public:
    // At most this much held at once: what a replay needs at a time is a
    // few calls' records.
    static constexpr size_t kMaxRecords = 64 * 1024;
    static constexpr size_t kMaxBytes = size_t{64} << 20;
    // How far past the first record held a lookahead goes (peek): the
    // worker's next act, the next call. Further lies "far away".
    static constexpr size_t kLookahead = 4 * 1024;
    // A place the window cannot reach now: further than any it holds.
    static constexpr size_t kBeyond = static_cast<size_t>(-2);

    // `mark` is asked once for each record, in the recording's order.
    RecordWindow(RecordingInput input, const RecordingSummary& summary, std::function<bool()> stop,
                 std::function<uint8_t(const Record&)> mark);
    ~RecordWindow();
    RecordWindow(const RecordWindow&) = delete;
    RecordWindow& operator=(const RecordWindow&) = delete;

    size_t size() const { return summary_.count; }  // the whole recording's
    size_t base() const { return base_; }           // the first record held
    size_t held() const { return entries_.size(); }
    size_t mostHeld() const { return mostHeld_; }

    // Record i, read on to; null when it lies beyond the lookahead (or was
    // let go). `at` is for a record the replay cannot go on without: it
    // reads on as far as the window may hold, and its null is a failure.
    const Record* peek(size_t i);
    const Record* at(size_t i);
    uint8_t mark(size_t i) const;
    // The index of what answers record i, or kNone when nothing does.
    size_t partnerOf(size_t i);
    // Records before `index` are not needed any more.
    void release(size_t index);

    // Why the replay cannot go on ("line N: ..."); empty while it can.
    const std::string& failure() const { return failure_; }

private:
    struct Entry {
        Record record;
        uint8_t mark = 0;
        size_t bytes = 0;
    };
    bool readOne();
    bool full() const;
    const Record* reach(size_t i, size_t limit);

    const RecordingSummary& summary_;
    std::unique_ptr<std::istream> in_;
    std::function<bool()> stop_;
    std::function<uint8_t(const Record&)> mark_;
    std::unique_ptr<RecordStream> stream_;
    std::deque<Entry> entries_;
    size_t base_ = 0;
    size_t bytes_ = 0;
    size_t mostHeld_ = 0;
    std::string failure_;
};

}  // namespace testkit
