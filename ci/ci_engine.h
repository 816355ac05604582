// The Common Interface protocol of one instance: the CI worker and its
// mailbox, the tuned service and the intake of its PMT, the CA PMT, the MMI.
//
// The worker's lifetime rests on these rules, and on nothing else:
// 1. No host call is made while a lock of the plug-in is held. The gate only
//    orders enabling and disabling; a request id is taken under it and
//    stopped after it is left.
// 2. A stopped worker calls nothing more: it looks at its own stop before
//    every device command and host call, and after every slow one.
// 3. One worker acts at a time. A worker started while a retired one still
//    runs waits it out before it serves, then stops the request the retired
//    one left and serves the mailbox as on a wake: nothing the retired one
//    did (an id stored late, a reset of the event) costs it a post.
// 4. At most two workers live: a retired one still inside a call, and the
//    current one. Enabling takes back a retired worker that never began
//    serving rather than queue another behind it.
// 5. Destruction waits, at most kDestroyWaitMs, for every worker to end, so
//    that a call already under way is over when it returns, and stops on the
//    host's thread what they left. A worker that outlives even that holds a
//    reference on the instance and on this library, and finishes the
//    teardown itself, calling nothing.
// The tests that prove each are in tests/ci_worker_test.cpp and
// tests/slow_partner_test.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "ci/ca_pmt_builder.h"
#include "device/corvanta_api.h"
#include "include/bda_ext_interface.h"
#include "platform/platform.h"

// The worker's mailbox values.
enum class CiCommand : int32_t {
    None = 0,
    Stop = 1,
    PollState = 2,
    RequestPmt = 3,
    SendCaPmt = 4,
};

constexpr DWORD kWorkerWaitMs = 200;
constexpr DWORD kPmtRequestGiveUpMs = 60000;
constexpr DWORD kWorkerStopWaitMs = 100;
// Long enough for any call a live card or host makes; bounded, since the
// call may itself wait for the destroying thread.
constexpr DWORD kDestroyWaitMs = 1000;

// The mailbox word: the command in its low byte, a count of posts above it,
// so that a compare-exchange tells two posts of the same command apart.
constexpr int kCiPostShift = 8;
constexpr int32_t kCiCommandMask = (1 << kCiPostShift) - 1;
inline CiCommand CommandOf(int32_t word) { return static_cast<CiCommand>(word & kCiCommandMask); }

// A lock made of an auto-reset event: the one primitive both platforms give
// the plug-in. Held only for bounded waits, never across a host call.
class CiGate {
public:
    CiGate() : m_hEvent(CreateEventW(nullptr, FALSE, TRUE, nullptr)) {}
    ~CiGate() {
        if (m_hEvent != nullptr) CloseHandle(m_hEvent);
    }
    CiGate(const CiGate&) = delete;
    CiGate& operator=(const CiGate&) = delete;

    bool Usable() const { return m_hEvent != nullptr; }
    void Enter() { WaitForSingleObject(m_hEvent, INFINITE); }
    void Leave() { SetEvent(m_hEvent); }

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

// m_CaPmt has one owner at a time: a host thread building a section into it,
// or the worker clearing or sending it. Each holds it for a bounded moment
// without calling the host, so the worker may spin for it; host threads
// never wait for it.
class CiBufferClaim {
public:
    bool TryClaim() { return m_bBusy.exchange(1, std::memory_order_acquire) == 0; }
    void Claim() {
        while (!TryClaim()) {
        }
    }
    void Release() { m_bBusy.store(0, std::memory_order_release); }

private:
    std::atomic<uint8_t> m_bBusy{0};
};

class CiEngine;

enum class CiWorkerState : uint8_t {
    Free,            // no thread, or one past its last act
    Waiting,         // current, waiting out its predecessor
    Serving,         // current
    RetiredWaiting,  // told to stop before it began serving: may be taken back
    Retired,         // told to stop for good
};

// One enabling's worker. Written under the gate before its thread starts;
// from then on only m_State changes, and m_hThread is closed under the gate
// once the thread has ended and no successor waits on it.
struct CiWorker {
    std::atomic<CiWorkerState> m_State{CiWorkerState::Free};
    HANDLE m_hThread = nullptr;
    DWORD m_nThreadId = 0;
    CiWorker* m_pPredecessor = nullptr;
    HMODULE m_hPin = nullptr;  // this library, given back as the thread exits
    CiEngine* m_pEngine = nullptr;
};

constexpr int kCiWorkers = 2;

class CiEngine {
public:
    // `device` is the instance itself: whoever drops the last of its
    // `references` deletes it through its virtual destructor.
    CiEngine(CCorvantaAPI& device, IBdaExtHost* host, std::atomic<int32_t>& references);
    ~CiEngine();
    CiEngine(const CiEngine&) = delete;
    CiEngine& operator=(const CiEngine&) = delete;

