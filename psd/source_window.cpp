#include "psd/source_window.h"

#include <algorithm>
#include <cstring>

#include "filter/filter.h"

namespace psd {

int32_t SourceWindow::open(ByteSource& source, uint64_t begin, uint64_t end, size_t capacity)
{
    source_ = &source;
    begin_ = end_ = 0;
    next_ = begin;
    // Never beyond the source: bytes it does not hold are not there to read.
    limit_ = std::max(begin, std::min(end, source.size()));
    failure_ = FLT_SUCCESS;
    // No larger than the stretch: a band of a small layer reads a few
    // kilobytes, and its window is made (and zeroed) for every band.
    // A window opened again keeps its buffer when that is large enough (the
    // bands of a merged image each open their streams anew, over stretches
    // of every size).
    const size_t wanted = static_cast<size_t>(std::clamp<uint64_t>(limit_ - begin, 1, std::max<size_t>(capacity, 1)));
    if (buffer_.size() >= wanted)
        return FLT_SUCCESS;
    if (!buffer_.allocate(wanted))
        return failure_ = FLT_ERR_NO_MEMORY;
    return FLT_SUCCESS;
}

int32_t SourceWindow::take(size_t length, const uint8_t** bytes)
{
    if (failure_ != FLT_SUCCESS)
        return failure_;
    if (end_ - begin_ < length) {
        const size_t kept = end_ - begin_;
        if (length > buffer_.size() || limit_ - next_ < length - kept)
            return failure_ = FLT_ERR_READ;
        std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
        begin_ = 0;
        end_ = kept;
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer_.size() - kept, limit_ - next_));
        if (const int32_t read = source_->read(next_, {buffer_.get() + kept, wanted}); read != FLT_SUCCESS)
            return failure_ = read;
        next_ += wanted;
        end_ += wanted;
    }
    *bytes = buffer_.get() + begin_;
    begin_ += length;
    return FLT_SUCCESS;
}

int32_t SourceWindow::skip(uint64_t length)
{
    if (failure_ != FLT_SUCCESS)
        return failure_;
    const size_t held = end_ - begin_;
    if (length <= held) {
        begin_ += static_cast<size_t>(length);
        return FLT_SUCCESS;
    }
    length -= held;
    begin_ = end_ = 0;
    if (limit_ - next_ < length)
        return failure_ = FLT_ERR_READ;
    next_ += length;
    return FLT_SUCCESS;
}

}  // namespace psd
