// Consecutive bytes of a stretch of a byte source, read through a window of
// many rows at a time: a reader of rows makes one read call per window, not
// one per row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psd/byte_source.h"
#include "psd/guards.h"

namespace psd {

class SourceWindow {
public:
    // Reads of this many bytes at least (unless the stretch ends first).
    static constexpr size_t kLeastRead = 128 * 1024;

    // The stretch [begin, end) of `source`, read `capacity` bytes at most at
    // a time (the most one take() may ask for; no more than the stretch
    // holds). FLT_SUCCESS, FLT_ERR_NO_MEMORY.
    int32_t open(ByteSource& source, uint64_t begin, uint64_t end, size_t capacity);

    // The next `length` bytes (length <= capacity()), valid until the next
    // call. FLT_SUCCESS; FLT_ERR_READ when the stretch ends before them; the
    // source's code when a read fails. Failures stay.
    int32_t take(size_t length, const uint8_t** bytes);
    // Passes over the next `length` bytes, reading nothing beyond the window.
    // FLT_ERR_READ when the stretch ends first.
    int32_t skip(uint64_t length);

    // The source offset of the next byte, and of the end of the stretch.
    uint64_t position() const { return next_ - (end_ - begin_); }
    uint64_t limit() const { return limit_; }
    size_t capacity() const { return buffer_.size(); }
    // Whether nothing is held in the window.
    bool drained() const { return begin_ == end_; }

private:
    ByteSource* source_ = nullptr;
    KernelBlock<uint8_t> buffer_;
    size_t begin_ = 0, end_ = 0;  // the bytes of the window not yet handed out
    uint64_t next_ = 0;           // the source offset of the first byte after the window
    uint64_t limit_ = 0;
    int32_t failure_ = FLT_SUCCESS;
};

}  // namespace psd
