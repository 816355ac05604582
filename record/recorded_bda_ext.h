// The recording build's instance: the plain instance with each operation of
// its interface table recorded (its arguments, the records and sections it
// is handed, its result), every device command recorded at the transport,
// the engine given a recording proxy of the host, creation a recording
// proxy of the tuner filter, InvokeHostObject one of the host object, and
// each platform call whose result decides what the plug-in does recorded
// with that result. Everything the recorder writes lives in this object,
// made where the instance is made.
#pragma once

#include "plugin/corvanta_bda_ext.h"
#include "record/recorded_filter.h"
#include "record/recorded_host.h"
#include "record/session_recorder.h"

class CRecordedBdaExt final : public CCorvantaBdaExt {
public:
    explicit CRecordedBdaExt(IBdaExtHost* host);

    bool Create(IBaseFilter* filter) override;
    void DestroyFromHost() override;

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

    // DecidingCalls: each result written down (record/recorded_platform.cpp).
    HANDLE CreateWakeEvent() override;
    HANDLE StartThread(LPTHREAD_START_ROUTINE procedure, LPVOID parameter,
                       DWORD* threadId) override;
    DWORD ReadClock() override;
    void Pause(DWORD milliseconds) override;

protected:
    HRESULT Transmit(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* bytesReturned) override;

private:
    const bool m_bHostGiven;
    SessionRecorder m_Recording;
    CRecordedHost m_Host;
    CRecordedFilter m_Filter;
};
