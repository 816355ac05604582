// The plug-in instance. One allocation: every buffer is a fixed array inside.
// It holds its capability record, its reference count and the CI engine
// (ci/ci_engine.h), and forwards its interface table to the subsystems.
#pragma once

#include <atomic>
#include <cstdint>

#include "ci/ci_engine.h"
#include "device/corvanta_api.h"
#include "include/bda_ext_interface.h"
#include "platform/platform.h"

class CCorvantaBdaExt : public CCorvantaAPI, public IBdaExtInterface {
public:
    // Never throws; ok tells whether the instance is usable. A failed
    // instance is still whole and can be destroyed.
    CCorvantaBdaExt(IBdaExtHost* host, IBaseFilter* filter, uint8_t& ok);
    ~CCorvantaBdaExt() override;

    // The last input pin of the filter, with one reference, or null.
    static IPin* FindInputPin(IBaseFilter* filter);

    // The host gives the instance up. Storage goes when no late worker still
    // runs inside it (see ci/ci_engine.h).
    void DestroyFromHost();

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
    bool ProbeDevice(IBaseFilter* filter);

    BdaExtInfo m_Info;
    std::atomic<int32_t> m_nReferences;  // the host's, plus one per live worker
    CiEngine m_Engine;
};
