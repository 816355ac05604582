// The tuner filter of a replay of a recording that holds creation's calls
// to the filter (format 3): the filter, its pin enumerators and its pins
// answer each call as the recording says, and the script compares the
// call itself (which method, which pin, what was asked) with the recorded
// one. The pin that answers the property set hands out the replay card's.
// Each object counts its references, so the replay's end check sees every
// reference the plug-in obtained go back exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/ref_counter.h"
#include "sim/replay_card.h"
#include "sim/sim_card.h"
#include "sim/tk_lock.h"

namespace testkit {

class ReplayFilter;

class ReplayPin final : public IPin {
public:
    ReplayPin(ReplayFilter& filter, uint32_t number) : filter_(filter), number_(number) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return references_.addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return references_.release(); }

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

    uint32_t number() const { return number_; }
    const RefCounter& references() const { return references_; }

private:
    HRESULT unrecorded(const char* method);

    ReplayFilter& filter_;
    const uint32_t number_;
    RefCounter references_;
};

class ReplayEnumPins final : public IEnumPins {
public:
    // Made with the one reference it is handed out with.
    explicit ReplayEnumPins(ReplayFilter& filter) : filter_(filter) { references_.addRef(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return references_.addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return references_.release(); }

    HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Clone(IEnumPins** copy) override;

    const RefCounter& references() const { return references_; }

private:
    ReplayFilter& filter_;
    uint32_t position_ = 0;  // pins handed out since the last Reset
    RefCounter references_;
};

class ReplayFilter final : public IBaseFilter {
public:
    ReplayFilter(ReplayScript& script, SimCard& channel) : script_(script), channel_(channel) {}
    ReplayFilter(const ReplayFilter&) = delete;
    ReplayFilter& operator=(const ReplayFilter&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return references_.addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return references_.release(); }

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

    ReplayScript& script() { return script_; }
    SimCard& channel() { return channel_; }
    // The enumeration's pin `number` (from 1), made when first handed out.
    ReplayPin& pin(uint32_t number);

    // Empty when the filter, every pin and every enumerator it made hold no
    // reference and none was released too often; otherwise one line each.
    std::string outstandingReferences() const;

private:
    HRESULT unrecorded(const char* method);

    ReplayScript& script_;
    SimCard& channel_;
    RefCounter references_;
    mutable TkMutex mutex_;
    std::vector<std::unique_ptr<ReplayPin>> pins_;
    std::vector<std::unique_ptr<ReplayEnumPins>> enumerators_;
};

}  // namespace testkit
