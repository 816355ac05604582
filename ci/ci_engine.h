// The Common Interface protocol of one instance: the CI worker and its
// mailbox, the tuned service and the intake of its PMT, the CA PMT, the MMI.
//
// The worker's lifetime rests on these rules, and on nothing else:
// 1. No host call is made while a lock of the plug-in is held. The lifecycle
//    lock only orders enabling and disabling; the service lock only guards
//    the copy of the service. A request id is taken under neither and
//    stopped after.
// 2. A stopped worker calls nothing more: it looks at its own stop before
//    every device command and host call, after every slow one, and after it
//    takes a command from the mailbox, so a command is served only by a
//    worker that may go on.
// 3. One worker acts at a time. A worker started while a retired one still
//    runs waits it out before it serves, then stops the request the retired
//    one left and serves the mailbox as on a wake: nothing the retired one
//    did (an id stored late, a reset of the event) costs it a post.
// 4. At most two workers live: a retired one still inside a call, and the
//    current one. Enabling takes back a retired worker that never began
//    serving rather than queue another behind it. A record is reused, and
//    its handle closed, only once its thread has exited.
// 5. Destruction has one budget, kDestroyWaitMs from its start, for every
//    worker to end, so that a call already under way is over when it
//    returns; it never waits for a worker that waits for the destroying
//    thread. It stops on the host's thread what the workers left. A worker
//    that outlives the budget holds a reference on the instance and on this
//    library, and finishes the teardown itself, calling nothing.
// 6. Every call in progress holds the instance: a worker by its reference, a
//    host call by the instance's own hold (plugin/). A host may destroy the
//    instance from a notification made on its own thread inside a call;
//    from then on that call makes no device command and no host call.
// 7. The service and its cookie are read as one snapshot, under the service
//    lock; the CA PMT buffer has one owner at a time, published with the
//    post that hands it to the worker, and nobody ever waits for it.
//
// Memory orders: the mailbox, the worker states, the current worker's handle
// and the buffer's owner word carry the rules (release by the writer of what
// they publish, acquire by the reader that acts on it). The request id and
// the withdrawal count are sequentially consistent: a host withdrawal and a
// worker storing an id each write one and then read the other. The hint of
// the program number, the MMI flag and the post tags order nothing and are
// relaxed.
// The tests that prove each are in tests/ci_worker_test.cpp,
// tests/ci_lifecycle_test.cpp and tests/slow_partner_test.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "ci/ca_pmt_builder.h"
#include "ci/ci_timing.h"
#include "device/ci_device.h"
#include "include/bda_ext_interface.h"
#include "platform/deciding_calls.h"
#include "platform/owned.h"
#include "platform/platform.h"
#include "platform/slim_lock.h"

// The worker's mailbox values.
enum class CiCommand : int32_t {
    None = 0,
    Stop = 1,
    PollState = 2,
    RequestPmt = 3,
    SendCaPmt = 4,
};

// The mailbox word: the command in its low byte, a count of posts above it,
// so that a compare-exchange tells two posts of the same command apart.
constexpr int kCiPostShift = 8;
constexpr int32_t kCiCommandMask = (1 << kCiPostShift) - 1;
inline CiCommand CommandOf(int32_t word) { return static_cast<CiCommand>(word & kCiCommandMask); }

// Who owns m_CaPmt; any other value is the SendCaPmt post that published it
// (whose low byte is never one of these).
constexpr int32_t kCaPmtFree = 0;
constexpr int32_t kCaPmtBuilding = -1;  // a host thread builds into it
constexpr int32_t kCaPmtSending = -2;   // the worker hands it to the card

// The instance the engine lives in: each worker holds it while its thread
// runs. The instance deletes itself when the last hold goes.
class ICiOwner {
public:
    virtual void HoldInstance() = 0;
    virtual void DropInstance() = 0;

protected:
    ~ICiOwner() = default;
};

// What the engine reads of the current service, taken as one.
struct CiServiceView {
    uint16_t ProgramNumber;
    uint16_t PmtPid;
    uint16_t PrimaryPid;
    uint16_t SecondPid;  // of the selected track, 0 with none
    ServiceCookie Cookie;
};

class CiEngine;

enum class CiWorkerState : uint8_t {
    Free,            // no thread, or one past its last act
    Waiting,         // current, waiting out its predecessor
    Serving,         // current
    RetiredWaiting,  // told to stop before it began serving: may be taken back
    Retired,         // told to stop for good
};

// One enabling's worker. Written under the lifecycle lock before its thread
// starts; from then on only m_State changes, and m_Thread is closed under
// the lock once the thread has exited.
struct CiWorker {
    std::atomic<CiWorkerState> m_State{CiWorkerState::Free};
    OwnedHandle m_Thread;
    DWORD m_nThreadId = 0;
    CiWorker* m_pPredecessor = nullptr;
    OwnedModule m_Pin;  // this library, given back as the thread exits
    CiEngine* m_pEngine = nullptr;
};

constexpr int kCiWorkers = 2;

