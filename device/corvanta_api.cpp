/*
 * Sends vendor commands to the driver as property writes. Transmit packs the addresses and sizes
 * of a command's buffers into one CommandBlock and hands that block to the property set.
 * SendCommand answers false without a property set and otherwise turns Transmit's HRESULT into a
 * bool. The Common Interface commands reach it through SendCiCommand, which adds a debugger line
 * on failure, so they differ just in code, slots and text.
 */
#include "device/corvanta_api.h"

#include <cstring>

// A 32-bit pointer is widened with zeros, so the result is 64 bits wide in either build; null
// becomes 0.
static uint64_t AddressOf(const void* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

bool CCorvantaAPI::SendCommand(uint32_t code, const void* in, uint32_t inSize, void* out,
                               uint32_t outSize, uint32_t* bytesReturned) {
    if (!m_pPropertySet.Valid()) return false;
    return SUCCEEDED(Transmit(code, in, inSize, out, outSize, bytesReturned));
}

HRESULT CCorvantaAPI::Transmit(uint32_t code, const void* in, uint32_t inSize, void* out,
                               uint32_t outSize, uint32_t* bytesReturned) {
    // The block holds addresses, not data: the caller's buffers must stay alive until Set returns.
    // Clearing it first keeps stray stack bytes out of any padding.
    CommandBlock block;
    std::memset(&block, 0, sizeof block);
    block.BlockGuid = kCommandBlockGuid;
    block.Code = code;
    block.InBuffer = AddressOf(in);
    block.InSize = inSize;
    block.OutBuffer = AddressOf(out);
    block.OutSize = outSize;
    block.BytesReturned = AddressOf(bytesReturned);
    // The proxy's property header; the driver reads nothing we would set.
    uint8_t instanceData[kKsPropertyHeaderSize] = {};
    return m_pPropertySet->Set(kCorvantaPropertySet, kCorvantaPropertyId, instanceData,
                               sizeof instanceData, &block, sizeof block);
}

// Output comes before input here, the reverse of SendCommand. The returned byte count is dropped;
// the HRESULT alone decides success.
bool CCorvantaAPI::SendCiCommand(uint32_t code, void* out, uint32_t outSize, const void* in,
                                 uint32_t inSize, const WCHAR* failure) {
    uint32_t returned = 0;
    const bool ok = SendCommand(code, in, inSize, out, outSize, &returned);
    if (!ok) OutputDebugStringW(failure);
    return ok;
}

bool CCorvantaAPI::QORLIX_IOCTL_CI_GET_STATE_Fun(CiState* state) {
    return SendCiCommand(QORLIX_IOCTL_CI_GET_STATE, state, sizeof(CiState), nullptr, 0,
                         ZUVI_W("IOCTL Error: QORLIX_IOCTL_CI_GET_STATE_Fun failed! \n"));
}

bool CCorvantaAPI::QORLIX_IOCTL_CI_INIT_MMI_Fun() {
    return SendCiCommand(QORLIX_IOCTL_CI_INIT_MMI, nullptr, 0, nullptr, 0,
                         ZUVI_W("IOCTL Error: QORLIX_IOCTL_CI_INIT_MMI_Fun failed! \n"));
}

bool CCorvantaAPI::QORLIX_IOCTL_CI_GET_MMI_Fun(MmiObject* object) {
    return SendCiCommand(QORLIX_IOCTL_CI_GET_MMI, object, sizeof(MmiObject), nullptr, 0,
                         ZUVI_W("IOCTL Error: QORLIX_IOCTL_CI_GET_MMI_Fun failed! \n"));
}

bool CCorvantaAPI::QORLIX_IOCTL_CI_ANSWER_Fun(MmiObject* answer) {
    // The driver takes the answer from the output slot; the input slot stays empty.
    return SendCiCommand(QORLIX_IOCTL_CI_ANSWER, answer, sizeof(MmiObject), nullptr, 0,
                         ZUVI_W("IOCTL Error: QORLIX_IOCTL_CI_ANSWER_Fun failed! \n"));
}

bool CCorvantaAPI::QORLIX_IOCTL_CI_CLOSE_MMI_Fun() {
    return SendCiCommand(QORLIX_IOCTL_CI_CLOSE_MMI, nullptr, 0, nullptr, 0,
                         ZUVI_W("IOCTL Error: QORLIX_IOCTL_CI_CLOSE_MMI_Fun failed! \n"));
}

bool CCorvantaAPI::QORLIX_IOCTL_CI_SEND_PMT_Fun(const uint8_t* caPmt, uint32_t length) {
    return SendCiCommand(QORLIX_IOCTL_CI_SEND_PMT, nullptr, 0, caPmt, length,
                         ZUVI_W("IOCTL Error: QORLIX_IOCTL_CI_SEND_PMT_Fun failed! \n"));
}
