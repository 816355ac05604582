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

// A host thread that is itself the worker (disabling or destroying from
// inside a notification) cannot wait for its own end.
bool WaitForEnd(const CiWorker& worker, DWORD milliseconds) {
    if (worker.m_nThreadId == GetCurrentThreadId()) return false;
    return WaitForSingleObject(worker.m_hThread, milliseconds) == WAIT_OBJECT_0;
}

bool IsWaiting(CiWorkerState state) {
    return state == CiWorkerState::Waiting || state == CiWorkerState::RetiredWaiting;
}

void Retire(CiWorker& worker) {
    CiWorkerState state = worker.m_State.load();
    for (;;) {
        const CiWorkerState retired = state == CiWorkerState::Waiting   ? CiWorkerState::RetiredWaiting
                                      : state == CiWorkerState::Serving ? CiWorkerState::Retired
                                                                        : state;
        if (retired == state || worker.m_State.compare_exchange_weak(state, retired)) return;
    }
}

}  // namespace

CiEngine::CiEngine(CCorvantaAPI& device, IBdaExtHost* host, std::atomic<int32_t>& references)
    : m_bMmiActive(0),
      m_nCommand(static_cast<int32_t>(CiCommand::None)),
      m_hWakeEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_pHost(host),
      m_hWorker(nullptr),
      m_nCaPmtLen(0),
      m_nPmtRequest(-1),
      m_Device(device),
      m_nReferences(references),
      m_pCurrent(nullptr),
      m_nPosts(0),
      m_nWithdrawals(0) {
    std::memset(&m_Cookie, 0, sizeof m_Cookie);
    std::memset(&m_Service, 0, sizeof m_Service);
}

// Runs with the last reference: every worker has ended.
CiEngine::~CiEngine() {
    for (CiWorker& worker : m_Workers) {
        if (worker.m_hThread != nullptr) CloseHandle(worker.m_hThread);
    }
    if (m_hWakeEvent != nullptr) CloseHandle(m_hWakeEvent);
}

void CiEngine::Destroy() {
    EnableCi(0, 0);
    WaitForWorkers(kDestroyWaitMs);
    // What a worker stored as it ended, or a request that outlived CI.
    StopPmtRequest(nullptr);
    DropReference();
}

void CiEngine::DropReference() {
    if (m_nReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) delete &m_Device;
}

uint8_t CiEngine::EnableCi(uint8_t enable, uint8_t ciAvailable) {
    if (enable == 0) {
        Disable();
        return 1;
    }
    // Without its event a worker would find every wait failed and spin.
    if (m_hWakeEvent == nullptr || !m_Gate.Usable()) return 0;
    return Enable(ciAvailable);
}

uint8_t CiEngine::Enable(uint8_t ciAvailable) {
    uint8_t result = 1;
    int32_t left = -1;
    DWORD launched = 0;  // the new thread's id: its record may be reused once the gate is left
    {
        CiGateHold hold(m_Gate);
        if (IsCiEnabled() != 0) return 1;
        // With no worker, a request still stored is a late worker's, which
        // nobody wants any more.
        left = m_nPmtRequest.exchange(-1);
        if (ciAvailable == 0) {
            result = 0;
        } else {
            ResetEvent(m_hWakeEvent);
            m_nCommand.store(TaggedCommand(CiCommand::None));
            m_bMmiActive.store(0);
            if (TakeBack() == nullptr) {
                const CiWorker* worker = Launch();
                if (worker != nullptr) launched = worker->m_nThreadId;
            }
        }
    }
    if (launched != 0) SetWorkerThreadName(launched, kWorkerThreadName);
    if (left >= 0 && m_pHost != nullptr) ZUVI_HOST_CALL(m_Device, m_pHost, StopSectionFilter, left);
    return result;
}

// Under the gate: a worker retired while it still waited for its
// predecessor becomes the current one again.
CiWorker* CiEngine::TakeBack() {
    for (CiWorker& worker : m_Workers) {
        CiWorkerState retired = CiWorkerState::RetiredWaiting;
        if (worker.m_State.compare_exchange_strong(retired, CiWorkerState::Waiting)) {
            m_pCurrent = &worker;
            m_hWorker.store(worker.m_hThread);
            return &worker;
        }
    }
    return nullptr;
}

