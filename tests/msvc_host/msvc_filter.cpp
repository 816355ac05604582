/*
 * Hands the plug-in pins and enumerators whose references are counted. EnumPins takes an
 * enumerator from a fixed pool, Next gives out the pins in array order, and Set on a pin passes a
 * command on to the card. Pin and filter counts are atomic; enumerator counts change under the
 * pool's lock, because a zero there also marks a free slot. No count reaching zero frees memory.
 */
#include "tests/msvc_host/msvc_filter.h"

namespace msvc_host {

namespace {

// {00000000-0000-0000-C000-000000000046}
constexpr Guid kIidUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {56A86891-0AD4-11CE-B03A-0020AF0BA770}
constexpr Guid kIidPin = {
    0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// {31EFAC30-515C-11D0-A9AA-00AA0061BE93}
constexpr Guid kIidKsPropertySet = {
    0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};

constexpr int kEnumeratorPool = 4;
constinit CEnumPins g_enumerators[kEnumeratorPool];
constinit SpinLock g_poolLock;

bool SameGuid(const Guid& a, const Guid& b) { return SameBytes(&a, &b, sizeof a); }

uint32_t Increment(uint32_t& count) { return __atomic_add_fetch(&count, 1, __ATOMIC_ACQ_REL); }

// A release below zero is a fault of the caller: counted, and the count stays.
uint32_t Decrement(uint32_t& count, const char* what) {
    uint32_t seen = __atomic_load_n(&count, __ATOMIC_ACQUIRE);
    while (true) {
        if (!Check(seen > 0, what)) return 0;
        // A failed exchange loads the current count into seen, so the zero test is repeated on it.
        // When two threads release a count of 1, one gets 0 and the other fails the check.
        if (__atomic_compare_exchange_n(&count, &seen, seen - 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            return seen - 1;
        }
    }
}

}  // namespace

HRESULT Unexpected(const char* method) {
    SayLine("FAILED: the plug-in called ", method);
    Check(false, "only the methods the plug-in needs are called");
    return kNotImplemented;
}

HRESULT CPin::QueryInterface(const Guid& iid, void** object) {
    if (object == nullptr) return kInvalidArgument;
    *object = nullptr;
    // Both identifiers give the same IPin pointer, as COM asks of an object's identity.
    if (SameGuid(iid, kIidUnknown) || SameGuid(iid, kIidPin)) {
        *object = static_cast<IPin*>(this);
    } else if (SameGuid(iid, kIidKsPropertySet)) {
        *object = static_cast<IKsPropertySet*>(this);
    } else {
        return kNoInterface;
    }
    // Both interfaces share one count, so a held property set shows up in the pin's References().
    AddRef();
    return kOk;
}

uint32_t CPin::AddRef() { return Increment(m_nRefs); }

uint32_t CPin::Release() { return Decrement(m_nRefs, "a pin is released no more often than held"); }

HRESULT CPin::QueryDirection(PinDirection* direction) {
    if (direction == nullptr) return kInvalidArgument;
    *direction = m_Direction;
    return kOk;
}

HRESULT CPin::Set(const Guid& set, uint32_t id, void* instance, uint32_t instanceLength, void* data,
                  uint32_t dataLength) {
    // The decoy and the output pin hold a null card, so a command sent to them is counted as a
    // failure and goes no further.
    if (!Check(m_pCard != nullptr, "commands go to the last input pin only"))
        return kNotImplemented;
    return m_pCard->Serve(set, id, instance, instanceLength, data, dataLength);
}

// Claims the first slot with a zero count, under the lock so that two callers cannot get the same
// one. The position is set back, since the slot may have been used before. With all four held the
// result is null, which EnumPins reports as kNotImplemented.
CEnumPins* CEnumPins::Take(CPin* const* pins) {
    Locked locked(g_poolLock);
    for (CEnumPins& e : g_enumerators) {
        if (e.m_nRefs == 0) {
            e.m_pPins = pins;
            e.m_nNext = 0;
            e.m_nRefs = 1;
            return &e;
        }
    }
    return nullptr;
}

int CEnumPins::Live() {
    Locked locked(g_poolLock);
    int live = 0;
    for (const CEnumPins& e : g_enumerators) live += e.m_nRefs != 0 ? 1 : 0;
    return live;
}

uint32_t CEnumPins::AddRef() {
    Locked locked(g_poolLock);
    return ++m_nRefs;
}

uint32_t CEnumPins::Release() {
    Locked locked(g_poolLock);
    if (!Check(m_nRefs > 0, "an enumerator is released no more often than held")) return 0;
    // At zero the slot is free at once and Take may hand it out again, so the caller must not use
    // the pointer afterwards.
    return --m_nRefs;
}

HRESULT CEnumPins::Next(uint32_t count, IPin** pins, uint32_t* fetched) {
    if (!Check(count == 1 && pins != nullptr, "pins are fetched one at a time")) {
        return kInvalidArgument;
    }
    // After the third pin each call ends here, with pins[0] left as it was.
    if (m_nNext >= kFilterPins) {
        if (fetched != nullptr) *fetched = 0;
        return kFalse;
    }
    CPin* pin = m_pPins[m_nNext++];
    // This reference is the caller's to release.
    pin->AddRef();
    pins[0] = pin;
    if (fetched != nullptr) *fetched = 1;
    return kOk;
}

HRESULT CEnumPins::Reset() {
    m_nNext = 0;
    return kOk;
}

uint32_t CTunerFilter::AddRef() { return Increment(m_nRefs); }

uint32_t CTunerFilter::Release() {
    return Decrement(m_nRefs, "the filter is released no more often than held");
}

HRESULT CTunerFilter::EnumPins(IEnumPins** pins) {
    if (pins == nullptr) return kInvalidArgument;
    *pins = CEnumPins::Take(m_pPins);
    return *pins != nullptr ? kOk : kNotImplemented;
}

}  // namespace msvc_host
