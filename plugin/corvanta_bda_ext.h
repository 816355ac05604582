// The plug-in instance. One allocation: every buffer is a fixed array inside.
// It holds its capability record, the holds on its own lifetime and the CI
// engine (ci/ci_engine.h), and forwards its interface table to the
// subsystems.
#pragma once

#include <atomic>
#include <cstdint>

#include "ci/ci_engine.h"
#include "device/corvanta_api.h"
#include "include/bda_ext_interface.h"
#include "platform/deciding_calls.h"
#include "platform/platform.h"

// It makes the platform calls that decide what it does through its own
// DecidingCalls, which the recording build overrides.
class CCorvantaBdaExt : public CCorvantaAPI,
                        public IBdaExtInterface,
                        public ICiOwner,
                        public DecidingCalls {
public:
    // Never sends anything: Create probes the device.
    explicit CCorvantaBdaExt(IBdaExtHost* host);
    ~CCorvantaBdaExt() override;

    // Finds the device channel and probes the device; false leaves an
    // instance that can only be dropped.
    virtual bool Create(IBaseFilter* filter);

    // The last input pin of the filter, with one reference, or null.
    static IPin* FindInputPin(IBaseFilter* filter);

    // The host gives the instance up and drops its hold. Storage goes with
    // the last hold: a call still in progress on the host's thread, or a
    // late worker (see ci/ci_engine.h).
    virtual void DestroyFromHost();

    // ICiOwner: the host's hold, one for each call in progress that may
    // reach the host, one for each live worker.
    void HoldInstance() override;
    void DropInstance() override;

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
    BdaExtInfo m_Info;
    std::atomic<int32_t> m_nReferences;
    CiEngine m_Engine;
};

// Held for the length of every call that may reach the host: the host may
// destroy the instance from a notification made inside it, on its own thread.
class InstanceHold {
public:
    explicit InstanceHold(CCorvantaBdaExt& instance) : m_Instance(instance) {
        m_Instance.HoldInstance();
    }
    ~InstanceHold() { m_Instance.DropInstance(); }
    InstanceHold(const InstanceHold&) = delete;
    InstanceHold& operator=(const InstanceHold&) = delete;

private:
    CCorvantaBdaExt& m_Instance;
};
