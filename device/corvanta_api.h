// The device channel: every vendor function is one Set of one property of
// the vendor property set, carrying a CommandBlock.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "device/ci_device.h"
#include "device/device_records.h"
#include "platform/owned.h"
#include "platform/platform.h"

class CCorvantaAPI : public ICiDevice {
public:
    CCorvantaAPI() = default;
    virtual ~CCorvantaAPI() = default;

    CCorvantaAPI(const CCorvantaAPI&) = delete;
    CCorvantaAPI& operator=(const CCorvantaAPI&) = delete;

    // The instance is malloc'd storage (see plugin/exports.cpp): the global
    // operator delete would bring the C++ runtime's allocation functions.
    static void operator delete(void* storage) { std::free(storage); }

    // True iff the property set accepted the block (a non-negative HRESULT);
    // false at once without a property set.
    bool SendCommand(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* bytesReturned);

    // The Common Interface commands; each writes one debugger line on failure.
    bool QORLIX_IOCTL_CI_GET_STATE_Fun(CiState* state) final;
    bool QORLIX_IOCTL_CI_INIT_MMI_Fun() final;
    bool QORLIX_IOCTL_CI_GET_MMI_Fun(MmiObject* object) final;
    bool QORLIX_IOCTL_CI_ANSWER_Fun(MmiObject* answer) final;
    bool QORLIX_IOCTL_CI_CLOSE_MMI_Fun() final;
    bool QORLIX_IOCTL_CI_SEND_PMT_Fun(const uint8_t* caPmt, uint32_t length) final;

protected:
    // Every command of every subsystem comes through here, with a property
    // set: the recording build writes each down by overriding it.
    virtual HRESULT Transmit(uint32_t code, const void* in, uint32_t inSize, void* out,
                             uint32_t outSize, uint32_t* bytesReturned);

    // Set once during creation, before any other thread can see the
    // instance; released when the instance goes.
    OwnedCom<IKsPropertySet> m_pPropertySet;

private:
    bool SendCiCommand(uint32_t code, void* out, uint32_t outSize, const void* in, uint32_t inSize,
                       const WCHAR* failure);
};
