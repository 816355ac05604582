// bdaext-host --record: the recording build's debugger lines, as they come
// through the debug-output capture, written to the recording file one a
// line; the plug-in's other debugger lines stay debug events.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "sim/tk_lock.h"

namespace zuvi::host {

class RecordSink {
public:
    // Null with a message when the file cannot be written.
    static std::unique_ptr<RecordSink> Open(const std::string& path, std::string& error);
    // Whether the library at `path` is a recording build: the plain one
    // holds no record marker. Asked before the run, so that a plain plug-in
    // fails it at once rather than leave an empty recording after it.
    static bool IsRecordingBuild(const std::string& path, std::string& error);

    // True when the line is a record (and now in the file).
    bool Take(const std::string& line);
    size_t Records() const;
    const std::string& path() const { return path_; }

private:
    RecordSink(const std::string& path) : path_(path), out_(path, std::ios::binary) {}

    const std::string path_;
    mutable testkit::TkMutex mutex_;
    std::ofstream out_;
    size_t records_ = 0;
};

}  // namespace zuvi::host
