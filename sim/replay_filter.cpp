/*
 * Serves a filter, its pin enumerators and its pins out of a recording. A method with a recorded
 * form writes its call as a line, passes it to the script's ask and fills its outputs and HRESULT
 * from the record that comes back; methods without one go through askUnrecorded and fail with
 * E_NOTIMPL. Control runs from EnumPins to Next to a pin, whose QueryInterface can lead on to the
 * channel. The filter owns the pins and enumerators for its whole life, and Release only counts,
 * so their counters can still be read at the end.
 */
#include "sim/replay_filter.h"

#include <algorithm>

#include "device/device_records.h"
#include "record/partner_lines.h"
#include "sim/com_object.h"

namespace testkit {

namespace {

// What a call the recording cannot answer gets: the difference is the
// script's to report.
constexpr HRESULT kUnanswered = static_cast<HRESULT>(0x80004005);
constexpr size_t kAskText = 256;

// The line is built in a stack buffer and returned as a std::string, so the result outlives the
// buffer.
template <class Write>
std::string written(Write write) {
    char text[kAskText];
    RecordLine line(text, sizeof text);
    write(line);
    return line.Line();
}

// The step through uint32_t keeps the low 32 bits whether the number was read as signed or
// unsigned: 2147500037 (0x80004005) becomes the HRESULT -2147467259.
HRESULT recordedHr(const Record& answered) {
    return static_cast<HRESULT>(static_cast<uint32_t>(answered.number("hr")));
}

// A missing field counts as not given.
bool given(const Record& answered, const char* key) {
    const RecordValue* v = answered.field(key);
    return v != nullptr && v->text == "given";
}

}  // namespace

// --- ReplayPin ---

HRESULT STDMETHODCALLTYPE ReplayPin::QueryInterface(REFIID riid, void** object) {
    // The script is asked before the pointer is checked, so a call with a null object is still
    // compared and still gets the recorded result.
    const std::optional<Record> answered = filter_.script().ask(
        written([&](RecordLine& line) { WriteAskQueryInterface(line, number_, riid); }));
    if (object == nullptr) return answered ? recordedHr(*answered) : kUnanswered;
    *object = nullptr;
    if (!answered) return kUnanswered;
    if (given(*answered, "interface")) {
        // The pin that answers the property set is the card's channel; the
        // replay refuses a recording that gave any other interface but this.
        if (IsEqualGUID(riid, kIidKsPropertySet)) {
            // The channel's own result is dropped: the caller gets the recorded HRESULT below.
            filter_.channel().QueryInterface(riid, object);
        } else if (IsEqualGUID(riid, kIidUnknown)) {
            // This reference belongs to the caller, who must release it on this pin.
            AddRef();
            *object = static_cast<IUnknown*>(this);
        }
    }
    return recordedHr(*answered);
}

// The direction is written only when the record holds it as a number; otherwise the caller's
// variable stays untouched. The local `given` hides the helper function of that name here.
HRESULT STDMETHODCALLTYPE ReplayPin::QueryDirection(PIN_DIRECTION* direction) {
    const std::optional<Record> answered = filter_.script().ask(
        written([&](RecordLine& line) { WriteAskQueryDirection(line, number_); }));
    if (!answered) return kUnanswered;
    const RecordValue* given = answered->field("direction");
    if (direction != nullptr && given != nullptr && given->kind == RecordValue::Kind::Number) {
        *direction = static_cast<PIN_DIRECTION>(given->number);
    }
    return recordedHr(*answered);
}

// The script gets the qualified name, such as "IPin::Connect".
HRESULT ReplayPin::unrecorded(const char* method) {
    filter_.script().askUnrecorded(std::string("IPin::") + method);
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ReplayPin::Connect(IPin*, const AM_MEDIA_TYPE*) {
    return unrecorded("Connect");
}
HRESULT STDMETHODCALLTYPE ReplayPin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) {
    return unrecorded("ReceiveConnection");
}
HRESULT STDMETHODCALLTYPE ReplayPin::Disconnect() { return unrecorded("Disconnect"); }
HRESULT STDMETHODCALLTYPE ReplayPin::ConnectedTo(IPin** pin) {
    // COM callers expect an interface or string output to be null after a failure, so it is
    // cleared before the call is reported.
    if (pin != nullptr) *pin = nullptr;
    return unrecorded("ConnectedTo");
}
HRESULT STDMETHODCALLTYPE ReplayPin::ConnectionMediaType(AM_MEDIA_TYPE*) {
    return unrecorded("ConnectionMediaType");
}
HRESULT STDMETHODCALLTYPE ReplayPin::QueryPinInfo(PIN_INFO*) { return unrecorded("QueryPinInfo"); }
HRESULT STDMETHODCALLTYPE ReplayPin::QueryId(LPWSTR* id) {
    if (id != nullptr) *id = nullptr;
    return unrecorded("QueryId");
}
HRESULT STDMETHODCALLTYPE ReplayPin::QueryAccept(const AM_MEDIA_TYPE*) {
    return unrecorded("QueryAccept");
}
HRESULT STDMETHODCALLTYPE ReplayPin::EnumMediaTypes(IEnumMediaTypes** types) {
    if (types != nullptr) *types = nullptr;
    return unrecorded("EnumMediaTypes");
}
HRESULT STDMETHODCALLTYPE ReplayPin::QueryInternalConnections(IPin**, ULONG*) {
    return unrecorded("QueryInternalConnections");
}
HRESULT STDMETHODCALLTYPE ReplayPin::EndOfStream() { return unrecorded("EndOfStream"); }
HRESULT STDMETHODCALLTYPE ReplayPin::BeginFlush() { return unrecorded("BeginFlush"); }
HRESULT STDMETHODCALLTYPE ReplayPin::EndFlush() { return unrecorded("EndFlush"); }
HRESULT STDMETHODCALLTYPE ReplayPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {
    return unrecorded("NewSegment");
}

// --- ReplayEnumPins ---

HRESULT STDMETHODCALLTYPE ReplayEnumPins::QueryInterface(REFIID riid, void** object) {
    return answerUnknownOnly(this, riid, object);
}

// Hands out the next pins by number. With count 3 and a recorded "pins" of 2 after a Reset, pins 1
// and 2 go into the first two slots, the third becomes null, fetched is 2 and the following call
// starts at pin 3.
HRESULT STDMETHODCALLTYPE ReplayEnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
    const std::optional<Record> answered =
        filter_.script().ask(written([&](RecordLine& line) { WriteAskNext(line, count); }));
    ULONG handed = 0;
    if (answered) {
        // Capped by count so that a larger recorded number cannot overrun the caller's array; a
        // null array takes no pins.
        handed = static_cast<ULONG>(
            std::min<int64_t>(answered->number("pins"), pins != nullptr ? count : 0));
    }
    for (ULONG i = 0; i < handed; ++i) {
        // Incremented before use because pins are numbered from 1. After a Reset the same numbers
        // find the same objects, so a pin's references add up in one counter.
        ReplayPin& pin = filter_.pin(++position_);
        pin.AddRef();
        pins[i] = &pin;
    }
    for (ULONG i = handed; pins != nullptr && i < count; ++i) pins[i] = nullptr;
    // An unanswered call also reports its zero here.
    if (fetched != nullptr) *fetched = handed;
    return answered ? recordedHr(*answered) : kUnanswered;
}

