// The CI worker: one thread per instance while CI is enabled, fed through a
// one-word mailbox and a manual-reset event.
//
// Late workers. Disabling waits only 100 ms for the worker, which may still
// be inside a host call or a slow device command. Three rules keep that safe:
// - The stop is sticky (m_bWorkerStop): a worker checks it after every wait
//   and before every call it makes to the host, so once told to stop it
//   serves nothing more, whatever the mailbox holds by then.
// - The instance is shared: it counts the host's reference and one per live
//   worker, and whoever drops the last one deletes it. Destruction by the
//   host therefore never frees storage, the event or the property set under
//   a worker; a late worker finishes the teardown itself.
// - One worker at a time: enabling again first waits (100 ms) for a retired
//   worker to end; if it still runs, no new worker starts and enabling reports
//   what a failed thread creation reports (true, with IsCiEnabled false).
// Each worker also holds a reference on this library, taken by the enabling
// thread and given back with FreeLibraryAndExitThread, so a host that unloads
// the library right after destroying the instance never pulls code from
// under a worker that is still returning from a host call.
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
    IBdaExtInterface* self = this;
    if ((self->IsCiEnabled() != 0) == on) return 1;
    if (!on) {
        DisableCi();
        return 1;
    }
    if (m_Info.CiAvailable == 0) return 0;
    if (!RetirePreviousWorker()) return 1;

    ResetEvent(m_hWakeEvent);
    m_nCommand.store(None);
    m_bMmiActive.store(0);
    m_bWorkerStop.store(0);

    m_hWorkerPin = PinOwnLibrary();
    m_nReferences.fetch_add(1);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &WorkerThreadProc, this, 0, &threadId);
    if (thread == nullptr) {
        m_nReferences.fetch_sub(1);
        if (m_hWorkerPin != nullptr) FreeLibrary(m_hWorkerPin);
        m_hWorkerPin = nullptr;
        return 1;
    }
    m_hWorker.store(thread);
    SetWorkerThreadName(threadId, kWorkerThreadName);
    return 1;
}

void CCorvantaBdaExt::DisableCi() {
    HANDLE worker = m_hWorker.load();
    if (worker == nullptr) return;
    StopPmtRequest();
    m_bWorkerStop.store(1);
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

bool CCorvantaBdaExt::RetirePreviousWorker() {
    if (m_hRetiredWorker == nullptr) return true;
    if (WaitForSingleObject(m_hRetiredWorker, kWorkerStopWaitMs) != WAIT_OBJECT_0) return false;
    CloseHandle(m_hRetiredWorker);
    m_hRetiredWorker = nullptr;
    return true;
}

void CCorvantaBdaExt::DestroyFromHost() {
    DisableCi();
    ReleaseReference();
}

void CCorvantaBdaExt::ReleaseReference() {
    if (m_nReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

DWORD WINAPI CCorvantaBdaExt::WorkerThreadProc(LPVOID parameter) {
    auto* instance = static_cast<CCorvantaBdaExt*>(parameter);
    HMODULE pin = instance->m_hWorkerPin;
    const DWORD result = instance->WorkerMain();
    instance->ReleaseReference();
    if (pin != nullptr) FreeLibraryAndExitThread(pin, result);
    return result;
}

bool CCorvantaBdaExt::WorkerMayGoOn() const {
    return m_bWorkerStop.load() == 0 && m_nCommand.load() != Stop;
}

DWORD CCorvantaBdaExt::WorkerMain() {
    CiState state;
    std::memset(&state, 0, sizeof state);
    DWORD start = GetTickCount();
    if (!WorkerMayGoOn()) return 0;
    for (;;) {
        const bool woken = WaitForSingleObject(m_hWakeEvent, kWorkerWaitMs) == WAIT_OBJECT_0;
        if (!WorkerMayGoOn()) return 0;
        const DWORD elapsed = GetTickCount() - start;  // unsigned: right across a tick wrap
        if (m_nPmtRequest.load() >= 0 && elapsed > kPmtRequestGiveUpMs) {
            // The event stays set: a wake of this cycle is served in the next.
            StopPmtRequest();
        } else if (woken) {
            start = GetTickCount();
            ResetEvent(m_hWakeEvent);
            const int32_t command = m_nCommand.load();
            if (command == Stop) return 0;
            Serve(command, state);
        } else if (m_bMmiActive.load() != 0) {
            PollMmi(state);
        }
        if (!WorkerMayGoOn()) return 0;
    }
}

void CCorvantaBdaExt::Serve(int32_t command, CiState& state) {
    switch (command) {
        case PollState:
            QORLIX_IOCTL_CI_GET_STATE_Fun(&state);
            break;
        case RequestPmt:
            StartPmtRequest();
            break;
        case SendCaPmt:
            SendBuiltCaPmt();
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

void CCorvantaBdaExt::SendBuiltCaPmt() {
    ClaimCaPmt();
    const int32_t length = m_nCaPmtLen.load();
    // Empty only when a section for a newer request was posted before this
    // worker cleared the object for it: there is nothing to descramble yet.
    if (length > 0) QORLIX_IOCTL_CI_SEND_PMT_Fun(m_CaPmt, static_cast<uint32_t>(length));
    ReleaseCaPmt();
    if (WorkerMayGoOn()) StopPmtRequest();
}

void CCorvantaBdaExt::Post(CiCommand command) {
    m_nCommand.store(command);
    SetEvent(m_hWakeEvent);
}

void CCorvantaBdaExt::StartPmtRequest() {
    // The object of the last service goes; one built meanwhile for this
    // request (a host may deliver before it is asked) stays.
    ClaimCaPmt();
    if (m_nCommand.load() != SendCaPmt) m_nCaPmtLen.store(0);
    ReleaseCaPmt();
    if (m_pHost == nullptr || !WorkerMayGoOn()) return;
    const uint32_t pid = LoadSharedLe16(&m_Service, offsetof(ServiceRecord, PmtPid));
    const uint32_t program = LoadSharedLe16(&m_Service, offsetof(ServiceRecord, ProgramNumber));
    const int32_t request = m_pHost->StartSectionFilter(pid, program);
    // A SetService during the call above found no id to stop; the request it
    // meant to stop is the one this call replaces, so it is stopped here.
    const int32_t replaced = m_nPmtRequest.exchange(request);
    if (replaced >= 0 && WorkerMayGoOn()) m_pHost->StopSectionFilter(replaced);
}

void CCorvantaBdaExt::StopPmtRequest() {
    // Taken before the host is called, so two threads never stop one id twice
    // and a host that calls back in finds no request.
    const int32_t request = m_nPmtRequest.exchange(-1);
    if (m_pHost != nullptr && request >= 0) m_pHost->StopSectionFilter(request);
}
