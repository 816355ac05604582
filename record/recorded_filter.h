// The tuner filter as the recording build hands it to creation: a proxy of
// the host's filter, of the pin enumerator it makes and of each pin that
// enumerator hands out, recording each call the plug-in makes to find its
// device channel (EnumPins, Reset, Next, QueryDirection, QueryInterface)
// with what it was answered. Every AddRef and Release goes straight to the
// real object and the proxies hold no reference of their own, so the
// plug-in's releases reach the real objects, one for one. The proxies live
// in the instance: creation allocates nothing for them.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "record/session_recorder.h"

class CRecordedFilter;

// The references the plug-in holds to a real object through its proxy,
// each AddRef and Release passed on. Creation runs on one host thread:
// nothing here is shared.
template <class Interface>
class ForwardedReferences {
public:
    Interface* Attach(Interface* real) {
        m_pReal = real;
        m_nCount = 1;
        return real;
    }
    bool InUse() const { return m_nCount != 0; }
    Interface* Real() const { return m_pReal; }
    ULONG AddRef() {
        ++m_nCount;
        return m_pReal->AddRef();
    }
    // A release more than was handed out reaches nothing that may be gone.
    ULONG Release() {
        if (m_nCount == 0) return 0;
        Interface* const real = m_pReal;
        if (--m_nCount == 0) m_pReal = nullptr;
        return real->Release();
    }

private:
    Interface* m_pReal = nullptr;
    ULONG m_nCount = 0;
};

class CRecordedPin final : public IPin {
public:
    // The plug-in holds references to it through the proxy.
    bool InUse() const { return m_Real.InUse(); }
    // Hands out `real` (one reference) as the enumeration's pin `number`.
    IPin* Attach(SessionRecorder& recorder, IPin* real, uint32_t number);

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

private:
    IPin* Real() const { return m_Real.Real(); }

    SessionRecorder* m_pRecorder = nullptr;
    ForwardedReferences<IPin> m_Real;
    uint32_t m_nNumber = 0;
};

class CRecordedEnumPins final : public IEnumPins {
public:
    explicit CRecordedEnumPins(CRecordedFilter& filter) : m_Filter(filter) {}
    bool InUse() const { return m_Real.InUse(); }
    IEnumPins* Attach(IEnumPins* real);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Clone(IEnumPins** copy) override;

private:
    IEnumPins* Real() const { return m_Real.Real(); }

    CRecordedFilter& m_Filter;
    ForwardedReferences<IEnumPins> m_Real;
    uint32_t m_nPosition = 0;  // pins handed out since the last Reset
};

class CRecordedFilter final : public IBaseFilter {
public:
    explicit CRecordedFilter(SessionRecorder& recorder)
        : m_Recorder(recorder), m_Enumerator(*this) {}
    CRecordedFilter(const CRecordedFilter&) = delete;
    CRecordedFilter& operator=(const CRecordedFilter&) = delete;

    // The proxy of the host's filter for creation; null for null.
    IBaseFilter* Wrap(IBaseFilter* real);
    SessionRecorder& Recorder() { return m_Recorder; }
    // The proxy of a pin handed out, or the pin itself (its calls not
    // recorded, said as lost) when every proxy is in use.
    IPin* WrapPin(IPin* real, uint32_t number);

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

private:
    // The plug-in holds at most two pins at once: the one kept and the one
    // it asks about.
    static constexpr int kPins = 4;

    SessionRecorder& m_Recorder;
    IBaseFilter* m_pReal = nullptr;
    CRecordedEnumPins m_Enumerator;
    CRecordedPin m_Pins[kPins];
};
