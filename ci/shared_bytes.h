// The service record and cookie are written by host threads while the worker
// and other host threads read them. They are copied and read byte by byte
// through relaxed atomics: no torn byte, no data race, and no order beyond
// what the mailbox gives (a reader may still see a mix of two services, as
// it could with any unsynchronised rewrite of the record).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline void StoreSharedBytes(void* target, const void* source, size_t count) {
    auto* to = static_cast<uint8_t*>(target);
    const auto* from = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < count; ++i) {
        std::atomic_ref<uint8_t>(to[i]).store(from[i], std::memory_order_relaxed);
    }
}

inline void ZeroSharedBytes(void* target, size_t count) {
    auto* to = static_cast<uint8_t*>(target);
    for (size_t i = 0; i < count; ++i) {
        std::atomic_ref<uint8_t>(to[i]).store(0, std::memory_order_relaxed);
    }
}

inline void LoadSharedBytes(void* target, const void* source, size_t count) {
    auto* to = static_cast<uint8_t*>(target);
    auto* from = const_cast<uint8_t*>(static_cast<const uint8_t*>(source));
    for (size_t i = 0; i < count; ++i) {
        to[i] = std::atomic_ref<uint8_t>(from[i]).load(std::memory_order_relaxed);
    }
}

inline uint8_t LoadSharedByte(const void* base, size_t offset) {
    auto* p = const_cast<uint8_t*>(static_cast<const uint8_t*>(base)) + offset;
    return std::atomic_ref<uint8_t>(*p).load(std::memory_order_relaxed);
}

// Little-endian 16-bit field at any offset.
inline uint16_t LoadSharedLe16(const void* base, size_t offset) {
    return static_cast<uint16_t>(LoadSharedByte(base, offset) |
                                 (LoadSharedByte(base, offset + 1) << 8));
}
