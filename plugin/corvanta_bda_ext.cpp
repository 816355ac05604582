// Creation, destruction and the operations of the interface table that
// belong to no subsystem.
#include "plugin/corvanta_bda_ext.h"

#include <cstring>

#include "sat/sat_control.h"

extern "C" uint8_t BdaExt_GetOfflineInfo(uintptr_t unused, BdaExtInfo* info);

CCorvantaBdaExt::CCorvantaBdaExt(IBdaExtHost* host)
    : m_nReferences(1), m_Engine(*this, host, *this, *this) {
    BdaExt_GetOfflineInfo(0, &m_Info);
}

// The wake event comes first, as in a one-step construction: here, where
// the calls reach an override.
bool CCorvantaBdaExt::Create(IBaseFilter* filter) {
    m_Engine.Create();
    if (filter == nullptr) return false;
    OwnedCom<IPin> pin;
    pin.Reset(FindInputPin(filter));
    if (!pin.Valid()) return false;
    void* propertySet = nullptr;
    if (FAILED(pin->QueryInterface(kIidKsPropertySet, &propertySet))) return false;
    m_pPropertySet.Reset(static_cast<IKsPropertySet*>(propertySet));

    DeviceInfo info;
    std::memset(&info, 0, sizeof info);
    uint32_t returned = 0;
    const bool infoRead =
        SendCommand(QORLIX_IOCTL_DEVICE_INFO_READ, nullptr, 0, &info, sizeof info, &returned);
    m_Info.CiAvailable = info.CiPresent != 0 ? 1 : 0;

    ConfigBlock config;
    std::memset(&config, 0, sizeof config);
    returned = 0;
    if (SendCommand(QORLIX_IOCTL_CONFIG_READ, nullptr, 0, &config, sizeof config, &returned)) {
        if (config.DeviceConfig != 0) m_Info.DeviceConfig = config.DeviceConfig;
        // Written back only as read, so a failed read never overwrites the device.
        config.Setting = 0;
        SendCommand(QORLIX_IOCTL_CONFIG_WRITE, &config, sizeof config, nullptr, 0, nullptr);
    }
    return infoRead;
}

IPin* CCorvantaBdaExt::FindInputPin(IBaseFilter* filter) {
    OwnedCom<IEnumPins> pins;
    const HRESULT enumerated = filter->EnumPins(pins.Receive());
    // What a failed call left there is no reference of ours.
    if (FAILED(enumerated)) pins.Take();
    // Only S_OK counts; an enumerator handed out with another success code
    // is still given back by its owner.
    if (enumerated != S_OK || !pins.Valid()) return nullptr;
    pins->Reset();
    OwnedCom<IPin> kept;
    OwnedCom<IPin> pin;
    while (pins->Next(1, pin.Receive(), nullptr) == S_OK && pin.Valid()) {
        PIN_DIRECTION direction = PINDIR_OUTPUT;
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_INPUT) {
            pin.MoveTo(kept);
        }
    }
    return kept.Take();
}

void CCorvantaBdaExt::DestroyFromHost() {
    m_Engine.Destroy();
    DropInstance();  // the host's
}

void CCorvantaBdaExt::HoldInstance() { m_nReferences.fetch_add(1, std::memory_order_relaxed); }

// The last hold may go on a late worker's thread, or on the host's thread
// when a call returns inside which the host destroyed the instance.
void CCorvantaBdaExt::DropInstance() {
    if (m_nReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Every worker has ended. CCorvantaAPI releases the property set last.
CCorvantaBdaExt::~CCorvantaBdaExt() = default;

uint8_t CCorvantaBdaExt::GetInfo(BdaExtInfo* info) {
    if (info == nullptr) return 0;
    std::memcpy(info, &m_Info, sizeof m_Info);
    return 1;
}

void CCorvantaBdaExt::Reserved1() {}

uint8_t CCorvantaBdaExt::InvokeHostObject(void* object, uintptr_t first, uintptr_t second) {
    if (object == nullptr) return 0;
    return CallHostObjectEntry(object, kHostObjectCode, first, second) >= 0 ? 1 : 0;
}

// The four operations that may call the host on its own thread hold the
// instance (see InstanceHold).
void CCorvantaBdaExt::ResetService() {
    InstanceHold hold(*this);
    m_Engine.ResetService();
}
void CCorvantaBdaExt::SetService(const ServiceRecord* record, int32_t apply) {
    InstanceHold hold(*this);
    m_Engine.SetService(record, apply);
}
void CCorvantaBdaExt::OnSection(const uint8_t* data, int32_t length) {
    m_Engine.OnSection(data, length);
}
uint8_t CCorvantaBdaExt::EnableCi(uint8_t enable) {
    InstanceHold hold(*this);
    return m_Engine.EnableCi(enable, m_Info.CiAvailable);
}
uint8_t CCorvantaBdaExt::IsCiEnabled() { return m_Engine.IsCiEnabled(); }
uint8_t CCorvantaBdaExt::OpenMmi(int32_t slot) {
    InstanceHold hold(*this);
    return m_Engine.OpenMmi(slot);
}
uint8_t CCorvantaBdaExt::CloseMmi(int32_t slot) { return m_Engine.CloseMmi(slot); }
uint8_t CCorvantaBdaExt::AnswerMmi(int32_t slot, int32_t choice, const WCHAR* text) {
    return m_Engine.AnswerMmi(slot, choice, text);
}
uint8_t CCorvantaBdaExt::SetLnbPower(uint8_t on) { return ::SetLnbPower(*this, on); }
uint8_t CCorvantaBdaExt::SendSatCommand(const SatCommand* command) {
    return ::SendSatCommand(*this, *this, command);
}

uint8_t CCorvantaBdaExt::Reserved13() { return 0; }
uint8_t CCorvantaBdaExt::Reserved14() { return 0; }
uint8_t CCorvantaBdaExt::Reserved15() { return 0; }
uint8_t CCorvantaBdaExt::Reserved16() { return 0; }
