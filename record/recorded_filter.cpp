#include "record/recorded_filter.h"

#include "record/partner_lines.h"

// --- CRecordedPin ---

IPin* CRecordedPin::Attach(SessionRecorder& recorder, IPin* real, uint32_t number) {
    m_pRecorder = &recorder;
    m_Real.Attach(real);
    m_nNumber = number;
    return this;
}

HRESULT STDMETHODCALLTYPE CRecordedPin::QueryInterface(REFIID riid, void** object) {
    m_pRecorder->EmitPartner(
        [&](RecordLine& line) { WriteAskQueryInterface(line, m_nNumber, riid); });
    // Handed through: the property set the plug-in keeps is the real one.
    const HRESULT hr = Real()->QueryInterface(riid, object);
    m_pRecorder->EmitPartner([&](RecordLine& line) {
        WriteAnsweredQueryInterface(line, hr, object != nullptr && *object != nullptr);
    });
    return hr;
}

ULONG STDMETHODCALLTYPE CRecordedPin::AddRef() { return m_Real.AddRef(); }
ULONG STDMETHODCALLTYPE CRecordedPin::Release() { return m_Real.Release(); }

HRESULT STDMETHODCALLTYPE CRecordedPin::QueryDirection(PIN_DIRECTION* direction) {
    m_pRecorder->EmitPartner([&](RecordLine& line) { WriteAskQueryDirection(line, m_nNumber); });
    const HRESULT hr = Real()->QueryDirection(direction);
    const int32_t given = direction != nullptr ? static_cast<int32_t>(*direction) : 0;
    m_pRecorder->EmitPartner([&](RecordLine& line) {
        WriteAnsweredQueryDirection(line, hr, direction != nullptr ? &given : nullptr);
    });
    return hr;
}

// The plug-in calls none of the others: they are handed through unrecorded.
HRESULT STDMETHODCALLTYPE CRecordedPin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mediaType) {
    return Real()->Connect(receivePin, mediaType);
}
HRESULT STDMETHODCALLTYPE CRecordedPin::ReceiveConnection(IPin* connector,
                                                          const AM_MEDIA_TYPE* mediaType) {
    return Real()->ReceiveConnection(connector, mediaType);
}
HRESULT STDMETHODCALLTYPE CRecordedPin::Disconnect() { return Real()->Disconnect(); }
HRESULT STDMETHODCALLTYPE CRecordedPin::ConnectedTo(IPin** pin) { return Real()->ConnectedTo(pin); }
HRESULT STDMETHODCALLTYPE CRecordedPin::ConnectionMediaType(AM_MEDIA_TYPE* mediaType) {
    return Real()->ConnectionMediaType(mediaType);
}
HRESULT STDMETHODCALLTYPE CRecordedPin::QueryPinInfo(PIN_INFO* info) {
    return Real()->QueryPinInfo(info);
}
HRESULT STDMETHODCALLTYPE CRecordedPin::QueryId(LPWSTR* id) { return Real()->QueryId(id); }
HRESULT STDMETHODCALLTYPE CRecordedPin::QueryAccept(const AM_MEDIA_TYPE* mediaType) {
    return Real()->QueryAccept(mediaType);
}
HRESULT STDMETHODCALLTYPE CRecordedPin::EnumMediaTypes(IEnumMediaTypes** types) {
    return Real()->EnumMediaTypes(types);
}
HRESULT STDMETHODCALLTYPE CRecordedPin::QueryInternalConnections(IPin** pins, ULONG* count) {
    return Real()->QueryInternalConnections(pins, count);
}
HRESULT STDMETHODCALLTYPE CRecordedPin::EndOfStream() { return Real()->EndOfStream(); }
HRESULT STDMETHODCALLTYPE CRecordedPin::BeginFlush() { return Real()->BeginFlush(); }
HRESULT STDMETHODCALLTYPE CRecordedPin::EndFlush() { return Real()->EndFlush(); }
HRESULT STDMETHODCALLTYPE CRecordedPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop,
                                                   double rate) {
    return Real()->NewSegment(start, stop, rate);
}

// --- CRecordedEnumPins ---

IEnumPins* CRecordedEnumPins::Attach(IEnumPins* real) {
    m_Real.Attach(real);
    m_nPosition = 0;
    return this;
}

HRESULT STDMETHODCALLTYPE CRecordedEnumPins::QueryInterface(REFIID riid, void** object) {
    return Real()->QueryInterface(riid, object);
}

ULONG STDMETHODCALLTYPE CRecordedEnumPins::AddRef() { return m_Real.AddRef(); }
ULONG STDMETHODCALLTYPE CRecordedEnumPins::Release() { return m_Real.Release(); }

