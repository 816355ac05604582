#include "sim/plugin_loader.h"

#include <cstdlib>

#include "sim/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#endif

namespace testkit {

namespace {

// Function pointers travel as void* here; the cast goes through a generic
// function type so that no compiler sees a cast between unrelated ones.
template <class Fn>
Fn asFunction(void* symbol) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(symbol));
}

std::string parentDirectory(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

#ifdef _WIN32

// LoadLibraryW wants backslashes.
const char* const kSeparator = "\\";

std::string executablePath() {
    WCHAR buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, sizeof buffer / sizeof buffer[0]);
    return n == 0 ? std::string() : utf16ToUtf8(buffer, n);
}

void* openLibrary(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryW(utf8ToUtf16(path).c_str());
    if (module == nullptr) error = "LoadLibraryW failed, error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* findSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void closeLibrary(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }

#else

const char* const kSeparator = "/";

std::string executablePath() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return n <= 0 || n >= static_cast<ssize_t>(sizeof buffer) ? std::string()
                                                              : std::string(buffer, n);
}

// Loads and unloads of one program take turns. Nothing is gained by loading
// from several threads at once, and the order is then one ThreadSanitizer
// sees: the loader's own lock it cannot see.
std::mutex& loaderTurns() {
    static std::mutex turns;
    return turns;
}

void* openLibrary(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> turn(loaderTurns());
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : "dlopen failed";
    }
    return module;
}

void* findSymbol(void* module, const char* name) { return dlsym(module, name); }

void closeLibrary(void* module) {
    std::lock_guard<std::mutex> turn(loaderTurns());
    dlclose(module);
}

#endif

}  // namespace

std::string programDirectory() { return parentDirectory(executablePath()); }

// ZUVI_TEST_PLUGIN names another build beside the program to stand in the
// plain one's place: the recording build is installed so, and tested so.
std::string defaultPluginPath() {
    const char* other = std::getenv("ZUVI_TEST_PLUGIN");
    return programDirectory() + kSeparator +
           (other != nullptr && *other != 0 ? other : ZUVI_PLUGIN_FILE);
}

std::string defaultRecordingPluginPath() {
    return programDirectory() + kSeparator + ZUVI_RECORD_PLUGIN_FILE;
}

PluginLibrary::PluginLibrary() : PluginLibrary(defaultPluginPath()) {}

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    module_ = openLibrary(path_, error_);
    if (module_ == nullptr) return;
    getOfflineInfo = asFunction<BdaExtGetOfflineInfoFn>(lookUp("BdaExt_GetOfflineInfo"));
    create = asFunction<BdaExtCreateInstance2Fn>(lookUp("BdaExt_CreateInstance2"));
    destroy = asFunction<BdaExtDestroyInstanceFn>(lookUp("BdaExt_DestroyInstance"));
}

PluginLibrary::~PluginLibrary() {
    if (module_ != nullptr) closeLibrary(module_);
}

void* PluginLibrary::lookUp(const char* name) {
    void* symbol = findSymbol(module_, name);
    if (symbol == nullptr) {
        if (!error_.empty()) error_ += "; ";
        error_ += std::string("no export ") + name;
    }
    return symbol;
}

}  // namespace testkit
