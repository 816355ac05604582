// The tuner filter as a host built with Microsoft's compiler would hand it
// over: a filter with a decoy input pin, the card's input pin (enumerated
// last among the inputs) and an output pin, and an enumerator per EnumPins.
// Each pin is one object with two interfaces (IPin first, IKsPropertySet
// second), so the property set the plug-in uses is reached through this
// ABI's this-adjusting thunks. Every object counts its references.
#pragma once

#include "tests/msvc_host/msvc_card.h"
#include "tests/msvc_host/msvc_com.h"

namespace msvc_host {

// Any call into a method the plug-in has no business calling: a sign of
// tables that do not agree.
HRESULT Unexpected(const char* method);

class CPin final : public IPin, public IKsPropertySet {
public:
    constexpr CPin(PinDirection direction, CTunerCard* card)
        : m_Direction(direction), m_pCard(card) {}

    uint32_t References() const { return __atomic_load_n(&m_nRefs, __ATOMIC_ACQUIRE); }

    // IUnknown, for both interfaces
    HRESULT ZUVI_COM QueryInterface(const Guid& iid, void** object) override;
    uint32_t ZUVI_COM AddRef() override;
    uint32_t ZUVI_COM Release() override;

    // IPin
    HRESULT ZUVI_COM QueryDirection(PinDirection* direction) override;
    HRESULT ZUVI_COM Connect(IPin*, const void*) override { return Unexpected("IPin::Connect"); }
    HRESULT ZUVI_COM ReceiveConnection(IPin*, const void*) override {
        return Unexpected("IPin::ReceiveConnection");
    }
    HRESULT ZUVI_COM Disconnect() override { return Unexpected("IPin::Disconnect"); }
    HRESULT ZUVI_COM ConnectedTo(IPin**) override { return Unexpected("IPin::ConnectedTo"); }
    HRESULT ZUVI_COM ConnectionMediaType(void*) override {
        return Unexpected("IPin::ConnectionMediaType");
    }
    HRESULT ZUVI_COM QueryPinInfo(void*) override { return Unexpected("IPin::QueryPinInfo"); }
    HRESULT ZUVI_COM QueryId(wchar_t**) override { return Unexpected("IPin::QueryId"); }
    HRESULT ZUVI_COM QueryAccept(const void*) override { return Unexpected("IPin::QueryAccept"); }
    HRESULT ZUVI_COM EnumMediaTypes(void**) override { return Unexpected("IPin::EnumMediaTypes"); }
    HRESULT ZUVI_COM QueryInternalConnections(IPin**, uint32_t*) override {
        return Unexpected("IPin::QueryInternalConnections");
    }
    HRESULT ZUVI_COM EndOfStream() override { return Unexpected("IPin::EndOfStream"); }
    HRESULT ZUVI_COM BeginFlush() override { return Unexpected("IPin::BeginFlush"); }
    HRESULT ZUVI_COM EndFlush() override { return Unexpected("IPin::EndFlush"); }
    HRESULT ZUVI_COM NewSegment(int64_t, int64_t, double) override {
        return Unexpected("IPin::NewSegment");
    }

    // IKsPropertySet
    HRESULT ZUVI_COM Set(const Guid& set, uint32_t id, void* instance, uint32_t instanceLength,
                         void* data, uint32_t dataLength) override;
    HRESULT ZUVI_COM Get(const Guid&, uint32_t, void*, uint32_t, void*, uint32_t,
                         uint32_t*) override {
        return Unexpected("IKsPropertySet::Get");
    }
    HRESULT ZUVI_COM QuerySupported(const Guid&, uint32_t, uint32_t*) override {
        return Unexpected("IKsPropertySet::QuerySupported");
    }

private:
    PinDirection m_Direction;
    CTunerCard* m_pCard;   // null: a pin whose commands reach no card
    uint32_t m_nRefs = 1;  // the filter's
};

constexpr int kFilterPins = 3;

class CEnumPins final : public IEnumPins {
public:
    // A free enumerator of the pool, with one reference, or null.
    static CEnumPins* Take(CPin* const* pins);
    static int Live();

    HRESULT ZUVI_COM QueryInterface(const Guid&, void**) override {
        return Unexpected("IEnumPins::QueryInterface");
    }
    uint32_t ZUVI_COM AddRef() override;
    uint32_t ZUVI_COM Release() override;
    HRESULT ZUVI_COM Next(uint32_t count, IPin** pins, uint32_t* fetched) override;
    HRESULT ZUVI_COM Skip(uint32_t) override { return Unexpected("IEnumPins::Skip"); }
    HRESULT ZUVI_COM Reset() override;
    HRESULT ZUVI_COM Clone(IEnumPins**) override { return Unexpected("IEnumPins::Clone"); }

private:
    CPin* const* m_pPins = nullptr;
    int m_nNext = 0;
    uint32_t m_nRefs = 0;  // 0: free
};

class CTunerFilter final : public IBaseFilter {
public:
    explicit constexpr CTunerFilter(CTunerCard& card)
        : m_Decoy(kPinInput, nullptr),
          m_Input(kPinInput, &card),
          m_Output(kPinOutput, nullptr),
          m_pPins{&m_Decoy, &m_Input, &m_Output} {}

    uint32_t References() const { return __atomic_load_n(&m_nRefs, __ATOMIC_ACQUIRE); }
    const CPin& Pin(int index) const { return *m_pPins[index]; }

    HRESULT ZUVI_COM QueryInterface(const Guid&, void**) override {
        return Unexpected("IBaseFilter::QueryInterface");
    }
    uint32_t ZUVI_COM AddRef() override;
    uint32_t ZUVI_COM Release() override;
    HRESULT ZUVI_COM GetClassID(Guid*) override { return Unexpected("IBaseFilter::GetClassID"); }
    HRESULT ZUVI_COM Stop() override { return Unexpected("IBaseFilter::Stop"); }
    HRESULT ZUVI_COM Pause() override { return Unexpected("IBaseFilter::Pause"); }
    HRESULT ZUVI_COM Run(int64_t) override { return Unexpected("IBaseFilter::Run"); }
    HRESULT ZUVI_COM GetState(uint32_t, int32_t*) override {
        return Unexpected("IBaseFilter::GetState");
    }
    HRESULT ZUVI_COM SetSyncSource(void*) override {
        return Unexpected("IBaseFilter::SetSyncSource");
    }
    HRESULT ZUVI_COM GetSyncSource(void**) override {
        return Unexpected("IBaseFilter::GetSyncSource");
    }
    HRESULT ZUVI_COM EnumPins(IEnumPins** pins) override;
    HRESULT ZUVI_COM FindPin(const wchar_t*, IPin**) override {
        return Unexpected("IBaseFilter::FindPin");
    }
    HRESULT ZUVI_COM QueryFilterInfo(void*) override {
        return Unexpected("IBaseFilter::QueryFilterInfo");
    }
    HRESULT ZUVI_COM JoinFilterGraph(void*, const wchar_t*) override {
        return Unexpected("IBaseFilter::JoinFilterGraph");
    }
    HRESULT ZUVI_COM QueryVendorInfo(wchar_t**) override {
        return Unexpected("IBaseFilter::QueryVendorInfo");
    }

private:
    CPin m_Decoy;   // an input pin before the card's
    CPin m_Input;   // the card's: the last input pin
    CPin m_Output;  // enumerated after it, and no input
    CPin* m_pPins[kFilterPins];
    uint32_t m_nRefs = 1;  // the host's
};

}  // namespace msvc_host
