// The host object of a replay, handed to InvokeHostObject where the
// recording says the host passed one: every entry of its table writes what
// the plug-in passed as the recording build writes it, the script compares
// that with the recorded call (entry 18, its code and values) and the
// entry returns the recorded HRESULT. Its first word addresses the table,
// as any interface's does; the table is longer than entry 18, so that a
// call of a neighbour shows as a difference, not as a fault.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/bda_ext_interface.h"
#include "sim/replay_card.h"

namespace testkit {

class ReplayHostObject {
public:
    explicit ReplayHostObject(ReplayScript& script);
    ReplayHostObject(const ReplayHostObject&) = delete;
    ReplayHostObject& operator=(const ReplayHostObject&) = delete;

    // The place of the table's address, this object's first word.
    void* object() { return &table_; }

    static constexpr size_t kEntries = 32;

private:
    template <int Entry>
    static HRESULT STDMETHODCALLTYPE entry(void* self, int32_t code, uintptr_t first,
                                           uintptr_t second);
    template <size_t... Entries>
    static const HostObjectEntry* table(std::index_sequence<Entries...>);

    const HostObjectEntry* table_;  // first, as in any interface
    ReplayScript* const script_;
};

}  // namespace testkit