HRESULT STDMETHODCALLTYPE ReplayEnumPins::Skip(ULONG) {
    filter_.script().askUnrecorded("IEnumPins::Skip");
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ReplayEnumPins::Reset() {
    const std::optional<Record> answered =
        filter_.script().ask(written([](RecordLine& line) { WriteAskReset(line); }));
    // The position goes back to the start even when the script has no answer.
    position_ = 0;
    return answered ? recordedHr(*answered) : kUnanswered;
}

HRESULT STDMETHODCALLTYPE ReplayEnumPins::Clone(IEnumPins** copy) {
    if (copy != nullptr) *copy = nullptr;
    filter_.script().askUnrecorded("IEnumPins::Clone");
    return E_NOTIMPL;
}

// --- ReplayFilter ---

ReplayPin& ReplayFilter::pin(uint32_t number) {
    // The lock covers both search and insertion, so two threads asking for one number cannot
    // create it twice. The returned reference survives growth of the vector, which moves only the
    // unique_ptrs, and no pin is ever removed.
    TkLockGuard guard(mutex_);
    for (const auto& pin : pins_) {
        if (pin->number() == number) return *pin;
    }
    pins_.push_back(std::make_unique<ReplayPin>(*this, number));
    return *pins_.back();
}

HRESULT STDMETHODCALLTYPE ReplayFilter::EnumPins(IEnumPins** pins) {
    const std::optional<Record> answered =
        script_.ask(written([](RecordLine& line) { WriteAskEnumPins(line); }));
    if (pins == nullptr) return answered ? recordedHr(*answered) : kUnanswered;
    *pins = nullptr;
    if (!answered) return kUnanswered;
    if (given(*answered, "enum")) {
        // Taken only after the script has answered, so mutex_ is not held while ask runs.
        TkLockGuard guard(mutex_);
        // Each recorded enumeration gets a new object with its own position, starting at 0. Its
        // constructor has already counted the caller's reference, so an AddRef here would leave
        // one outstanding.
        enumerators_.push_back(std::make_unique<ReplayEnumPins>(*this));
        *pins = enumerators_.back().get();
    }
    return recordedHr(*answered);
}

// Pins are named by their number, from 1, and enumerators by their order of creation, from 0. A
// pin that was never handed out has no entry, and references to the channel are not covered here.
std::string ReplayFilter::outstandingReferences() const {
    std::string report;
    describeReferences(report, "filter", references_);
    TkLockGuard guard(mutex_);
    for (const auto& pin : pins_) {
        describeReferences(report, "pin " + std::to_string(pin->number()), pin->references());
    }
    for (size_t i = 0; i < enumerators_.size(); ++i) {
        describeReferences(report, "enumerator " + std::to_string(i),
                           enumerators_[i]->references());
    }
    return report;
}

HRESULT STDMETHODCALLTYPE ReplayFilter::QueryInterface(REFIID riid, void** object) {
    // The script is not asked here, unlike in the pin's QueryInterface.
    return answerUnknownOnly(this, riid, object);
}

// The prefix is IBaseFilter even for methods that come from its base interfaces, such as
// GetClassID and Stop.
HRESULT ReplayFilter::unrecorded(const char* method) {
    script_.askUnrecorded(std::string("IBaseFilter::") + method);
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ReplayFilter::GetClassID(CLSID*) { return unrecorded("GetClassID"); }
HRESULT STDMETHODCALLTYPE ReplayFilter::Stop() { return unrecorded("Stop"); }
HRESULT STDMETHODCALLTYPE ReplayFilter::Pause() { return unrecorded("Pause"); }
HRESULT STDMETHODCALLTYPE ReplayFilter::Run(REFERENCE_TIME) { return unrecorded("Run"); }
HRESULT STDMETHODCALLTYPE ReplayFilter::GetState(DWORD, FILTER_STATE*) {
    return unrecorded("GetState");
}
HRESULT STDMETHODCALLTYPE ReplayFilter::SetSyncSource(IReferenceClock*) {
    return unrecorded("SetSyncSource");
}
HRESULT STDMETHODCALLTYPE ReplayFilter::GetSyncSource(IReferenceClock** clock) {
    if (clock != nullptr) *clock = nullptr;
    return unrecorded("GetSyncSource");
}
HRESULT STDMETHODCALLTYPE ReplayFilter::FindPin(LPCWSTR, IPin** pin) {
    if (pin != nullptr) *pin = nullptr;
    return unrecorded("FindPin");
}
HRESULT STDMETHODCALLTYPE ReplayFilter::QueryFilterInfo(FILTER_INFO*) {
    return unrecorded("QueryFilterInfo");
}
HRESULT STDMETHODCALLTYPE ReplayFilter::JoinFilterGraph(IFilterGraph*, LPCWSTR) {
    return unrecorded("JoinFilterGraph");
}
HRESULT STDMETHODCALLTYPE ReplayFilter::QueryVendorInfo(LPWSTR* vendorInfo) {
    if (vendorInfo != nullptr) *vendorInfo = nullptr;
    return unrecorded("QueryVendorInfo");
}

}  // namespace testkit