HRESULT STDMETHODCALLTYPE CRecordedEnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
    SessionRecorder& recorder = m_Filter.Recorder();
    recorder.EmitPartner([&](RecordLine& line) { WriteAskNext(line, count); });
    const HRESULT hr = Real()->Next(count, pins, fetched);
    // The plug-in takes every pin it finds in its array, whatever the result.
    uint32_t handed = 0;
    for (ULONG i = 0; pins != nullptr && i < count && pins[i] != nullptr; ++i, ++handed) {
        pins[i] = m_Filter.WrapPin(pins[i], ++m_nPosition);
    }
    recorder.EmitPartner([&](RecordLine& line) { WriteAnsweredNext(line, hr, handed); });
    return hr;
}

HRESULT STDMETHODCALLTYPE CRecordedEnumPins::Skip(ULONG count) { return Real()->Skip(count); }

HRESULT STDMETHODCALLTYPE CRecordedEnumPins::Reset() {
    SessionRecorder& recorder = m_Filter.Recorder();
    recorder.EmitPartner([](RecordLine& line) { WriteAskReset(line); });
    const HRESULT hr = Real()->Reset();
    m_nPosition = 0;
    recorder.EmitPartner([&](RecordLine& line) { WriteAnsweredReset(line, hr); });
    return hr;
}

HRESULT STDMETHODCALLTYPE CRecordedEnumPins::Clone(IEnumPins** copy) { return Real()->Clone(copy); }

// --- CRecordedFilter ---

IBaseFilter* CRecordedFilter::Wrap(IBaseFilter* real) {
    m_pReal = real;
    return real != nullptr ? this : nullptr;
}

IPin* CRecordedFilter::WrapPin(IPin* real, uint32_t number) {
    for (CRecordedPin& pin : m_Pins) {
        if (!pin.InUse()) return pin.Attach(m_Recorder, real, number);
    }
    m_Recorder.CountLost();
    return real;
}

HRESULT STDMETHODCALLTYPE CRecordedFilter::QueryInterface(REFIID riid, void** object) {
    return m_pReal->QueryInterface(riid, object);
}
ULONG STDMETHODCALLTYPE CRecordedFilter::AddRef() { return m_pReal->AddRef(); }
ULONG STDMETHODCALLTYPE CRecordedFilter::Release() { return m_pReal->Release(); }

HRESULT STDMETHODCALLTYPE CRecordedFilter::EnumPins(IEnumPins** pins) {
    m_Recorder.EmitPartner([](RecordLine& line) { WriteAskEnumPins(line); });
    const HRESULT hr = m_pReal->EnumPins(pins);
    // What a failed call left there is no reference: handed on as it is.
    const bool given = SUCCEEDED(hr) && pins != nullptr && *pins != nullptr;
    if (given && m_Enumerator.InUse()) {
        m_Recorder.CountLost();
    } else if (given) {
        *pins = m_Enumerator.Attach(*pins);
    }
    m_Recorder.EmitPartner([&](RecordLine& line) { WriteAnsweredEnumPins(line, hr, given); });
    return hr;
}

HRESULT STDMETHODCALLTYPE CRecordedFilter::GetClassID(CLSID* classId) {
    return m_pReal->GetClassID(classId);
}
HRESULT STDMETHODCALLTYPE CRecordedFilter::Stop() { return m_pReal->Stop(); }
HRESULT STDMETHODCALLTYPE CRecordedFilter::Pause() { return m_pReal->Pause(); }
HRESULT STDMETHODCALLTYPE CRecordedFilter::Run(REFERENCE_TIME start) { return m_pReal->Run(start); }
HRESULT STDMETHODCALLTYPE CRecordedFilter::GetState(DWORD milliseconds, FILTER_STATE* state) {
    return m_pReal->GetState(milliseconds, state);
}
HRESULT STDMETHODCALLTYPE CRecordedFilter::SetSyncSource(IReferenceClock* clock) {
    return m_pReal->SetSyncSource(clock);
}
HRESULT STDMETHODCALLTYPE CRecordedFilter::GetSyncSource(IReferenceClock** clock) {
    return m_pReal->GetSyncSource(clock);
}
HRESULT STDMETHODCALLTYPE CRecordedFilter::FindPin(LPCWSTR id, IPin** pin) {
    return m_pReal->FindPin(id, pin);
}
HRESULT STDMETHODCALLTYPE CRecordedFilter::QueryFilterInfo(FILTER_INFO* info) {
    return m_pReal->QueryFilterInfo(info);
}
HRESULT STDMETHODCALLTYPE CRecordedFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    return m_pReal->JoinFilterGraph(graph, name);
}
HRESULT STDMETHODCALLTYPE CRecordedFilter::QueryVendorInfo(LPWSTR* vendorInfo) {
    return m_pReal->QueryVendorInfo(vendorInfo);
}
