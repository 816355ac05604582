// The COM and host interfaces as a host built with Microsoft's compiler
// declares them: no SDK header exists here, so they are written out from the
// method order the plug-in relies on. Compiled for the MSVC target, these
// classes get that ABI's virtual tables, this-adjusting thunks and calling
// convention.
#pragma once

#include <stdint.h>

#include "include/bda_ext_records.h"

// Matters on 32-bit x86, where the callee then removes the arguments from the stack; x64 has a
// single default convention and the compiler ignores the keyword. The plug-in's and host's own
// tables do without it.
#define ZUVI_COM __stdcall

typedef int32_t HRESULT;  // long: 32 bits in this ABI
static_assert(sizeof(long) == 4, "the LLP64 data model of Windows");
static_assert(sizeof(wchar_t) == 2, "the Windows wchar_t");

// Failure codes have the top bit set and are therefore negative as an HRESULT. kFalse is a success
// code as well, so a test for failure looks at the sign and not at inequality with kOk.
constexpr HRESULT kOk = 0;
constexpr HRESULT kFalse = 1;
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);

// Data1 to Data3 are stored low byte first, Data4 in written order:
// {255E0082-2017-4B03-90F8-856A62CB3D67} begins 82 00 5E 25 17 20 03 4B 90 F8. There is no
// padding, so two values can be compared as 16 raw bytes.
struct Guid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16, "GUID is 16 bytes");

enum PinDirection { kPinInput = 0, kPinOutput = 1 };
static_assert(sizeof(PinDirection) == 4, "PIN_DIRECTION is an int");

// Declaration order is slot order: these three take slots 0 to 2 in each interface derived from
// this one. Adding, removing or reordering a method shifts the slots after it, and calls would
// then reach the wrong function. A virtual destructor would take up a slot too.
struct IUnknown {
    virtual HRESULT ZUVI_COM QueryInterface(const Guid& iid, void** object) = 0;
    virtual uint32_t ZUVI_COM AddRef() = 0;
    virtual uint32_t ZUVI_COM Release() = 0;
};

// Own methods start at slot 3, which puts QueryDirection at slot 9. Media types and pin info pass
// as void pointers, which leaves slots and argument sizes unchanged.
struct IPin : IUnknown {
    virtual HRESULT ZUVI_COM Connect(IPin* receiver, const void* mediaType) = 0;
    virtual HRESULT ZUVI_COM ReceiveConnection(IPin* connector, const void* mediaType) = 0;
    virtual HRESULT ZUVI_COM Disconnect() = 0;
    virtual HRESULT ZUVI_COM ConnectedTo(IPin** pin) = 0;
    virtual HRESULT ZUVI_COM ConnectionMediaType(void* mediaType) = 0;
    virtual HRESULT ZUVI_COM QueryPinInfo(void* info) = 0;
    virtual HRESULT ZUVI_COM QueryDirection(PinDirection* direction) = 0;
    virtual HRESULT ZUVI_COM QueryId(wchar_t** id) = 0;
    virtual HRESULT ZUVI_COM QueryAccept(const void* mediaType) = 0;
    virtual HRESULT ZUVI_COM EnumMediaTypes(void** types) = 0;
    virtual HRESULT ZUVI_COM QueryInternalConnections(IPin** pins, uint32_t* count) = 0;
    virtual HRESULT ZUVI_COM EndOfStream() = 0;
    virtual HRESULT ZUVI_COM BeginFlush() = 0;
    virtual HRESULT ZUVI_COM EndFlush() = 0;
    virtual HRESULT ZUVI_COM NewSegment(int64_t start, int64_t stop, double rate) = 0;
};

struct IEnumPins : IUnknown {
    virtual HRESULT ZUVI_COM Next(uint32_t count, IPin** pins, uint32_t* fetched) = 0;
    virtual HRESULT ZUVI_COM Skip(uint32_t count) = 0;
    virtual HRESULT ZUVI_COM Reset() = 0;
    virtual HRESULT ZUVI_COM Clone(IEnumPins** copy) = 0;
};

struct IPersist : IUnknown {
    virtual HRESULT ZUVI_COM GetClassID(Guid* id) = 0;
};

struct IMediaFilter : IPersist {
    virtual HRESULT ZUVI_COM Stop() = 0;
    virtual HRESULT ZUVI_COM Pause() = 0;
    virtual HRESULT ZUVI_COM Run(int64_t start) = 0;
    virtual HRESULT ZUVI_COM GetState(uint32_t timeout, int32_t* state) = 0;
    virtual HRESULT ZUVI_COM SetSyncSource(void* clock) = 0;
    virtual HRESULT ZUVI_COM GetSyncSource(void** clock) = 0;
};

