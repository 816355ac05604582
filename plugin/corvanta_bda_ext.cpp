// Creation, destruction and the operations of the interface table that
// belong to no subsystem.
#include "plugin/corvanta_bda_ext.h"

#include <cstring>

extern "C" uint8_t BdaExt_GetOfflineInfo(uintptr_t unused, BdaExtInfo* info);

CCorvantaBdaExt::CCorvantaBdaExt(IBdaExtHost* host, IBaseFilter* filter, uint8_t& ok)
    : m_bMmiActive(0),
      m_nCommand(None),
      m_hWakeEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_pHost(host),
      m_hWorker(nullptr),
      m_nCaPmtLen(0),
      m_nPmtRequest(-1),
      m_nReferences(1),
      m_pSeat(nullptr),
      m_hRetiredWorker(nullptr),
      m_nPosts(0),
      m_nServiceEpoch(0),
      m_bCaPmtBusy(0) {
    BdaExt_GetOfflineInfo(0, &m_Info);
    ok = 0;
    std::memset(&m_Cookie, 0, sizeof m_Cookie);
    std::memset(&m_Service, 0, sizeof m_Service);
    if (filter == nullptr) return;
    ok = ProbeDevice(filter) ? 1 : 0;
}

bool CCorvantaBdaExt::ProbeDevice(IBaseFilter* filter) {
    IPin* pin = FindInputPin(filter);
    if (pin == nullptr) return false;
    void* propertySet = nullptr;
    if (FAILED(pin->QueryInterface(kIidKsPropertySet, &propertySet))) {
        pin->Release();
        return false;
    }
    m_pPropertySet = static_cast<IKsPropertySet*>(propertySet);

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
    pin->Release();
    return infoRead;
}

IPin* CCorvantaBdaExt::FindInputPin(IBaseFilter* filter) {
    IEnumPins* pins = nullptr;
    const HRESULT enumerated = filter->EnumPins(&pins);
    if (enumerated != S_OK || pins == nullptr) {
        // Only S_OK counts, but an enumerator handed out with another success
        // code is still ours to give back.
        if (SUCCEEDED(enumerated) && pins != nullptr) pins->Release();
        return nullptr;
    }
    pins->Reset();
    IPin* kept = nullptr;
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK && pin != nullptr) {
        PIN_DIRECTION direction = PINDIR_OUTPUT;
        if (FAILED(pin->QueryDirection(&direction)) || direction != PINDIR_INPUT) {
            pin->Release();
        } else {
            if (kept != nullptr) kept->Release();
            kept = pin;
        }
        pin = nullptr;
    }
    pins->Release();
    return kept;
}

// Disabling CI stops the worker, or retires one that is slow to stop; the
// instance goes with the last reference, the host's or a late worker's.
void CCorvantaBdaExt::DestroyFromHost() {
    IBdaExtInterface* self = this;
    self->EnableCi(0);
    ReleaseReference();
}

void CCorvantaBdaExt::ReleaseReference() {
    if (m_nReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Runs when the last reference goes (see ci/worker_life.h): CI was disabled
// by the host's destruction, and no worker is left. It may run on the last
// late worker's thread, so it makes no host call.
CCorvantaBdaExt::~CCorvantaBdaExt() {
    if (m_hRetiredWorker != nullptr) CloseHandle(m_hRetiredWorker);
    if (m_hWakeEvent != nullptr) CloseHandle(m_hWakeEvent);
    // CCorvantaAPI releases the property set last.
}

uint8_t CCorvantaBdaExt::GetInfo(BdaExtInfo* info) {
    if (info == nullptr) return 0;
    std::memcpy(info, &m_Info, sizeof m_Info);
    return 1;
}

void CCorvantaBdaExt::Reserved1() {}

uint8_t CCorvantaBdaExt::InvokeHostObject(void* object, uintptr_t first, uintptr_t second) {
    typedef HRESULT(STDMETHODCALLTYPE * Entry18)(void* self, int32_t code, uintptr_t first,
                                                 uintptr_t second);
    if (object == nullptr) return 0;
    Entry18 entry = (*static_cast<Entry18**>(object))[18];
    return entry(object, 23, first, second) >= 0 ? 1 : 0;
}

uint8_t CCorvantaBdaExt::IsCiEnabled() { return m_hWorker.load() != nullptr ? 1 : 0; }

uint8_t CCorvantaBdaExt::Reserved13() { return 0; }
uint8_t CCorvantaBdaExt::Reserved14() { return 0; }
uint8_t CCorvantaBdaExt::Reserved15() { return 0; }
uint8_t CCorvantaBdaExt::Reserved16() { return 0; }
