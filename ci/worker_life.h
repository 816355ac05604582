// What lets a CI worker outlive its stop wait safely. The rules:
// - Each worker has a seat of its own. Its stop is sticky and its own: once
//   set, that worker issues no further device command and makes no host
//   call, whatever a later worker of the same instance is doing.
// - One worker acts at a time: a worker started while a retired one still
//   runs is handed the retired one's handle and waits it out before it
//   serves anything. A retired worker that is itself waiting for its own
//   predecessor ends only after it, so waiting for one waits for all.
// - The instance counts the host's reference and one per live worker, and
//   whoever drops the last one deletes it: storage, events and the property
//   set never go from under a late worker.
// - Each worker holds a reference on this library, taken by the enabling
//   thread and given back as the thread exits, so a host may unload the
//   library as soon as it has destroyed the instance.
// - Enabling and disabling hold the instance's gate, so two host threads
//   never start two workers or close one handle twice.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

class CCorvantaBdaExt;

struct CiWorkerSeat {
    std::atomic<uint8_t> taken{0};  // from launch until the worker has ended
    std::atomic<uint8_t> stop{0};   // sticky
    // Set by the launching thread before the thread starts, then the worker's.
    CCorvantaBdaExt* instance = nullptr;
    HANDLE predecessor = nullptr;  // a retired worker to wait out, closed by this one
    HMODULE pin = nullptr;         // the library reference the thread gives back on exit
};

// A worker's stop as the code it runs sees it; host threads pass no seat
// and are never stopped.
inline bool StopSeen(const CiWorkerSeat* seat) { return seat != nullptr && seat->stop.load() != 0; }

// Workers alive at once per instance: the current one and retired ones still
// inside a slow call. When all are taken, enabling fails as a failed thread
// creation does.
constexpr int kCiWorkerSeats = 4;

// A lock made of an auto-reset event: the one primitive both platforms give
// the plug-in. Its holders wait only on bounded waits, so it is never held
// for long.
class CiGate {
public:
    CiGate() : m_hEvent(CreateEventW(nullptr, FALSE, TRUE, nullptr)) {}
    ~CiGate() {
        if (m_hEvent != nullptr) CloseHandle(m_hEvent);
    }
    CiGate(const CiGate&) = delete;
    CiGate& operator=(const CiGate&) = delete;

    bool Usable() const { return m_hEvent != nullptr; }
    void Enter() {
        if (m_hEvent != nullptr) WaitForSingleObject(m_hEvent, INFINITE);
    }
    void Leave() {
        if (m_hEvent != nullptr) SetEvent(m_hEvent);
    }

private:
    HANDLE m_hEvent;
};

class CiGateHold {
public:
    explicit CiGateHold(CiGate& gate) : m_Gate(gate) { m_Gate.Enter(); }
    ~CiGateHold() { m_Gate.Leave(); }
    CiGateHold(const CiGateHold&) = delete;
    CiGateHold& operator=(const CiGateHold&) = delete;

private:
    CiGate& m_Gate;
};

// The mailbox word: the command in its low byte, a count of posts above it,
// so that a compare-exchange tells two posts of the same command apart.
constexpr int32_t kCiCommandMask = 0xFF;
inline int32_t CommandOf(int32_t word) { return word & kCiCommandMask; }
