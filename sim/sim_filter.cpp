#include "sim/sim_filter.h"

#include <utility>

#include "device/device_records.h"
#include "sim/com_object.h"
#include "sim/sim_card.h"

namespace testkit {

// --- SimPin ---

SimPin::SimPin(const PinConfig& config, int index) : config_(config), index_(index) {}

HRESULT STDMETHODCALLTYPE SimPin::QueryInterface(REFIID riid, void** object) {
    queryInterfaceCalls_.fetch_add(1);
    if (object != nullptr && IsEqualGUID(riid, kIidKsPropertySet)) {
        if (config_.propertySet == nullptr) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return config_.propertySet->QueryInterface(riid, object);
    }
    return answerUnknownOnly(this, riid, object);
}

ULONG STDMETHODCALLTYPE SimPin::AddRef() { return references_.addRef(); }
ULONG STDMETHODCALLTYPE SimPin::Release() { return references_.release(); }

HRESULT STDMETHODCALLTYPE SimPin::QueryDirection(PIN_DIRECTION* direction) {
    queryDirectionCalls_.fetch_add(1);
    if (direction == nullptr) return E_POINTER;
    if (FAILED(config_.queryDirectionResult)) return config_.queryDirectionResult;
    *direction = config_.direction;
    return config_.queryDirectionResult;
}

HRESULT STDMETHODCALLTYPE SimPin::Connect(IPin*, const AM_MEDIA_TYPE*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimPin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE SimPin::Disconnect() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimPin::ConnectedTo(IPin** pin) {
    if (pin != nullptr) *pin = nullptr;
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE SimPin::ConnectionMediaType(AM_MEDIA_TYPE*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimPin::QueryPinInfo(PIN_INFO*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimPin::QueryId(LPWSTR* id) {
    if (id != nullptr) *id = nullptr;
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE SimPin::QueryAccept(const AM_MEDIA_TYPE*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimPin::EnumMediaTypes(IEnumMediaTypes** types) {
    if (types != nullptr) *types = nullptr;
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE SimPin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimPin::EndOfStream() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimPin::BeginFlush() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimPin::EndFlush() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {
    return E_NOTIMPL;
}

// --- SimEnumPins ---

SimEnumPins::SimEnumPins(std::vector<SimPin*> pins) : pins_(std::move(pins)) {
    references_.addRef();
}

HRESULT STDMETHODCALLTYPE SimEnumPins::QueryInterface(REFIID riid, void** object) {
    return answerUnknownOnly(this, riid, object);
}

ULONG STDMETHODCALLTYPE SimEnumPins::AddRef() { return references_.addRef(); }
ULONG STDMETHODCALLTYPE SimEnumPins::Release() { return references_.release(); }

HRESULT STDMETHODCALLTYPE SimEnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
    if (pins == nullptr) return E_POINTER;
    TkLockGuard guard(mutex_);
    ULONG given = 0;
    while (given < count && position_ < pins_.size()) {
        SimPin* pin = pins_[position_++];
        pin->AddRef();
        pins[given++] = pin;
    }
    for (ULONG i = given; i < count; ++i) pins[i] = nullptr;
    if (fetched != nullptr) *fetched = given;
    return given == count ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE SimEnumPins::Skip(ULONG count) {
    TkLockGuard guard(mutex_);
    const size_t left = pins_.size() - position_;
    position_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE SimEnumPins::Reset() {
    TkLockGuard guard(mutex_);
    position_ = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SimEnumPins::Clone(IEnumPins** copy) {
    if (copy != nullptr) *copy = nullptr;
    return E_NOTIMPL;
}

// --- SimFilter ---

SimFilter::SimFilter() = default;
SimFilter::~SimFilter() = default;

SimPin& SimFilter::addPin(const PinConfig& config) {
    pins_.push_back(std::make_unique<SimPin>(config, static_cast<int>(pins_.size())));
    return *pins_.back();
}

void SimFilter::setEnumPins(HRESULT result, bool handOut) {
    TkLockGuard guard(mutex_);
    enumResult_ = result;
    enumHandOut_ = handOut;
}

HRESULT STDMETHODCALLTYPE SimFilter::QueryInterface(REFIID riid, void** object) {
    return answerUnknownOnly(this, riid, object);
}

ULONG STDMETHODCALLTYPE SimFilter::AddRef() { return references_.addRef(); }
ULONG STDMETHODCALLTYPE SimFilter::Release() { return references_.release(); }

HRESULT STDMETHODCALLTYPE SimFilter::EnumPins(IEnumPins** pins) {
    enumPinsCalls_.fetch_add(1);
    if (pins == nullptr) return E_POINTER;
    TkLockGuard guard(mutex_);
    *pins = nullptr;
    if (enumHandOut_) {
        std::vector<SimPin*> order;
        for (const auto& pin : pins_) order.push_back(pin.get());
        enumerators_.push_back(std::make_unique<SimEnumPins>(std::move(order)));
        *pins = enumerators_.back().get();
    }
    return enumResult_;
}

size_t SimFilter::enumeratorsMade() const {
    TkLockGuard guard(mutex_);
    return enumerators_.size();
}

std::string SimFilter::outstandingReferences() const {
    std::string report;
    describeReferences(report, "filter", references_);
    for (const auto& pin : pins_)
        describeReferences(report, "pin " + std::to_string(pin->index()), pin->references());
    TkLockGuard guard(mutex_);
    for (size_t i = 0; i < enumerators_.size(); ++i) {
        describeReferences(report, "enumerator " + std::to_string(i),
                           enumerators_[i]->references());
    }
    return report;
}

HRESULT STDMETHODCALLTYPE SimFilter::GetClassID(CLSID*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimFilter::Stop() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimFilter::Pause() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimFilter::Run(REFERENCE_TIME) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimFilter::GetState(DWORD, FILTER_STATE*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimFilter::SetSyncSource(IReferenceClock*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimFilter::GetSyncSource(IReferenceClock** clock) {
    if (clock != nullptr) *clock = nullptr;
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE SimFilter::FindPin(LPCWSTR, IPin** pin) {
    if (pin != nullptr) *pin = nullptr;
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE SimFilter::QueryFilterInfo(FILTER_INFO*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimFilter::JoinFilterGraph(IFilterGraph*, LPCWSTR) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE SimFilter::QueryVendorInfo(LPWSTR* vendorInfo) {
    if (vendorInfo != nullptr) *vendorInfo = nullptr;
    return E_NOTIMPL;
}

}  // namespace testkit