// Under the gate.
void CiEngine::CloseEndedWorkers() {
    for (CiWorker& ended : m_Workers) {
        if (ended.m_hThread == nullptr || ended.m_State.load() != CiWorkerState::Free) continue;
        bool awaited = false;
        for (const CiWorker& other : m_Workers) {
            awaited = awaited || (other.m_pPredecessor == &ended && IsWaiting(other.m_State.load()));
        }
        if (awaited) continue;
        CloseHandle(ended.m_hThread);
        ended.m_hThread = nullptr;
    }
}

// Under the gate. A failure leaves CI disabled, as a failed thread creation
// does; a later enabling tries again.
CiWorker* CiEngine::Launch() {
    CloseEndedWorkers();
    CiWorker* worker = nullptr;
    CiWorker* predecessor = nullptr;
    for (CiWorker& slot : m_Workers) {
        if (slot.m_State.load() != CiWorkerState::Free) {
            predecessor = &slot;  // retired, still inside a call
        } else if (slot.m_hThread == nullptr && worker == nullptr) {
            worker = &slot;
        }
    }
    if (worker == nullptr) return nullptr;
    worker->m_pPredecessor = predecessor;
    worker->m_pEngine = this;
    worker->m_hPin = PinOwnLibrary();
    worker->m_State.store(CiWorkerState::Waiting);
    m_nReferences.fetch_add(1);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &WorkerThreadProc, worker, 0, &threadId);
    if (thread == nullptr) {
        m_nReferences.fetch_sub(1);
        if (worker->m_hPin != nullptr) FreeLibrary(worker->m_hPin);
        worker->m_hPin = nullptr;
        worker->m_pPredecessor = nullptr;
        worker->m_State.store(CiWorkerState::Free);
        return nullptr;
    }
    worker->m_hThread = thread;
    worker->m_nThreadId = threadId;
    m_pCurrent = worker;
    m_hWorker.store(thread);
    return worker;
}

void CiEngine::Disable() {
    // The host no longer wants the request, whatever the worker does next.
    WithdrawPmtRequest();
    int32_t left = -1;
    {
        CiGateHold hold(m_Gate);
        CiWorker* worker = m_pCurrent;
        if (worker == nullptr) return;
        m_pCurrent = nullptr;
        Retire(*worker);
        Post(CiCommand::Stop);
        const bool ended = WaitForEnd(*worker, kWorkerStopWaitMs);
        m_hWorker.store(nullptr);
        if (ended) {
            CloseEndedWorkers();
            // A request the worker started while it was being stopped.
            left = m_nPmtRequest.exchange(-1);
        }
    }
    if (left >= 0 && m_pHost != nullptr) ZUVI_HOST_CALL(m_Device, m_pHost, StopSectionFilter, left);
}

// On the destroying thread, with CI disabled: the host calls nothing else
// meanwhile, so the handles stay open. A thread is waited for until it has
// exited, not only until its record is free: it still drops its reference
// after that, and the last reference releases the device channel.
void CiEngine::WaitForWorkers(DWORD budgetMs) {
    const DWORD start = GetTickCount();
    for (CiWorker& worker : m_Workers) {
        if (worker.m_hThread == nullptr) continue;
        const DWORD spent = GetTickCount() - start;
        WaitForEnd(worker, spent < budgetMs ? budgetMs - spent : 0);
    }
}

DWORD WINAPI CiEngine::WorkerThreadProc(LPVOID parameter) {
    auto* worker = static_cast<CiWorker*>(parameter);
    CiEngine* engine = worker->m_pEngine;
    const HMODULE pin = worker->m_hPin;
    if (engine->BeginServing(*worker)) engine->WorkerMain(*worker);
    // The last act on the record: from here on it may be reused.
    worker->m_State.store(CiWorkerState::Free, std::memory_order_release);
    engine->DropReference();
    if (pin != nullptr) FreeLibraryAndExitThread(pin, 0);
    return 0;
}

