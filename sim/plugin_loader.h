// Loads the plug-in library as a host does: by file, then its three exports
// by name, and nothing else of it.
#pragma once

#include <string>

#include "include/bda_ext_interface.h"

namespace testkit {

// The running program's directory (UTF-8, no trailing separator).
std::string programDirectory();
// ZUVI_PLUGIN_FILE beside the running program (or the file the environment's
// ZUVI_TEST_PLUGIN names there).
std::string defaultPluginPath();
// ZUVI_RECORD_PLUGIN_FILE, the recording build, beside the running program.
std::string defaultRecordingPluginPath();

class PluginLibrary {
public:
    // The plug-in beside the running program.
    PluginLibrary();
    // A plug-in file of the caller's choice (UTF-8 path).
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // True when the library was loaded and all three exports were found.
    bool loaded() const { return module_ != nullptr && error_.empty(); }
    const std::string& path() const { return path_; }
    // Why the load failed; empty when it did not.
    const std::string& error() const { return error_; }
    // The loaded module (an HMODULE on Windows); null when none was.
    void* module() const { return module_; }

    BdaExtGetOfflineInfoFn getOfflineInfo = nullptr;
    BdaExtCreateInstance2Fn create = nullptr;
    BdaExtDestroyInstanceFn destroy = nullptr;

private:
    void* lookUp(const char* name);

    std::string path_;
    std::string error_;
    void* module_ = nullptr;
};

}  // namespace testkit
