// The two tables of operations between host and plug-in, and the plug-in's
// exported functions. Entry order is the contract: never reorder.
#pragma once

#include <cstdint>

#include "include/bda_ext_records.h"

// Implemented by the plug-in. No destructor: the host destroys an instance
// through BdaExt_DestroyInstance.
struct IBdaExtInterface {
    virtual uint8_t GetInfo(BdaExtInfo* info) = 0;                            // 0
    virtual void Reserved1() = 0;                                             // 1
    virtual void ResetService() = 0;                                          // 2
    virtual void SetService(const ServiceRecord* record, int32_t apply) = 0;  // 3
    virtual uint8_t InvokeHostObject(void* object, uintptr_t first,
                                     uintptr_t second) = 0;                          // 4
    virtual uint8_t SendSatCommand(const SatCommand* command) = 0;                   // 5
    virtual uint8_t SetLnbPower(uint8_t on) = 0;                                     // 6
    virtual uint8_t EnableCi(uint8_t enable) = 0;                                    // 7
    virtual uint8_t IsCiEnabled() = 0;                                               // 8
    virtual uint8_t OpenMmi(int32_t slot) = 0;                                       // 9
    virtual uint8_t CloseMmi(int32_t slot) = 0;                                      // 10
    virtual uint8_t AnswerMmi(int32_t slot, int32_t choice, const WCHAR* text) = 0;  // 11
    virtual void OnSection(const uint8_t* data, int32_t length) = 0;                 // 12
    virtual uint8_t Reserved13() = 0;                                                // 13
    virtual uint8_t Reserved14() = 0;                                                // 14
    virtual uint8_t Reserved15() = 0;                                                // 15
    virtual uint8_t Reserved16() = 0;                                                // 16

protected:
    ~IBdaExtInterface() = default;
};

// Implemented by the host; held as a plain pointer, never reference-counted.
// The plug-in does not read the results of entries 2 to 5.
struct IBdaExtHost {
    virtual void Reserved0() = 0;                                                  // 0
    virtual int32_t StartSectionFilter(uint32_t pid, uint32_t programNumber) = 0;  // 1
    virtual int32_t StopSectionFilter(int32_t requestId) = 0;                      // 2
    virtual int32_t OnMmiMenu(const MmiMenuMsg* menu) = 0;                         // 3
    virtual int32_t OnMmiEnquiry(const MmiEnquiryMsg* enquiry) = 0;                // 4
    virtual int32_t OnCiStatus(const CiStatusMsg* status) = 0;                     // 5

protected:
    ~IBdaExtHost() = default;
};

// The object a host hands InvokeHostObject: any interface pointer, whose
// first word addresses a table of operations; entry 18 takes the object
// first and returns an HRESULT.
typedef HRESULT(STDMETHODCALLTYPE* HostObjectEntry)(void* self, int32_t code, uintptr_t first,
                                                    uintptr_t second);
constexpr int kHostObjectEntry = 18;
constexpr int32_t kHostObjectCode = 23;

inline HRESULT CallHostObjectEntry(void* object, int32_t code, uintptr_t first, uintptr_t second) {
    const HostObjectEntry entry = (*static_cast<HostObjectEntry**>(object))[kHostObjectEntry];
    return entry(object, code, first, second);
}

// The exported functions, as the host looks them up by name.
typedef uint8_t (*BdaExtGetOfflineInfoFn)(uintptr_t unused, BdaExtInfo* info);
typedef IBdaExtInterface* (*BdaExtCreateInstance2Fn)(IBdaExtHost* host, uintptr_t unused,
                                                     IBaseFilter* filter);
typedef void (*BdaExtDestroyInstanceFn)(IBdaExtInterface* instance);
