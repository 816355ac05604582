// Where a stream's bytes come from: memory, a file, or (in the simulator)
// a pipe, a device or UDP datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace zuvi::ts {

// Where packets come from. Read returns 0 only at the end of the data or on
// failure (then Failed() is true).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual size_t Read(uint8_t* dst, size_t size) = 0;
    virtual bool Failed() const { return false; }
};

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
    size_t Read(uint8_t* dst, size_t size) override;

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

class FileSource : public ByteSource {
public:
    FileSource() = default;
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // False with a message when the file cannot be opened.
    bool Open(const std::string& path, std::string& error);
    size_t Read(uint8_t* dst, size_t size) override;
    bool Failed() const override { return failed_; }

private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

}  // namespace zuvi::ts