class CiEngine {
public:
    // Keeps the references only: the calls may be an object still under
    // construction (the instance), so none is made before Create.
    CiEngine(ICiDevice& device, IBdaExtHost* host, ICiOwner& owner, DecidingCalls& calls);
    ~CiEngine() = default;
    CiEngine(const CiEngine&) = delete;
    CiEngine& operator=(const CiEngine&) = delete;

    // The host gives the instance up: CI is disabled and the workers are
    // waited for (rule 5). The owner drops the host's hold afterwards.
    void Destroy();
    // Creation's first step: the wake event. Without it creation goes on
    // and enabling refuses.
    void Create();

    // ci/ci_worker.cpp
    uint8_t EnableCi(uint8_t enable, uint8_t ciAvailable);
    uint8_t IsCiEnabled() const {
        return m_hWorker.load(std::memory_order_acquire) != nullptr ? 1 : 0;
    }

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
    bool GivesUp(DWORD start);
    bool Wake(CiState& state, const CiWorker& worker);
    int32_t TakeCommand();
    void Serve(int32_t word, CiState& state, const CiWorker& worker);
    bool MayGoOn(const CiWorker& worker) const;
    bool MayAct(const CiWorker* worker) const;
    bool Destroyed() const { return m_bDestroyed.load(std::memory_order_acquire) != 0; }
    int32_t TaggedCommand(CiCommand command);
    void Post(CiCommand command);
    uint8_t Enable(uint8_t ciAvailable);
    CiWorker* TakeBack();
    CiWorker* Launch();
    CiWorker* FreeRecord();
    void CloseEndedWorkers();
    void Disable(DWORD started);
    void WaitForWorkers(DWORD started);
    void StopLeftRequest(int32_t left);

    // ci/service_intake.cpp
    CiServiceView ServiceSnapshot();
    bool ClaimCaPmt(int32_t observed);
    void PublishCaPmt(int32_t observed, int32_t length);
    void SendBuiltCaPmt(int32_t post, const CiWorker& worker);
    void StartPmtRequest(const CiWorker& worker);
    void StopPmtRequest(const CiWorker* worker);
    void WithdrawPmtRequest();

    // ci/mmi_session.cpp
    void PostPollState();
    void PollMmi(CiState& state, const CiWorker& worker);
    void PostCiStatus(int32_t slot, const char* text, size_t textField, const CiWorker* worker);
    void ForwardMmi(const CiWorker& worker);
    bool MayNotifyHost(const CiWorker* worker) const;

    // The documented fields, in their documented order.
    std::atomic<uint8_t> m_bMmiActive;
    std::atomic<int32_t> m_nCommand;
    OwnedHandle m_hWakeEvent;
    IBdaExtHost* m_pHost;
    std::atomic<HANDLE> m_hWorker;  // the current worker's thread, owned by its record
    ServiceCookie m_Cookie;         // under m_ServiceLock
    ServiceRecord m_Service;        // likewise
    uint8_t m_CaPmt[kCaPmtBufferSize];
    int32_t m_nCaPmtLen;  // with m_CaPmt, by whoever m_nCaPmtOwner names
    std::atomic<int32_t> m_nPmtRequest;

    // What the rules above need beside them.
    ICiDevice& m_Device;
    ICiOwner& m_Owner;
    DecidingCalls& m_Calls;
    SlimLock m_ServiceLock;
    std::atomic<uint16_t> m_nProgramNumber;  // m_Service's, read without the lock as a hint
    std::atomic<int32_t> m_nCaPmtOwner;
    std::atomic<int32_t> m_nServed;  // the last mailbox word a worker took to serve
    SlimLock m_LifecycleLock;        // orders enabling and disabling
    CiWorker* m_pCurrent;            // under the lifecycle lock
    CiWorker m_Workers[kCiWorkers];
    std::atomic<uint32_t> m_nPosts;        // tags each mailbox store
    std::atomic<uint32_t> m_nWithdrawals;  // of a request, by host threads
    std::atomic<uint8_t> m_bDestroyed;
};

static_assert(sizeof(std::atomic<int32_t>) == 4, "mailbox is one word");
static_assert(std::atomic<int32_t>::is_always_lock_free, "mailbox is a plain word");
static_assert(sizeof(std::atomic<uint8_t>) == 1, "flag is one byte");
static_assert(sizeof(std::atomic<HANDLE>) == sizeof(HANDLE), "handle is one word");
static_assert(std::atomic<CiWorkerState>::is_always_lock_free, "worker state is a plain byte");
static_assert(std::atomic<uint16_t>::is_always_lock_free, "program number is a plain word");
static_assert(static_cast<int32_t>(CiCommand::SendCaPmt) != (kCaPmtFree & kCiCommandMask) &&
                  static_cast<int32_t>(CiCommand::SendCaPmt) != (kCaPmtBuilding & kCiCommandMask) &&
                  static_cast<int32_t>(CiCommand::SendCaPmt) != (kCaPmtSending & kCiCommandMask),
              "a published buffer is told apart from its other owners");
