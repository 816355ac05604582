// The COM and DirectShow interfaces the plug-in and its test kit touch, in
// Windows' method order, so that one test kit compiles for both builds.
// Methods nobody calls keep their slot and signature; the structures they
// mention are declared only as far as a signature needs them.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/linux/win32_subset.h"

// The four fields leave no padding: 4 + 2 + 2 + 8 bytes make 16. The first three are integers in
// the machine's byte order, so in memory their bytes run opposite to the usual written form on a
// little-endian machine, while Data4 keeps its order.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID memory layout");
// IID and CLSID are the same type as GUID, not new ones, so the comparisons below serve them all
// and no overload can tell them apart.
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;

// Comparing raw memory is exact only because the structure has no padding, whose bytes could
// differ between equal values.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// Signed 64-bit time in units of 100 nanoseconds, so one second is 10,000,000.
typedef LONGLONG REFERENCE_TIME;
typedef enum _PinDirection { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 } PIN_DIRECTION;
typedef enum _FilterState { State_Stopped = 0, State_Paused = 1, State_Running = 2 } FILTER_STATE;

// The interfaces refer to each other in their signatures, so the names come first.
// IEnumMediaTypes, IReferenceClock, IFilterGraph and the three structures are not defined further
// down: pointers to them can be passed on, but code with only this header can neither create nor
// look into them.
struct IUnknown;
struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IReferenceClock;
struct IFilterGraph;
struct IBaseFilter;
struct AM_MEDIA_TYPE;
struct PIN_INFO;
struct FILTER_INFO;

// Root of the interfaces below; its three methods take slots 0 to 2 of each table, so a derived
// interface's own methods start at 3 or later. A successful QueryInterface hands out a reference
// that the caller must give back with Release.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    // Protected, so nobody can delete an object through an interface pointer; its life ends
    // through Release. It must not become virtual, as that would add entries to the table and
    // shift the slots of the derived interfaces.
    ~IUnknown() = default;
};

struct IPersist : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* classId) = 0;

protected:
    ~IPersist() = default;
};

// GetClassID holds slot 3, so these six methods take slots 4 to 9, and those of IBaseFilter follow
// at 10 to 14. Inserting a method here would misdirect calls in both.
struct IMediaFilter : IPersist {
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    virtual HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD milliseconds, FILTER_STATE* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) = 0;

protected:
    ~IMediaFilter() = default;
};

struct IBaseFilter : IMediaFilter {
    virtual HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* vendorInfo) = 0;

protected:
    ~IBaseFilter() = default;
};

struct IEnumPins : IUnknown {
    // Returns S_FALSE when fewer pins than asked for are left. That is a success code, so a loop
    // has to test for S_OK, not for mere success, to end. Each pin returned carries a reference
    // the caller releases.
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumPins** copy) = 0;

protected:
    ~IEnumPins() = default;
};

struct IPin : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* mediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector,
                                                        const AM_MEDIA_TYPE* mediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;
    // The peer comes back with a reference of its own, to be released by the caller; an
    // unconnected pin gives a failure code instead.
    virtual HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* mediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) = 0;
    // Tells input from output without PIN_INFO, which is incomplete here and so rules out a caller
    // providing one for QueryPinInfo.
    virtual HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndOfStream() = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE EndFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop,
                                                 double rate) = 0;

protected:
    ~IPin() = default;
};

// Derives straight from IUnknown, so Set, Get and QuerySupported are slots 3 to 5. A property is
// named by the pair of set GUID and number within that set; the same number in another set is a
// different property.
struct IKsPropertySet : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Set(REFGUID propertySet, DWORD propertyId,
                                          LPVOID instanceData, DWORD instanceLength,
                                          LPVOID propertyData, DWORD dataLength) = 0;
    // The instance buffer is separate from the data buffer, and each has its own length in bytes.
    // dataLength is the room offered, bytesReturned the amount filled in, which may be less.
    virtual HRESULT STDMETHODCALLTYPE Get(REFGUID propertySet, DWORD propertyId,
                                          LPVOID instanceData, DWORD instanceLength,
                                          LPVOID propertyData, DWORD dataLength,
                                          DWORD* bytesReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID propertySet, DWORD propertyId,
                                                     DWORD* typeSupport) = 0;

protected:
    ~IKsPropertySet() = default;
};
