// The card as the Common Interface engine reaches it: the six commands it
// sends, each true iff the card took it. CCorvantaAPI is the real one; a
// test may stand in for it without any COM object.
#pragma once

#include <cstdint>

#include "device/device_records.h"

class ICiDevice {
public:
    virtual bool QORLIX_IOCTL_CI_GET_STATE_Fun(CiState* state) = 0;
    virtual bool QORLIX_IOCTL_CI_INIT_MMI_Fun() = 0;
    virtual bool QORLIX_IOCTL_CI_GET_MMI_Fun(MmiObject* object) = 0;
    virtual bool QORLIX_IOCTL_CI_ANSWER_Fun(MmiObject* answer) = 0;
    virtual bool QORLIX_IOCTL_CI_CLOSE_MMI_Fun() = 0;
    // The card may read the object until the command returns.
    virtual bool QORLIX_IOCTL_CI_SEND_PMT_Fun(const uint8_t* caPmt, uint32_t length) = 0;

protected:
    ~ICiDevice() = default;
};
