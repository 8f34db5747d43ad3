/*
 * Serves byte ranges from memory or a descriptor and refuses any range outside the size fixed at
 * construction. For files, openPath yields a descriptor and size that the caller passes to a
 * DescriptorSource, which closes the descriptor only if told it owns it.
 */
#include "psd/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>


namespace psd {

// Null data gets size 0, so each non-empty read fails its range check before data_ is used.
MemorySource::MemorySource(const uint8_t* data, size_t size) : ByteSource(data ? size : 0), data_(data) {}

Result MemorySource::read(uint64_t offset, std::span<uint8_t> out)
{
    // An empty read succeeds at any offset up to and including the end.
    if (out.empty())
        return contains(offset, 0) ? Result::Ok : Result::Read;
    if (!contains(offset, out.size()))
        return Result::Read;
    std::memcpy(out.data(), data_ + offset, out.size());
    return Result::Ok;
}

Result DescriptorSource::openPath(const char* path, int* fd, uint64_t* size)
{
    if (!path || !fd || !size)
        return Result::Open;
    int opened = -1;
    do {
        opened = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return Result::Open;
    struct stat info {};
    // Checks the opened descriptor, not the path, so type and size describe the very file that
    // will be read.
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(opened);
        return Result::Open;
    }
    *fd = opened;
    *size = static_cast<uint64_t>(info.st_size);
    return Result::Ok;
}

DescriptorSource::DescriptorSource(int fd, uint64_t size, bool owns) : ByteSource(size), fd_(fd), owns_(owns) {}

DescriptorSource::~DescriptorSource()
{
    if (owns_ && fd_ >= 0)
        ::close(fd_);
}

Result DescriptorSource::read(uint64_t offset, std::span<uint8_t> out)
{
    if (out.empty())
        return contains(offset, 0) ? Result::Ok : Result::Read;
    // off_t is signed; a larger offset would turn negative in the cast below.
    if (!contains(offset, out.size()) || offset > uint64_t{INT64_MAX})
        return Result::Read;
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t moved = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (moved < 0 && errno == EINTR)
            continue;
        // An error, or the file got shorter than its size said.
        if (moved <= 0)
            return Result::Read;
        done += static_cast<size_t>(moved);
    }
    return Result::Ok;
}

}  // namespace psd
