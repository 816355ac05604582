// The tuner's DirectShow filter as the plug-in sees it during creation: a
// filter, its pins and a pin enumerator. Each object counts its references
// and keeps its memory after the last Release, so a test can check that
// every reference the plug-in obtained went back exactly once. Methods the
// plug-in has no business calling return E_NOTIMPL.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/ref_counter.h"
#include "sim/tk_lock.h"

namespace testkit {

class SimCard;

struct PinConfig {
    PIN_DIRECTION direction = PINDIR_INPUT;
    // A negative value makes QueryDirection fail with it.
    HRESULT queryDirectionResult = S_OK;
    // Handed out for IKsPropertySet; null: the pin has none.
    SimCard* propertySet = nullptr;
};

inline PinConfig inputPin(SimCard* card = nullptr) { return {PINDIR_INPUT, S_OK, card}; }
inline PinConfig outputPin() { return {PINDIR_OUTPUT, S_OK, nullptr}; }

class SimPin final : public IPin {
public:
    SimPin(const PinConfig& config, int index);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* mediaType) override;
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector,
                                                const AM_MEDIA_TYPE* mediaType) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* mediaType) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) override;
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override;
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mediaType) override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop,
                                         double rate) override;

    int index() const { return index_; }
    long refCount() const { return references_.count(); }
    const RefCounter& references() const { return references_; }
    long queryDirectionCalls() const { return queryDirectionCalls_.load(); }
    long queryInterfaceCalls() const { return queryInterfaceCalls_.load(); }

private:
    const PinConfig config_;
    const int index_;
    RefCounter references_;
    std::atomic<long> queryDirectionCalls_{0};
    std::atomic<long> queryInterfaceCalls_{0};
};

class SimEnumPins final : public IEnumPins {
public:
    // Made with the one reference it is handed out with.
    explicit SimEnumPins(std::vector<SimPin*> pins);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Clone(IEnumPins** copy) override;

    long refCount() const { return references_.count(); }
    const RefCounter& references() const { return references_; }

private:
    const std::vector<SimPin*> pins_;
    TkMutex mutex_;
    size_t position_ = 0;
    RefCounter references_;
};

class SimFilter final : public IBaseFilter {
public:
    SimFilter();
    ~SimFilter();
    SimFilter(const SimFilter&) = delete;
    SimFilter& operator=(const SimFilter&) = delete;

    // Pins are enumerated in the order they were added; add them before the
    // filter is handed out.
    SimPin& addPin(const PinConfig& config);
    // EnumPins returns result; with handOut false it gives no enumerator.
    void setEnumPins(HRESULT result, bool handOut);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* classId) override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD milliseconds, FILTER_STATE* state) override;
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override;
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override;

    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* vendorInfo) override;

    long refCount() const { return references_.count(); }
    const std::vector<std::unique_ptr<SimPin>>& pins() const { return pins_; }
    SimPin& pin(size_t index) { return *pins_.at(index); }
    size_t enumeratorsMade() const;
    long enumPinsCalls() const { return enumPinsCalls_.load(); }

    // Empty when the filter, every pin and every enumerator it made hold no
    // reference and none was released too often; otherwise one line each.
    // The property sets are the cards' business (SimCard::refCount).
    std::string outstandingReferences() const;

private:
    RefCounter references_;
    std::vector<std::unique_ptr<SimPin>> pins_;
    mutable TkMutex mutex_;
    std::vector<std::unique_ptr<SimEnumPins>> enumerators_;
    HRESULT enumResult_ = S_OK;
    bool enumHandOut_ = true;
    std::atomic<long> enumPinsCalls_{0};
};

}  // namespace testkit
