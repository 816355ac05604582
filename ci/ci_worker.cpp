// The CI worker: one thread per enabling, fed through a one-word mailbox and
// a manual-reset event. Disabling waits only 100 ms for it; the rules in
// ci/ci_engine.h make a worker that outlives that wait safe.
#include <cstring>

#include "ci/ci_engine.h"
#include "ci/thread_naming.h"

namespace {

const char kWorkerThreadName[] = "TessaroCI2";

HMODULE PinOwnLibrary() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&PinOwnLibrary), &module)) {
        return nullptr;
    }
    return module;
}

bool IsWaiting(CiWorkerState state) {
    return state == CiWorkerState::Waiting || state == CiWorkerState::RetiredWaiting;
}

// A worker that waits for the calling thread to end cannot end before the
// caller returns: waiting for it would only spend the budget.
bool WaitsForCaller(const CiWorker& worker) {
    return worker.m_pPredecessor != nullptr &&
           worker.m_pPredecessor->m_nThreadId == GetCurrentThreadId() &&
           IsWaiting(worker.m_State.load(std::memory_order_acquire));
}

// A host thread that is itself the worker (disabling or destroying from
// inside a notification) cannot wait for its own end.
bool WaitForEnd(const CiWorker& worker, DWORD milliseconds) {
    if (worker.m_nThreadId == GetCurrentThreadId() || WaitsForCaller(worker)) return false;
    return WaitForSingleObject(worker.m_Thread.Get(), milliseconds) == WAIT_OBJECT_0;
}

bool HasExited(const CiWorker& worker) {
    return WaitForSingleObject(worker.m_Thread.Get(), 0) == WAIT_OBJECT_0;
}

DWORD Remaining(DWORD started, DWORD budgetMs) {
    const DWORD spent = GetTickCount() - started;  // unsigned: right across a tick wrap
    return spent < budgetMs ? budgetMs - spent : 0;
}

void Retire(CiWorker& worker) {
    CiWorkerState state = worker.m_State.load(std::memory_order_acquire);
    for (;;) {
        const CiWorkerState retired = state == CiWorkerState::Waiting
                                          ? CiWorkerState::RetiredWaiting
                                      : state == CiWorkerState::Serving ? CiWorkerState::Retired
                                                                        : state;
        if (retired == state ||
            worker.m_State.compare_exchange_weak(state, retired, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            return;
        }
    }
}

}  // namespace

CiEngine::CiEngine(ICiDevice& device, IBdaExtHost* host, ICiOwner& owner,
                   DecidingCalls& calls)
    : m_bMmiActive(0),
      m_nCommand(static_cast<int32_t>(CiCommand::None)),
      m_pHost(host),
      m_hWorker(nullptr),
      m_nCaPmtLen(0),
      m_nPmtRequest(-1),
      m_Device(device),
      m_Owner(owner),
      m_Calls(calls),
      m_nProgramNumber(0),
      m_nCaPmtOwner(kCaPmtFree),
      m_nServed(static_cast<int32_t>(CiCommand::None)),
      m_pCurrent(nullptr),
      m_nPosts(0),
      m_nWithdrawals(0),
      m_bDestroyed(0) {
    std::memset(&m_Cookie, 0, sizeof m_Cookie);
    std::memset(&m_Service, 0, sizeof m_Service);
}

void CiEngine::Create() { m_hWakeEvent.Reset(m_Calls.CreateWakeEvent()); }

void CiEngine::Destroy() {
    const DWORD started = GetTickCount();
    Disable(started);
    WaitForWorkers(started);
    // What a worker stored as it ended, or a request that outlived CI.
    StopPmtRequest(nullptr);
    m_bDestroyed.store(1, std::memory_order_release);
}

uint8_t CiEngine::EnableCi(uint8_t enable, uint8_t ciAvailable) {
    if (enable == 0) {
        Disable(GetTickCount());
        return 1;
    }
    // Without its event a worker would find every wait failed and spin.
    if (!m_hWakeEvent.Valid()) return 0;
    return Enable(ciAvailable);
}

uint8_t CiEngine::Enable(uint8_t ciAvailable) {
    uint8_t result = 1;
    int32_t left = -1;
    DWORD launched = 0;  // the new thread's id: its record may be reused once the lock is left
    {
        SlimLockHold hold(m_LifecycleLock);
        if (IsCiEnabled() != 0) return 1;
        // With no worker, a request still stored is a late worker's, which
        // nobody wants any more.
        left = m_nPmtRequest.exchange(-1, std::memory_order_seq_cst);
        if (ciAvailable == 0) {
            result = 0;
        } else {
            ResetEvent(m_hWakeEvent.Get());
            m_nCommand.store(TaggedCommand(CiCommand::None), std::memory_order_release);
            m_bMmiActive.store(0, std::memory_order_relaxed);
            if (TakeBack() == nullptr) {
                const CiWorker* worker = Launch();
                if (worker != nullptr) launched = worker->m_nThreadId;
            }
        }
    }
    if (launched != 0) SetWorkerThreadName(launched, kWorkerThreadName);
    StopLeftRequest(left);
    return result;
}

