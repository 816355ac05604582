/*
 * Builds a table of functions that each report their own slot number, with the arguments, to the
 * script and return the recorded HRESULT.
 */
#include "sim/replay_host_object.h"

#include <utility>

#include "record/partner_lines.h"

namespace testkit {

namespace {

constexpr HRESULT kUnanswered = static_cast<HRESULT>(0x80004005);

}  // namespace

// The slot is a template argument because the caller passes only the object, not which entry it
// used.
template <int Entry>
HRESULT STDMETHODCALLTYPE ReplayHostObject::entry(void* self, int32_t code, uintptr_t first,
                                                  uintptr_t second) {
    // The cast holds only while table_ is at offset 0, since callers pass the address of that
    // member.
    const auto* object = static_cast<const ReplayHostObject*>(self);
    char text[256];
    RecordLine line(text, sizeof text);
    WriteAskHostObject(line, Entry, code, first, second);
    const std::optional<Record> answered = object->script_->ask(line.Line());
    return answered ? static_cast<HRESULT>(static_cast<uint32_t>(answered->number("hr")))
                    : kUnanswered;
}

template <size_t... Entries>
const HostObjectEntry* ReplayHostObject::table(std::index_sequence<Entries...>) {
    // Built once and shared by all instances; the sequence fills slots 0 to 31 in order.
    static const HostObjectEntry kTable[] = {&entry<static_cast<int>(Entries)>...};
    return kTable;
}

ReplayHostObject::ReplayHostObject(ReplayScript& script)
    : table_(table(std::make_index_sequence<kEntries>())), script_(&script) {
    static_assert(kEntries > kHostObjectEntry, "entry 18 and its neighbours");
    static_assert(offsetof(ReplayHostObject, table_) == 0, "the table's address comes first");
}

}  // namespace testkit
