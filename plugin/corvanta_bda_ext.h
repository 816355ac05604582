// The plug-in instance. One allocation: every buffer is a fixed array inside.
// Its operations are defined by subsystem: plugin/ (lifecycle, interface
// table), ci/ (worker, service intake, CA PMT, MMI) and sat/ (LNB, DiSEqC).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ci/ca_pmt_builder.h"
#include "ci/worker_life.h"
#include "device/corvanta_api.h"
#include "include/bda_ext_interface.h"
#include "platform/platform.h"

// The CI worker's mailbox values.
enum CiCommand : int32_t {
    None = 0,
    Stop = 1,
    PollState = 2,
    RequestPmt = 3,
    SendCaPmt = 4,
};

constexpr DWORD kWorkerWaitMs = 200;
constexpr DWORD kPmtRequestGiveUpMs = 60000;
constexpr DWORD kWorkerStopWaitMs = 100;

class CCorvantaBdaExt : public CCorvantaAPI, public IBdaExtInterface {
public:
    // Never throws; ok tells whether the instance is usable. A failed
    // instance is still whole and can be destroyed.
    CCorvantaBdaExt(IBdaExtHost* host, IBaseFilter* filter, uint8_t& ok);
    ~CCorvantaBdaExt() override;

    // The last input pin of the filter, with one reference, or null.
    static IPin* FindInputPin(IBaseFilter* filter);

    // The host gives the instance up. Storage goes when no late worker still
    // runs inside it (see ci/worker_life.h).
    void DestroyFromHost();

    // The CA PMT object of a PMT section (from program_number on). Writes at
    // most objectCapacity bytes; see ci/ca_pmt_builder.h for bad input.
    static bool BuildCaPmt(const uint8_t* section, int32_t length, int32_t firstPid,
                           int32_t secondPid, uint8_t* object, int32_t* objectLength,
                           int32_t objectCapacity = kCaPmtBufferSize) {
        return ::BuildCaPmt(section, length, firstPid, secondPid, object, objectLength,
                            objectCapacity);
    }

    // IBdaExtInterface
    uint8_t GetInfo(BdaExtInfo* info) override;
    void Reserved1() override;
    void ResetService() override;
    void SetService(const ServiceRecord* record, int32_t apply) override;
    uint8_t InvokeHostObject(void* object, uintptr_t first, uintptr_t second) override;
    uint8_t SendSatCommand(const SatCommand* command) override;
    uint8_t SetLnbPower(uint8_t on) override;
    uint8_t EnableCi(uint8_t enable) override;
    uint8_t IsCiEnabled() override;
    uint8_t OpenMmi(int32_t slot) override;
    uint8_t CloseMmi(int32_t slot) override;
    uint8_t AnswerMmi(int32_t slot, int32_t choice, const WCHAR* text) override;
    void OnSection(const uint8_t* data, int32_t length) override;
    uint8_t Reserved13() override;
    uint8_t Reserved14() override;
    uint8_t Reserved15() override;
    uint8_t Reserved16() override;

private:
    // plugin/
    bool ProbeDevice(IBaseFilter* filter);
    void ReleaseReference();  // the host's or a worker's

    // ci/ci_worker.cpp
    static DWORD WINAPI WorkerThreadProc(LPVOID parameter);
    DWORD WorkerMain(const CiWorkerSeat& seat);
    void Serve(int32_t command, CiState& state, const CiWorkerSeat& seat);
    void SendBuiltCaPmt(const CiWorkerSeat& seat);
    void ClaimCaPmt();
    void ReleaseCaPmt();
    int32_t TaggedCommand(CiCommand command);
    void Post(CiCommand command);
    void StartPmtRequest(const CiWorkerSeat& seat);
    void StopPmtRequest();
    void ForgetPmtRequest();
    void LaunchWorker();
    CiWorkerSeat* FreeSeat();
    void DisableCi();
    bool WorkerMayGoOn(const CiWorkerSeat& seat) const;
    static void SetWorkerThreadName(DWORD threadId, const char* name);

    // ci/service_intake.cpp
    int32_t SecondPid() const;

    // ci/mmi_session.cpp
    void PollMmi(CiState& state, const CiWorkerSeat& seat);
    void PostCiStatus(int32_t slot, const char* text, size_t textField, const CiWorkerSeat* seat);
    void ForwardMmi(const CiWorkerSeat& seat);
    bool MayNotifyHost(const CiWorkerSeat* seat) const;

    // The fields, in their documented order.
    BdaExtInfo m_Info;
    std::atomic<uint8_t> m_bMmiActive;
    std::atomic<int32_t> m_nCommand;
    HANDLE m_hWakeEvent;
    IBdaExtHost* m_pHost;
    std::atomic<HANDLE> m_hWorker;
    ServiceCookie m_Cookie;   // read and written bytewise through ci/shared_bytes.h
    ServiceRecord m_Service;  // likewise
    uint8_t m_CaPmt[kCaPmtBufferSize];
    std::atomic<int32_t> m_nCaPmtLen;
    std::atomic<int32_t> m_nPmtRequest;

    // Beyond the documented fields: the late-worker rules (ci/worker_life.h)
    // and the intake's ordering.
    std::atomic<int32_t> m_nReferences;  // the host's, plus one per live worker
    CiGate m_Gate;                       // held by enabling and disabling
    CiWorkerSeat* m_pSeat;               // the current worker's, under the gate
    HANDLE m_hRetiredWorker;             // under the gate: outlived its stop wait
    CiWorkerSeat m_Seats[kCiWorkerSeats];
    std::atomic<uint32_t> m_nPosts;         // tags each mailbox store
    std::atomic<uint32_t> m_nServiceEpoch;  // counts the host's withdrawals of a request
    std::atomic<uint8_t> m_bCaPmtBusy;      // m_CaPmt is being built or sent
};

static_assert(sizeof(std::atomic<int32_t>) == 4, "mailbox is one word");
static_assert(std::atomic<int32_t>::is_always_lock_free, "mailbox is a plain word");
static_assert(sizeof(std::atomic<uint8_t>) == 1, "flag is one byte");
static_assert(sizeof(std::atomic<HANDLE>) == sizeof(HANDLE), "handle is one word");
