// Modules: GetModuleFileNameW, LoadLibraryW, GetProcAddress, FreeLibrary,
// GetModuleHandleExW and FreeLibraryAndExitThread over dlopen. An HMODULE is
// a dlopen handle.
//
// Path separators. Code written for Windows takes a module path apart at its
// last backslash (the plug-in builds "<exe dir>\HalvaneEngine.dll" that way).
// So that the same code works here unchanged, GetModuleFileNameW reports
// paths with every '/' turned into '\', and LoadLibraryW (like
// GetModuleHandleExW by name) accepts '\' as well as '/' as the separator,
// turning each '\' into '/' before dlopen. The price: a Linux file name that
// itself contains a backslash cannot be loaded through these names.
//
// Paths are bytes on Linux: they travel through UTF-16 as UTF-8, with bytes
// that are not UTF-8 kept as the lone surrogates U+DC80..U+DCFF, so any path
// GetModuleFileNameW reports loads again with LoadLibraryW.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/linux/platform_internal.h"
#include "platform/seams.h"

namespace zuvi::platform {
namespace {

pthread_mutex_t g_executablePathMutex = PTHREAD_MUTEX_INITIALIZER;
std::string* g_executablePathOverride = nullptr;  // guarded by g_executablePathMutex

std::string ExecutablePath() {
    pthread_mutex_lock(&g_executablePathMutex);
    std::string path = g_executablePathOverride != nullptr ? *g_executablePathOverride : "";
    const bool overridden = g_executablePathOverride != nullptr;
    pthread_mutex_unlock(&g_executablePathMutex);
    if (overridden) return path;
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::string();
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The file of a loaded module, as an absolute path where the loader knows
// it; false for something that is not a module handle the loader knows.
bool ModuleFilePath(HMODULE module, std::string* path) {
    if (module == nullptr) {
        *path = ExecutablePath();
        return true;
    }
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
    const char* name = map->l_name;
    if (name == nullptr || name[0] == '\0') {  // the main program
        *path = ExecutablePath();
        return true;
    }
    if (name[0] == '/') {
        *path = name;
        return true;
    }
    // Loaded through a relative path: the loader keeps the absolute
    // directory as the module's origin.
    char origin[PATH_MAX + 1];
    const char* slash = std::strrchr(name, '/');
    const char* base = slash != nullptr ? slash + 1 : name;
    if (dlinfo(module, RTLD_DI_ORIGIN, origin) == 0 && origin[0] == '/') {
        *path = std::string(origin) + "/" + base;
    } else {
        *path = name;
    }
    return true;
}

// UTF-8 for dlopen, backslashes as slashes (see the note on separators).
std::string ModulePathForDlopen(LPCWSTR path) {
    std::string utf8 = Utf16ToUtf8(path, Utf16Length(path), true);
    for (char& c : utf8) {
        if (c == '\\') c = '/';
    }
    return utf8;
}

HMODULE OpenModule(const std::string& path) {
    // dlopen("") would give the main program.
    void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) SetLastErrorValue(kErrorModNotFound);
    return static_cast<HMODULE>(handle);
}

}  // namespace

}  // namespace zuvi::platform

using namespace zuvi::platform;

extern "C" {

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    std::u16string path;
    try {
        std::string utf8;
        if (!ModuleFilePath(module, &utf8)) {
            SetLastErrorValue(kErrorModNotFound);
            return 0;
        }
        path = Utf8ToUtf16(utf8.data(), utf8.size(), true);
    } catch (...) {
        SetLastErrorValue(kErrorNotEnoughMemory);
        return 0;
    }
    for (char16_t& c : path) {
        if (c == u'/') c = u'\\';  // see the note on separators at the top
    }
    if (size == 0) {
        SetLastErrorValue(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (buffer == nullptr) {
        SetLastErrorValue(kErrorInvalidParameter);
        return 0;
    }
    if (path.size() < size) {
        std::memcpy(buffer, path.data(), path.size() * sizeof(WCHAR));
        buffer[path.size()] = 0;
        return static_cast<DWORD>(path.size());
    }
    // As Windows (since Vista): as much as fits, NUL-terminated, and the
    // buffer's size as the result.
    std::memcpy(buffer, path.data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = 0;
    SetLastErrorValue(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

HMODULE LoadLibraryW(LPCWSTR path) {
    if (path == nullptr) {
        SetLastErrorValue(kErrorInvalidParameter);
        return nullptr;
    }
    try {
        return OpenModule(ModulePathForDlopen(path));
    } catch (...) {
        SetLastErrorValue(kErrorNotEnoughMemory);
        return nullptr;
    }
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (module == nullptr) {
        SetLastErrorValue(kErrorInvalidHandle);
        return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) {  // null, or an ordinal: none here
        SetLastErrorValue(kErrorProcNotFound);
        return nullptr;
    }
    void* symbol = dlsym(module, name);
    if (symbol == nullptr) {
        SetLastErrorValue(kErrorProcNotFound);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr || dlclose(module) != 0) {
        SetLastErrorValue(kErrorInvalidHandle);
        return FALSE;
    }
    return TRUE;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module) {
    constexpr DWORD kPin = 0x00000001;  // GET_MODULE_HANDLE_EX_FLAG_PIN
    constexpr DWORD kKnownFlags = kPin | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                                  GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    const bool unchanged = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
    if (module == nullptr || (flags & ~kKnownFlags) != 0 || ((flags & kPin) != 0 && unchanged)) {
        SetLastErrorValue(kErrorInvalidParameter);
        return FALSE;
    }
    *module = nullptr;
    const int mode = RTLD_NOW | RTLD_NOLOAD | ((flags & kPin) != 0 ? RTLD_NODELETE : 0);
    void* handle = nullptr;
    try {
        if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
            Dl_info info;
            link_map* map = nullptr;
            if (dladdr1(nameOrAddress, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ==
                    0 ||
                map == nullptr) {
                SetLastErrorValue(kErrorModNotFound);
                return FALSE;
            }
            // Taking a reference means opening the module again by the name
            // the loader knows it under (without loading anything).
            handle = map->l_name[0] == '\0' ? dlopen(nullptr, RTLD_NOW) : dlopen(map->l_name, mode);
        } else if (nameOrAddress == nullptr) {
            handle = dlopen(nullptr, RTLD_NOW);  // the main program
        } else {
            const std::string path = ModulePathForDlopen(nameOrAddress);
            handle = path.empty() ? nullptr : dlopen(path.c_str(), mode);
        }
    } catch (...) {
        SetLastErrorValue(kErrorNotEnoughMemory);
        return FALSE;
    }
    if (handle == nullptr) {
        SetLastErrorValue(kErrorModNotFound);
        return FALSE;
    }
    // Without a reference of its own the handle stays valid as long as the
    // module stays loaded through the references others hold.
    if (unchanged) dlclose(handle);
    *module = static_cast<HMODULE>(handle);
    return TRUE;
}

void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
    // The caller's code may be in the module: once it is closed, nothing may
    // return into, or unwind through, the caller's frames. The thread ends by
    // jumping back to the CreateThread trampoline in this library.
    if (module != nullptr) dlclose(module);
    ExitCurrentThread(exitCode);
}

void ZuviSetExecutablePath(const char* path) {
    std::string* replacement = path != nullptr ? new std::string(path) : nullptr;
    pthread_mutex_lock(&g_executablePathMutex);
    std::string* previous = g_executablePathOverride;
    g_executablePathOverride = replacement;
    pthread_mutex_unlock(&g_executablePathMutex);
    delete previous;
}

}  // extern "C"
