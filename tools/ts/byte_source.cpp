#include "tools/ts/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zuvi::ts {

size_t MemorySource::Read(uint8_t* dst, size_t size) {
    const size_t n = std::min(size, data_.size() - pos_);
    if (n > 0) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

FileSource::~FileSource() {
    if (file_ != nullptr) std::fclose(file_);
}

bool FileSource::Open(const std::string& path, std::string& error) {
    if (file_ != nullptr) std::fclose(file_);
    failed_ = false;
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

size_t FileSource::Read(uint8_t* dst, size_t size) {
    if (file_ == nullptr) return 0;
    const size_t n = std::fread(dst, 1, size, file_);
    if (n == 0 && std::ferror(file_) != 0) failed_ = true;
    return n;
}

}  // namespace zuvi::ts
