// The reference count of a simulated COM object. The object's memory belongs
// to the test (or to the filter that made it), never to the count: a count
// of zero means every reference handed out was given back, and the object
// stays inspectable. A release below zero is remembered, not hidden.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "sim/tk_sequence.h"

namespace testkit {

class RefCounter {
public:
    ULONG addRef() {
        addRefs_.fetch_add(1);
        return static_cast<ULONG>(count_.fetch_add(1) + 1);
    }

    ULONG release() {
        releases_.fetch_add(1);
        lastRelease_.store(tkNextSequence());
        const long now = count_.fetch_sub(1) - 1;
        if (now < 0) overReleases_.fetch_add(1);
        return now < 0 ? 0 : static_cast<ULONG>(now);
    }

    // References currently held by callers (negative after an over-release).
    long count() const { return count_.load(); }
    long addRefs() const { return addRefs_.load(); }
    long releases() const { return releases_.load(); }
    long overReleases() const { return overReleases_.load(); }
    // Sequence number (tkNextSequence) of the latest Release, 0 if none.
    uint64_t lastReleaseSequence() const { return lastRelease_.load(); }

private:
    std::atomic<long> count_{0};
    std::atomic<long> addRefs_{0};
    std::atomic<long> releases_{0};
    std::atomic<long> overReleases_{0};
    std::atomic<uint64_t> lastRelease_{0};
};

}  // namespace testkit
