// What the kit's simulated COM objects share: QueryInterface for an object
// that answers only IUnknown, and the line that tells of a reference left
// behind or released too often.
#pragma once

#include <string>

#include "device/device_records.h"
#include "platform/platform.h"
#include "sim/ref_counter.h"

namespace testkit {

inline HRESULT answerUnknownOnly(IUnknown* self, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, kIidUnknown)) {
        self->AddRef();
        *object = self;
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

inline void describeReferences(std::string& report, const std::string& what,
                               const RefCounter& references) {
    if (references.count() == 0 && references.overReleases() == 0) return;
    report += what + ": " + std::to_string(references.count()) + " reference(s) held";
    if (references.overReleases() != 0) {
        report += ", " + std::to_string(references.overReleases()) + " release(s) too many";
    }
    report += "\n";
}

}  // namespace testkit
