// Owners of what the plug-in must give back: a kernel handle (an event or a
// thread), a module reference and a COM reference, each given back exactly
// once by its owner's destructor, so that no path has to remember it. No
// exceptions; ownership moves only through Take.
#pragma once

#include "platform/platform.h"

// A kernel handle: closed when the owner goes.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : m_hHandle(handle) {}
    ~OwnedHandle() { Reset(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE Get() const { return m_hHandle; }
    bool Valid() const { return m_hHandle != nullptr; }
    // Closes what is held and holds `handle` instead.
    void Reset(HANDLE handle = nullptr) {
        if (m_hHandle != nullptr) CloseHandle(m_hHandle);
        m_hHandle = handle;
    }

private:
    HANDLE m_hHandle = nullptr;
};

// A module reference (LoadLibraryW, GetModuleHandleExW without
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT): freed when the owner goes,
// unless taken to be given back another way (FreeLibraryAndExitThread).
class OwnedModule {
public:
    OwnedModule() = default;
    ~OwnedModule() { Reset(); }
    OwnedModule(const OwnedModule&) = delete;
    OwnedModule& operator=(const OwnedModule&) = delete;

    HMODULE Get() const { return m_hModule; }
    void Reset(HMODULE module = nullptr) {
        if (m_hModule != nullptr) FreeLibrary(m_hModule);
        m_hModule = module;
    }
    HMODULE Take() {
        HMODULE module = m_hModule;
        m_hModule = nullptr;
        return module;
    }

private:
    HMODULE m_hModule = nullptr;
};

// A COM reference: released when the owner goes.
template <class Interface>
class OwnedCom {
public:
    OwnedCom() = default;
    ~OwnedCom() { Reset(); }
    OwnedCom(const OwnedCom&) = delete;
    OwnedCom& operator=(const OwnedCom&) = delete;

    Interface* Get() const { return m_pInterface; }
    Interface* operator->() const { return m_pInterface; }
    bool Valid() const { return m_pInterface != nullptr; }
    // For a call that hands out a reference: what was held goes first.
    Interface** Receive() {
        Reset();
        return &m_pInterface;
    }
    void Reset(Interface* held = nullptr) {
        if (m_pInterface != nullptr) m_pInterface->Release();
        m_pInterface = held;
    }
    // Hands the reference to the caller.
    Interface* Take() {
        Interface* held = m_pInterface;
        m_pInterface = nullptr;
        return held;
    }
    // Moves the reference to `other`, which gives back what it held.
    void MoveTo(OwnedCom& other) {
        if (&other == this) return;
        other.Reset(m_pInterface);
        m_pInterface = nullptr;
    }

private:
    Interface* m_pInterface = nullptr;
};
