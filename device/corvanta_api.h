// The device channel: every vendor function is one Set of one property of
// the vendor property set, carrying a CommandBlock.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "device/device_records.h"
#include "platform/platform.h"
#include "record/record_hooks.h"

class CCorvantaAPI {
public:
    CCorvantaAPI();
    virtual ~CCorvantaAPI();

    CCorvantaAPI(const CCorvantaAPI&) = delete;
    CCorvantaAPI& operator=(const CCorvantaAPI&) = delete;

    // The instance is malloc'd storage (see plugin/exports.cpp): the global
    // operator delete would bring the C++ runtime's allocation functions.
    static void operator delete(void* storage) { std::free(storage); }

    // True iff the property set accepted the block (a non-negative HRESULT).
    bool SendCommand(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* bytesReturned);

    // The Common Interface commands; each writes one debugger line on failure.
    bool QORLIX_IOCTL_CI_GET_STATE_Fun(CiState* state);
    bool QORLIX_IOCTL_CI_INIT_MMI_Fun();
    bool QORLIX_IOCTL_CI_GET_MMI_Fun(MmiObject* object);
    bool QORLIX_IOCTL_CI_ANSWER_Fun(MmiObject* answer);
    bool QORLIX_IOCTL_CI_CLOSE_MMI_Fun();
    bool QORLIX_IOCTL_CI_SEND_PMT_Fun(const uint8_t* caPmt, uint32_t length);

#ifdef ZUVI_RECORDING_BUILD
    SessionRecorder& Recording() { return m_Recording; }

private:
    // First, so that it is made before the first command and goes last.
    SessionRecorder m_Recording;
#endif

protected:
    // Set once during creation, before any other thread can see the instance.
    IKsPropertySet* m_pPropertySet;

private:
    bool SendCiCommand(uint32_t code, void* out, uint32_t outSize, const void* in, uint32_t inSize,
                       const WCHAR* failure);
};
