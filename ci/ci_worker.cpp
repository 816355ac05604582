// The CI worker: one thread per instance while CI is enabled, fed through a
// one-word mailbox and a manual-reset event. Disabling waits only 100 ms for
// it; ci/worker_life.h has the rules that make a worker which outlives that
// wait safe.
//
// Section requests. Every id the host hands out is stopped exactly once, as
// soon as the host no longer wants it. Host threads that withdraw a request
// (a service change or reset, disabling, destruction) count the withdrawal
// before they stop whatever id is stored; the worker stores the id a call
// returned before it looks at that count. Whichever comes second sees the
// other, so an id returned by a call that a withdrawal overtook is stopped
// by the worker, or, when the worker was stopped meanwhile, by the host's
// next withdrawal or by the next worker.
#include <cstring>

#include "ci/shared_bytes.h"
#include "plugin/corvanta_bda_ext.h"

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

}  // namespace

uint8_t CCorvantaBdaExt::EnableCi(uint8_t enable) {
    const bool on = enable != 0;
    // Without its event a worker would find every wait failed and spin.
    if (on && (m_hWakeEvent == nullptr || !m_Gate.Usable())) return 0;
    CiGateHold hold(m_Gate);
    IBdaExtInterface* self = this;
    const bool enabled = self->IsCiEnabled() != 0;
    // With no worker, a request still stored is a late worker's, which
    // nobody wants any more.
    if (!enabled) StopPmtRequest();
    if (enabled == on) return 1;
    if (!on) {
        DisableCi();
        return 1;
    }
    if (m_Info.CiAvailable == 0) return 0;
    ResetEvent(m_hWakeEvent);
    m_nCommand.store(TaggedCommand(None));
    m_bMmiActive.store(0);
    LaunchWorker();
    return 1;
}

CiWorkerSeat* CCorvantaBdaExt::FreeSeat() {
    for (CiWorkerSeat& seat : m_Seats) {
        if (seat.taken.load(std::memory_order_acquire) == 0) return &seat;
    }
    return nullptr;
}

// Under the gate. A failure leaves CI disabled, as a failed thread creation
// does; a later enabling tries again.
void CCorvantaBdaExt::LaunchWorker() {
    CiWorkerSeat* seat = FreeSeat();
    if (seat == nullptr) return;
    HANDLE predecessor = m_hRetiredWorker;
    if (predecessor != nullptr && WaitForSingleObject(predecessor, 0) == WAIT_OBJECT_0) {
        CloseHandle(predecessor);
        predecessor = nullptr;
    }
    m_hRetiredWorker = predecessor;
    seat->instance = this;
    seat->predecessor = predecessor;
    seat->pin = PinOwnLibrary();
    seat->stop.store(0);
    seat->taken.store(1);
    m_nReferences.fetch_add(1);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &WorkerThreadProc, seat, 0, &threadId);
    if (thread == nullptr) {
        m_nReferences.fetch_sub(1);
        if (seat->pin != nullptr) FreeLibrary(seat->pin);
        seat->pin = nullptr;
        seat->predecessor = nullptr;
        seat->taken.store(0);
        return;
    }
    m_hRetiredWorker = nullptr;  // the new worker owns it now
    m_pSeat = seat;
    m_hWorker.store(thread);
    SetWorkerThreadName(threadId, kWorkerThreadName);
}

// Under the gate, on a host thread.
void CCorvantaBdaExt::DisableCi() {
    ForgetPmtRequest();
    HANDLE worker = m_hWorker.load();
    if (worker == nullptr) return;
    m_pSeat->stop.store(1);
    m_pSeat = nullptr;
    Post(Stop);
    const DWORD waited = WaitForSingleObject(worker, kWorkerStopWaitMs);
    m_hWorker.store(nullptr);
    if (waited == WAIT_OBJECT_0) {
        CloseHandle(worker);
        // A request the worker started while it was being stopped.
        StopPmtRequest();
    } else {
        m_hRetiredWorker = worker;
    }
}

DWORD WINAPI CCorvantaBdaExt::WorkerThreadProc(LPVOID parameter) {
    auto* seat = static_cast<CiWorkerSeat*>(parameter);
    CCorvantaBdaExt* instance = seat->instance;
    const HMODULE pin = seat->pin;
    if (seat->predecessor != nullptr) {
        WaitForSingleObject(seat->predecessor, INFINITE);
        CloseHandle(seat->predecessor);
        seat->predecessor = nullptr;
        // What the stopped predecessor started, the host no longer wants.
        if (!StopSeen(seat)) instance->StopPmtRequest();
    }
    const DWORD result = instance->WorkerMain(*seat);
    seat->taken.store(0, std::memory_order_release);
    instance->ReleaseReference();
    if (pin != nullptr) FreeLibraryAndExitThread(pin, result);
    return result;
}

