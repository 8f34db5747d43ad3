#include "psd/byte_sink.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <unistd.h>

#include "filter/filter.h"

namespace psd {

int32_t MemorySink::append(std::span<const uint8_t> data)
{
    try {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NO_MEMORY;
    }
    size_ += data.size();
    return FLT_SUCCESS;
}

int32_t MemorySink::rewrite(uint64_t offset, std::span<const uint8_t> data)
{
    if (offset > bytes_.size() || data.size() > bytes_.size() - offset)
        return FLT_ERR_WRITE;
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
    return FLT_SUCCESS;
}

DescriptorSink::DescriptorSink(int fd, uint64_t start) : fd_(fd), start_(start) {}

namespace {

int32_t writeAllAt(int fd, std::span<const uint8_t> data, uint64_t at)
{
    while (!data.empty()) {
        const ssize_t wrote = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return FLT_ERR_WRITE;
        data = data.subspan(static_cast<size_t>(wrote));
        at += static_cast<uint64_t>(wrote);
    }
    return FLT_SUCCESS;
}

}  // namespace

int32_t DescriptorSink::append(std::span<const uint8_t> data)
{
    const int32_t result = writeAllAt(fd_, data, start_ + size_);
    if (result == FLT_SUCCESS)
        size_ += data.size();
    return result;
}

int32_t DescriptorSink::rewrite(uint64_t offset, std::span<const uint8_t> data)
{
    if (offset > size_ || data.size() > size_ - offset)
        return FLT_ERR_WRITE;
    return writeAllAt(fd_, data, start_ + offset);
}

}  // namespace psd