// IPersist adds one slot and IMediaFilter six, so EnumPins is slot 10 (3 + 1 + 6).
struct IBaseFilter : IMediaFilter {
    virtual HRESULT ZUVI_COM EnumPins(IEnumPins** pins) = 0;
    virtual HRESULT ZUVI_COM FindPin(const wchar_t* id, IPin** pin) = 0;
    virtual HRESULT ZUVI_COM QueryFilterInfo(void* info) = 0;
    virtual HRESULT ZUVI_COM JoinFilterGraph(void* graph, const wchar_t* name) = 0;
    virtual HRESULT ZUVI_COM QueryVendorInfo(wchar_t** info) = 0;
};

struct IKsPropertySet : IUnknown {
    // Has the parameter list of CTunerCard::Serve, which expects the 24-byte header in instance
    // and the 64-byte command block in data.
    virtual HRESULT ZUVI_COM Set(const Guid& set, uint32_t id, void* instance,
                                 uint32_t instanceLength, void* data, uint32_t dataLength) = 0;
    virtual HRESULT ZUVI_COM Get(const Guid& set, uint32_t id, void* instance,
                                 uint32_t instanceLength, void* data, uint32_t dataLength,
                                 uint32_t* returned) = 0;
    virtual HRESULT ZUVI_COM QuerySupported(const Guid& set, uint32_t id, uint32_t* support) = 0;
};

// The plug-in's table: no destructor, booleans are bytes.
struct IBdaExtInterface {
    // Slot 0, as there is no base interface; the table therefore has no AddRef or Release.
    virtual uint8_t GetInfo(BdaExtInfo* info) = 0;
    // Holds its place so that ResetService stays at slot 2. The numbers in the Reserved names are
    // their slots.
    virtual void Reserved1() = 0;
    virtual void ResetService() = 0;
    virtual void SetService(const ServiceRecord* record, int32_t apply) = 0;
    virtual uint8_t InvokeHostObject(void* object, uintptr_t first, uintptr_t second) = 0;
    virtual uint8_t SendSatCommand(const SatCommand* command) = 0;
    virtual uint8_t SetLnbPower(uint8_t on) = 0;
    virtual uint8_t EnableCi(uint8_t enable) = 0;
    virtual uint8_t IsCiEnabled() = 0;
    virtual uint8_t OpenMmi(int32_t slot) = 0;
    virtual uint8_t CloseMmi(int32_t slot) = 0;
    virtual uint8_t AnswerMmi(int32_t slot, int32_t choice, const wchar_t* text) = 0;
    virtual void OnSection(const uint8_t* data, int32_t length) = 0;
    virtual uint8_t Reserved13() = 0;
    virtual uint8_t Reserved14() = 0;
    virtual uint8_t Reserved15() = 0;
    virtual uint8_t Reserved16() = 0;

protected:
    // Takes no slot because it isn't virtual, and being protected it keeps callers from deleting
    // through this type. BdaExtDestroyInstanceFn takes the instance instead.
    ~IBdaExtInterface() = default;
};

// The host's table, held by the plug-in as a plain pointer.
struct IBdaExtHost {
    // Keeps StartSectionFilter at slot 1.
    virtual void Reserved0() = 0;
    virtual int32_t StartSectionFilter(uint32_t pid, uint32_t programNumber) = 0;
    virtual int32_t StopSectionFilter(int32_t requestId) = 0;
    virtual int32_t OnMmiMenu(const MmiMenuMsg* menu) = 0;
    virtual int32_t OnMmiEnquiry(const MmiEnquiryMsg* enquiry) = 0;
    virtual int32_t OnCiStatus(const CiStatusMsg* status) = 0;

protected:
    // Stops the plug-in from deleting the host through its pointer. With no reference count in the
    // table, the host object has to outlive the plug-in's use of it.
    ~IBdaExtHost() = default;
};

typedef uint8_t (*BdaExtGetOfflineInfoFn)(uintptr_t unused, BdaExtInfo* info);
// The unused argument still has to be passed, since it keeps filter in third position.
typedef IBdaExtInterface* (*BdaExtCreateInstance2Fn)(IBdaExtHost* host, uintptr_t unused,
                                                     IBaseFilter* filter);
typedef void (*BdaExtDestroyInstanceFn)(IBdaExtInterface* instance);