bool CCorvantaBdaExt::WorkerMayGoOn(const CiWorkerSeat& seat) const {
    return !StopSeen(&seat) && CommandOf(m_nCommand.load()) != Stop;
}

DWORD CCorvantaBdaExt::WorkerMain(const CiWorkerSeat& seat) {
    CiState state;
    std::memset(&state, 0, sizeof state);
    DWORD start = GetTickCount();
    if (!WorkerMayGoOn(seat)) return 0;
    for (;;) {
        const bool woken = WaitForSingleObject(m_hWakeEvent, kWorkerWaitMs) == WAIT_OBJECT_0;
        if (!WorkerMayGoOn(seat)) return 0;
        const DWORD elapsed = GetTickCount() - start;  // unsigned: right across a tick wrap
        if (m_nPmtRequest.load() >= 0 && elapsed > kPmtRequestGiveUpMs) {
            // The event stays set: a wake of this cycle is served in the next.
            StopPmtRequest();
        } else if (woken) {
            start = GetTickCount();
            ResetEvent(m_hWakeEvent);
            const int32_t command = CommandOf(m_nCommand.load());
            if (command == Stop) return 0;
            Serve(command, state, seat);
        } else if (m_bMmiActive.load() != 0) {
            PollMmi(state, seat);
        }
        if (!WorkerMayGoOn(seat)) return 0;
    }
}

void CCorvantaBdaExt::Serve(int32_t command, CiState& state, const CiWorkerSeat& seat) {
    switch (command) {
        case PollState:
            QORLIX_IOCTL_CI_GET_STATE_Fun(&state);
            break;
        case RequestPmt:
            StartPmtRequest(seat);
            break;
        case SendCaPmt:
            SendBuiltCaPmt(seat);
            break;
        default:
            break;  // None and unknown values
    }
}

void CCorvantaBdaExt::ClaimCaPmt() {
    // A section being built holds m_CaPmt for a bounded, call-free moment
    // (it posts SendCaPmt before it lets go).
    while (m_bCaPmtBusy.exchange(1, std::memory_order_acquire) != 0) {
    }
}

void CCorvantaBdaExt::ReleaseCaPmt() { m_bCaPmtBusy.store(0, std::memory_order_release); }

void CCorvantaBdaExt::SendBuiltCaPmt(const CiWorkerSeat& seat) {
    ClaimCaPmt();
    const int32_t length = m_nCaPmtLen.load();
    // Empty only when a section for a newer request was posted before this
    // worker cleared the object for it: there is nothing to descramble yet.
    if (length > 0) QORLIX_IOCTL_CI_SEND_PMT_Fun(m_CaPmt, static_cast<uint32_t>(length));
    ReleaseCaPmt();
    if (WorkerMayGoOn(seat)) StopPmtRequest();
}

int32_t CCorvantaBdaExt::TaggedCommand(CiCommand command) {
    const uint32_t post = m_nPosts.fetch_add(1, std::memory_order_relaxed) + 1;
    return static_cast<int32_t>((post << 8) | static_cast<uint32_t>(command));
}

void CCorvantaBdaExt::Post(CiCommand command) {
    m_nCommand.store(TaggedCommand(command));
    SetEvent(m_hWakeEvent);
}

void CCorvantaBdaExt::StartPmtRequest(const CiWorkerSeat& seat) {
    // The object of the last service goes; one built meanwhile for this
    // request (a host may deliver before it is asked) stays.
    ClaimCaPmt();
    if (CommandOf(m_nCommand.load()) != SendCaPmt) m_nCaPmtLen.store(0);
    ReleaseCaPmt();
    if (m_pHost == nullptr || !WorkerMayGoOn(seat)) return;
    const uint32_t withdrawals = m_nServiceEpoch.load();
    const uint32_t pid = LoadSharedLe16(&m_Service, offsetof(ServiceRecord, PmtPid));
    const uint32_t program = LoadSharedLe16(&m_Service, offsetof(ServiceRecord, ProgramNumber));
    const int32_t request = m_pHost->StartSectionFilter(pid, program);
    // Stored first, so that a withdrawal from here on finds it.
    const int32_t replaced = m_nPmtRequest.exchange(request);
    if (!WorkerMayGoOn(seat)) return;
    // Only a request this worker started earlier can be replaced here.
    if (replaced >= 0) m_pHost->StopSectionFilter(replaced);
    if (m_nServiceEpoch.load() != withdrawals && WorkerMayGoOn(seat)) StopPmtRequest();
}

void CCorvantaBdaExt::StopPmtRequest() {
    // Taken before the host is called, so two threads never stop one id twice
    // and a host that calls back in finds no request.
    const int32_t request = m_nPmtRequest.exchange(-1);
    if (m_pHost != nullptr && request >= 0) m_pHost->StopSectionFilter(request);
}

// On host threads: the host no longer wants the running request.
void CCorvantaBdaExt::ForgetPmtRequest() {
    m_nServiceEpoch.fetch_add(1);
    StopPmtRequest();
}