// Rule 3: waits out the predecessor, then commits to serving or to ending.
bool CiEngine::BeginServing(CiWorker& worker) {
    if (worker.m_pPredecessor != nullptr) {
        WaitForSingleObject(worker.m_pPredecessor->m_hThread, INFINITE);
    }
    CiWorkerState state = worker.m_State.load();
    for (;;) {
        const CiWorkerState next =
            state == CiWorkerState::Waiting ? CiWorkerState::Serving : CiWorkerState::Retired;
        if (worker.m_State.compare_exchange_weak(state, next)) return next == CiWorkerState::Serving;
    }
}

bool CiEngine::MayGoOn(const CiWorker& worker) const {
    return worker.m_State.load() == CiWorkerState::Serving &&
           CommandOf(m_nCommand.load()) != CiCommand::Stop;
}

void CiEngine::WorkerMain(CiWorker& worker) {
    CiState state;
    std::memset(&state, 0, sizeof state);
    DWORD start = GetTickCount();
    if (!MayGoOn(worker)) return;
    if (worker.m_pPredecessor != nullptr) {
        StopPmtRequest(&worker);
        if (!Wake(state, worker)) return;
    }
    for (;;) {
        const bool woken = WaitForSingleObject(m_hWakeEvent, kWorkerWaitMs) == WAIT_OBJECT_0;
        if (!MayGoOn(worker)) return;
        const DWORD elapsed = GetTickCount() - start;  // unsigned: right across a tick wrap
        if (m_nPmtRequest.load() >= 0 && elapsed > kPmtRequestGiveUpMs) {
            // The event stays set: a wake of this cycle is served in the next.
            StopPmtRequest(&worker);
        } else if (woken) {
            start = GetTickCount();
            if (!Wake(state, worker)) return;
        } else if (m_bMmiActive.load() != 0) {
            PollMmi(state, worker);
        }
        if (!MayGoOn(worker)) return;
    }
}

bool CiEngine::Wake(CiState& state, const CiWorker& worker) {
    const CiCommand command = TakeCommand();
    if (command == CiCommand::Stop) return false;
    Serve(command, state, worker);
    return true;
}

// The reset comes first: a post that lands after it sets the event again,
// so it is served in the next cycle and never lost.
CiCommand CiEngine::TakeCommand() {
    ResetEvent(m_hWakeEvent);
    return CommandOf(m_nCommand.load());
}

void CiEngine::Serve(CiCommand command, CiState& state, const CiWorker& worker) {
    switch (command) {
        case CiCommand::PollState:
            m_Device.QORLIX_IOCTL_CI_GET_STATE_Fun(&state);
            break;
        case CiCommand::RequestPmt:
            StartPmtRequest(worker);
            break;
        case CiCommand::SendCaPmt:
            SendBuiltCaPmt(worker);
            break;
        default:
            break;  // None and unknown values
    }
}

void CiEngine::SendBuiltCaPmt(const CiWorker& worker) {
    m_CaPmtClaim.Claim();
    const int32_t length = m_nCaPmtLen.load();
    // Empty only when a section for a newer request was posted before this
    // worker cleared the object for it: there is nothing to descramble yet.
    if (length > 0 && MayGoOn(worker)) {
        m_Device.QORLIX_IOCTL_CI_SEND_PMT_Fun(m_CaPmt, static_cast<uint32_t>(length));
    }
    m_CaPmtClaim.Release();
    StopPmtRequest(&worker);
}

int32_t CiEngine::TaggedCommand(CiCommand command) {
    const uint32_t post = m_nPosts.fetch_add(1, std::memory_order_relaxed) + 1;
    return static_cast<int32_t>((post << kCiPostShift) | static_cast<uint32_t>(command));
}

void CiEngine::Post(CiCommand command) {
    m_nCommand.store(TaggedCommand(command));
    SetEvent(m_hWakeEvent);
}
