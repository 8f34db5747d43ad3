#include "psd/byte_sink.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <unistd.h>

#include "psd/result.h"

namespace psd {

Result MemorySink::append(std::span<const uint8_t> data)
{
    try {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    } catch (const std::bad_alloc&) {
        return Result::NoMemory;
    }
    size_ += data.size();
    return Result::Ok;
}

Result MemorySink::rewrite(uint64_t offset, std::span<const uint8_t> data)
{
    if (offset > bytes_.size() || data.size() > bytes_.size() - offset)
        return Result::Write;
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
    return Result::Ok;
}

DescriptorSink::DescriptorSink(int fd, uint64_t start) : fd_(fd), start_(start) {}

namespace {

Result writeAllAt(int fd, std::span<const uint8_t> data, uint64_t at)
{
    while (!data.empty()) {
        const ssize_t wrote = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return Result::Write;
        data = data.subspan(static_cast<size_t>(wrote));
        at += static_cast<uint64_t>(wrote);
    }
    return Result::Ok;
}

}  // namespace

Result DescriptorSink::append(std::span<const uint8_t> data)
{
    const Result result = writeAllAt(fd_, data, start_ + size_);
    if (result == Result::Ok)
        size_ += data.size();
    return result;
}

Result DescriptorSink::rewrite(uint64_t offset, std::span<const uint8_t> data)
{
    if (offset > size_ || data.size() > size_ - offset)
        return Result::Write;
    return writeAllAt(fd_, data, start_ + offset);
}

}  // namespace psd