void CiEngine::StopLeftRequest(int32_t left) {
    if (left >= 0 && m_pHost != nullptr) m_pHost->StopSectionFilter(left);
}

// Under the lifecycle lock: a worker retired while it still waited for its
// predecessor becomes the current one again.
CiWorker* CiEngine::TakeBack() {
    for (CiWorker& worker : m_Workers) {
        CiWorkerState retired = CiWorkerState::RetiredWaiting;
        if (worker.m_State.compare_exchange_strong(retired, CiWorkerState::Waiting,
                                                   std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
            m_pCurrent = &worker;
            m_hWorker.store(worker.m_Thread.Get(), std::memory_order_release);
            return &worker;
        }
    }
    return nullptr;
}

// Under the lifecycle lock. A record is given up only once its thread has
// exited (rule 4), not when it stored Free: it still drops its hold on the
// instance after that, which destruction must wait for.
void CiEngine::CloseEndedWorkers() {
    for (CiWorker& ended : m_Workers) {
        if (!ended.m_Thread.Valid() ||
            ended.m_State.load(std::memory_order_acquire) != CiWorkerState::Free ||
            !HasExited(ended)) {
            continue;
        }
        bool awaited = false;
        for (const CiWorker& other : m_Workers) {
            awaited = awaited || (other.m_pPredecessor == &ended &&
                                  IsWaiting(other.m_State.load(std::memory_order_acquire)));
        }
        if (!awaited) ended.m_Thread.Reset();
    }
}

// Under the lifecycle lock: a record with no thread. One whose thread is
// past its last act but has not exited yet is waited for, boundedly: all it
// has left is to let go of the instance and the library.
CiWorker* CiEngine::FreeRecord() {
    CloseEndedWorkers();
    for (CiWorker& slot : m_Workers) {
        if (!slot.m_Thread.Valid()) return &slot;
    }
    for (CiWorker& slot : m_Workers) {
        if (slot.m_State.load(std::memory_order_acquire) != CiWorkerState::Free) continue;
        WaitForEnd(slot, kWorkerStopWaitMs);
        CloseEndedWorkers();
        if (!slot.m_Thread.Valid()) return &slot;
    }
    return nullptr;
}

// Under the lifecycle lock. A failure leaves CI disabled, as a failed
// thread creation does; a later enabling tries again.
CiWorker* CiEngine::Launch() {
    CiWorker* worker = FreeRecord();
    if (worker == nullptr) return nullptr;
    CiWorker* predecessor = nullptr;
    for (CiWorker& slot : m_Workers) {
        if (&slot != worker &&
            slot.m_State.load(std::memory_order_acquire) != CiWorkerState::Free) {
            predecessor = &slot;  // retired, still inside a call
        }
    }
    worker->m_pPredecessor = predecessor;
    worker->m_pEngine = this;
    worker->m_Pin.Reset(PinOwnLibrary());
    worker->m_State.store(CiWorkerState::Waiting, std::memory_order_release);
    m_Owner.HoldInstance();
    DWORD threadId = 0;
    HANDLE thread = m_Calls.StartThread(&WorkerThreadProc, worker, &threadId);
    if (thread == nullptr) {
        m_Owner.DropInstance();  // not the last: the caller holds the instance
        worker->m_Pin.Reset();
        worker->m_pPredecessor = nullptr;
        worker->m_State.store(CiWorkerState::Free, std::memory_order_release);
        return nullptr;
    }
    worker->m_Thread.Reset(thread);
    worker->m_nThreadId = threadId;
    m_pCurrent = worker;
    m_hWorker.store(thread, std::memory_order_release);
    return worker;
}

void CiEngine::Disable(DWORD started) {
    // The host no longer wants the request, whatever the worker does next.
    WithdrawPmtRequest();
    // Destroyed from inside the withdrawal: everything is stopped already.
    if (Destroyed()) return;
    int32_t left = -1;
    {
        SlimLockHold hold(m_LifecycleLock);
        CiWorker* worker = m_pCurrent;
        if (worker == nullptr) return;
        m_pCurrent = nullptr;
        Retire(*worker);
        Post(CiCommand::Stop);
        const DWORD budget = Remaining(started, kDestroyWaitMs);
        const bool ended =
            WaitForEnd(*worker, budget < kWorkerStopWaitMs ? budget : kWorkerStopWaitMs);
        m_hWorker.store(nullptr, std::memory_order_release);
        if (ended) {
            CloseEndedWorkers();
            // A request the worker started while it was being stopped.
            left = m_nPmtRequest.exchange(-1, std::memory_order_seq_cst);
        }
    }
    StopLeftRequest(left);
}

// On the destroying thread, with CI disabled: the host calls nothing else
// meanwhile, so the records stay as they are. Every thread that still holds
// the instance has an open handle (rule 4), and is waited for until it has
// exited, within what is left of the one budget.
void CiEngine::WaitForWorkers(DWORD started) {
    for (CiWorker& worker : m_Workers) {
        if (!worker.m_Thread.Valid()) continue;
        WaitForEnd(worker, Remaining(started, kDestroyWaitMs));
    }
}

DWORD WINAPI CiEngine::WorkerThreadProc(LPVOID parameter) {
    auto* worker = static_cast<CiWorker*>(parameter);
    CiEngine* engine = worker->m_pEngine;
    const HMODULE pin = worker->m_Pin.Take();
    if (engine->BeginServing(*worker)) engine->WorkerMain(*worker);
    // The last act on the record: from here on it may be given up once the
    // thread has exited.
    worker->m_State.store(CiWorkerState::Free, std::memory_order_release);
    engine->m_Owner.DropInstance();  // may free the engine
    if (pin != nullptr) FreeLibraryAndExitThread(pin, 0);
    return 0;
}

// Rule 3: waits out the predecessor, then commits to serving or to ending.
bool CiEngine::BeginServing(CiWorker& worker) {
    if (worker.m_pPredecessor != nullptr) {
        WaitForSingleObject(worker.m_pPredecessor->m_Thread.Get(), INFINITE);
    }
    CiWorkerState state = worker.m_State.load(std::memory_order_acquire);
    for (;;) {
        const CiWorkerState next =
            state == CiWorkerState::Waiting ? CiWorkerState::Serving : CiWorkerState::Retired;
        if (worker.m_State.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            return next == CiWorkerState::Serving;
        }
    }
}

bool CiEngine::MayGoOn(const CiWorker& worker) const {
    return worker.m_State.load(std::memory_order_acquire) == CiWorkerState::Serving &&
           CommandOf(m_nCommand.load(std::memory_order_acquire)) != CiCommand::Stop;
}

// Host threads pass no worker: they go on until the instance is destroyed
// (rule 6).
bool CiEngine::MayAct(const CiWorker* worker) const {
    return worker != nullptr ? MayGoOn(*worker) : !Destroyed();
}

void CiEngine::WorkerMain(CiWorker& worker) {
    CiState state;
    std::memset(&state, 0, sizeof state);
    DWORD start = m_Calls.ReadClock();
    if (!MayGoOn(worker)) return;
    // An id stored here now is a retired worker's: one that was still inside
    // StartSectionFilter, or one that stored it and ended between enabling's
    // look for a left id and its look for a predecessor.
    StopPmtRequest(&worker);
    if (worker.m_pPredecessor != nullptr && !Wake(state, worker)) return;
    for (;;) {
        const bool woken = WaitForSingleObject(m_hWakeEvent.Get(), kWorkerWaitMs) == WAIT_OBJECT_0;
        if (!MayGoOn(worker)) return;
        if (GivesUp(start)) {
            // The event stays set: a wake of this cycle is served in the next.
            StopPmtRequest(&worker);
        } else if (woken) {
            start = m_Calls.ReadClock();
            if (!Wake(state, worker)) return;
        } else if (m_bMmiActive.load(std::memory_order_relaxed) != 0) {
            PollMmi(state, worker);
        }
        if (!MayGoOn(worker)) return;
    }
}

// The clock is read only while a request is pending: only there can the
// read decide anything, and each read is an input a recording must hold.
bool CiEngine::GivesUp(DWORD start) {
    if (m_nPmtRequest.load(std::memory_order_seq_cst) < 0) return false;
    const DWORD elapsed = m_Calls.ReadClock() - start;  // unsigned: right across a tick wrap
    return elapsed > kPmtRequestGiveUpMs;
}

// Rule 2: a worker stopped while it took the command leaves it unserved,
// for its successor. A post is served once: a wake whose post was taken
// after the reset and before its SetEvent finds the same word again, and
// serving it twice would stop and restart the host's section filter.
bool CiEngine::Wake(CiState& state, const CiWorker& worker) {
    const int32_t word = TakeCommand();
    if (CommandOf(word) == CiCommand::Stop || !MayGoOn(worker)) return false;
    if (word == m_nServed.load(std::memory_order_acquire)) return true;
    m_nServed.store(word, std::memory_order_release);
    Serve(word, state, worker);
    return true;
}

// The reset comes first: a post that lands after it sets the event again,
// so it is served in the next cycle and never lost.
int32_t CiEngine::TakeCommand() {
    ResetEvent(m_hWakeEvent.Get());
    return m_nCommand.load(std::memory_order_acquire);
}

void CiEngine::Serve(int32_t word, CiState& state, const CiWorker& worker) {
    switch (CommandOf(word)) {
        case CiCommand::PollState:
            m_Device.QORLIX_IOCTL_CI_GET_STATE_Fun(&state);
            break;
        case CiCommand::RequestPmt:
            StartPmtRequest(worker);
            break;
        case CiCommand::SendCaPmt:
            SendBuiltCaPmt(word, worker);
            break;
        default:
            break;  // None and unknown values
    }
}

int32_t CiEngine::TaggedCommand(CiCommand command) {
    const uint32_t post = m_nPosts.fetch_add(1, std::memory_order_relaxed) + 1;
    return static_cast<int32_t>((post << kCiPostShift) | static_cast<uint32_t>(command));
}

void CiEngine::Post(CiCommand command) {
    m_nCommand.store(TaggedCommand(command), std::memory_order_release);
    SetEvent(m_hWakeEvent.Get());
}
