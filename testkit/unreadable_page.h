// A page that faults on any access: what a host's stale pointer may point
// at, handed where the plug-in must read nothing.
#pragma once

#include <cstddef>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include "platform/platform.h"

namespace testkit {

class UnreadablePage {
public:
    UnreadablePage() {
#ifdef _WIN32
        page_ = VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
#else
        page_ = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page_ == MAP_FAILED) page_ = nullptr;
#endif
    }
    ~UnreadablePage() {
        if (page_ == nullptr) return;
#ifdef _WIN32
        VirtualFree(page_, 0, MEM_RELEASE);
#else
        munmap(page_, kSize);
#endif
    }
    UnreadablePage(const UnreadablePage&) = delete;
    UnreadablePage& operator=(const UnreadablePage&) = delete;

    template <class T>
    const T* as() const {
        return static_cast<const T*>(page_);
    }
    const WCHAR* text() const { return as<WCHAR>(); }

private:
    // Room for the largest record a host passes.
    static constexpr size_t kSize = 64 * 1024;
    void* page_ = nullptr;
};

}  // namespace testkit