    // The host gives the instance up: CI is disabled, workers are waited for
    // (rule 5) and the host's reference is dropped.
    void Destroy();

    // ci/ci_worker.cpp
    uint8_t EnableCi(uint8_t enable, uint8_t ciAvailable);
    uint8_t IsCiEnabled() const { return m_hWorker.load() != nullptr ? 1 : 0; }

    // ci/service_intake.cpp
    void ResetService();
    void SetService(const ServiceRecord* record, int32_t apply);
    void OnSection(const uint8_t* data, int32_t length);

    // ci/mmi_session.cpp
    uint8_t OpenMmi(int32_t slot);
    uint8_t CloseMmi(int32_t slot);
    uint8_t AnswerMmi(int32_t slot, int32_t choice, const WCHAR* text);

private:
    // ci/ci_worker.cpp
    static DWORD WINAPI WorkerThreadProc(LPVOID parameter);
    bool BeginServing(CiWorker& worker);
    void WorkerMain(CiWorker& worker);
    bool Wake(CiState& state, const CiWorker& worker);
    CiCommand TakeCommand();
    void Serve(CiCommand command, CiState& state, const CiWorker& worker);
    void SendBuiltCaPmt(const CiWorker& worker);
    bool MayGoOn(const CiWorker& worker) const;
    int32_t TaggedCommand(CiCommand command);
    void Post(CiCommand command);
    CiWorker* TakeBack();
    CiWorker* Launch();
    void CloseEndedWorkers();
    void Disable();
    void WaitForWorkers(DWORD budgetMs);
    void DropReference();

    // ci/service_intake.cpp
    int32_t SecondPid() const;
    void StartPmtRequest(const CiWorker& worker);
    void StopPmtRequest(const CiWorker* worker);
    void WithdrawPmtRequest();

    // ci/mmi_session.cpp
    void PollMmi(CiState& state, const CiWorker& worker);
    void PostCiStatus(int32_t slot, const char* text, size_t textField, const CiWorker* worker);
    void ForwardMmi(const CiWorker& worker);
    bool MayNotifyHost(const CiWorker* worker) const;

    // The documented fields, in their documented order.
    std::atomic<uint8_t> m_bMmiActive;
    std::atomic<int32_t> m_nCommand;
    HANDLE m_hWakeEvent;
    IBdaExtHost* m_pHost;
    std::atomic<HANDLE> m_hWorker;  // the current worker's thread
    ServiceCookie m_Cookie;         // read and written bytewise through ci/shared_bytes.h
    ServiceRecord m_Service;        // likewise
    uint8_t m_CaPmt[kCaPmtBufferSize];
    std::atomic<int32_t> m_nCaPmtLen;
    std::atomic<int32_t> m_nPmtRequest;

    // What the rules above need beside them.
    CCorvantaAPI& m_Device;
    std::atomic<int32_t>& m_nReferences;  // the host's, plus one per live worker
    CiBufferClaim m_CaPmtClaim;
    CiGate m_Gate;                         // orders enabling and disabling
    CiWorker* m_pCurrent;                  // under the gate
    CiWorker m_Workers[kCiWorkers];
    std::atomic<uint32_t> m_nPosts;        // tags each mailbox store
    std::atomic<uint32_t> m_nWithdrawals;  // of a request, by host threads
};

static_assert(sizeof(std::atomic<int32_t>) == 4, "mailbox is one word");
static_assert(std::atomic<int32_t>::is_always_lock_free, "mailbox is a plain word");
static_assert(sizeof(std::atomic<uint8_t>) == 1, "flag is one byte");
static_assert(sizeof(std::atomic<HANDLE>) == sizeof(HANDLE), "handle is one word");
static_assert(std::atomic<CiWorkerState>::is_always_lock_free, "worker state is a plain byte");
