// Where a PSI reader or writer is in its bounded buffer, and its sticky
// error: an access past the end fails, moves nothing, and every access after
// it fails too, so a caller checks Ok() once, after a group of fields.
#pragma once

#include <cstddef>

namespace psi {

class Bounds {
public:
    bool Ok() const { return ok_; }
    size_t Left() const { return size_ - pos_; }
    size_t Position() const { return pos_; }
    bool AtEnd() const { return pos_ == size_; }
    // Marks it failed, for a value that is there but wrong.
    void Fail() { ok_ = false; }

protected:
    explicit Bounds(size_t size = 0) : size_(size) {}

    // Whether n more bytes may be read or written; when not, it fails.
    bool Have(size_t n) {
        if (ok_ && Left() >= n) return true;
        ok_ = false;
        return false;
    }

    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace psi
