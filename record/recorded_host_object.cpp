#include "record/recorded_host_object.h"

#include <cstddef>

#include "record/partner_lines.h"

static_assert(kHostObjectEntry == 18, "the table below names entry 18 last");
const HostObjectEntry RecordedHostObject::kTable[kHostObjectEntry + 1] = {
    &Unused, &Unused, &Unused, &Unused, &Unused, &Unused, &Unused, &Unused, &Unused, &Unused,
    &Unused, &Unused, &Unused, &Unused, &Unused, &Unused, &Unused, &Unused, &Entry};

RecordedHostObject::RecordedHostObject(SessionRecorder& recorder, void* object)
    : m_pTable(kTable), m_pRecorder(&recorder), m_pObject(object) {
    static_assert(offsetof(RecordedHostObject, m_pTable) == 0, "the table's address comes first");
}

HRESULT STDMETHODCALLTYPE RecordedHostObject::Entry(void* self, int32_t code, uintptr_t first,
                                                    uintptr_t second) {
    const auto* proxy = static_cast<const RecordedHostObject*>(self);
    proxy->m_pRecorder->EmitPartner(
        [&](RecordLine& line) { WriteAskHostObject(line, kHostObjectEntry, code, first, second); });
    const HRESULT hr = CallHostObjectEntry(proxy->m_pObject, code, first, second);
    proxy->m_pRecorder->EmitPartner([&](RecordLine& line) { WriteAnsweredHostObject(line, hr); });
    return hr;
}

HRESULT STDMETHODCALLTYPE RecordedHostObject::Unused(void*, int32_t, uintptr_t, uintptr_t) {
    return E_NOTIMPL;
}
