/*
 * Stores a writer's output in memory or in a file behind a descriptor, and lets earlier bytes be
 * overwritten or read back by offsets counted from the sink's start. In DescriptorSink the file
 * holds everything up to size_ - buffered_ and the buffer holds the rest; its append, rewrite,
 * flush and readBack all depend on that split. Its readBack reaches only flushed bytes, which is
 * why copyOut flushes first.
 */
#include "psd/byte_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "filter/filter.h"

namespace psd {

namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;

// pwrite may accept only part of the data, so the loop goes on with the remainder. A result of
// zero counts as failure; otherwise the loop could spin forever.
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

// Zero from pread means the file ended before the range did, which is an error because `out` must
// be filled completely.
int32_t readAllAt(int fd, std::span<uint8_t> out, uint64_t at)
{
    while (!out.empty()) {
        const ssize_t got = ::pread(fd, out.data(), out.size(), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return FLT_ERR_READ;
        out = out.subspan(static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    return FLT_SUCCESS;
}

// Subtracts instead of adding, so a huge offset plus length cannot wrap around; the first test
// keeps size - offset from going below zero.
bool inside(uint64_t offset, uint64_t length, uint64_t size)
{
    return offset <= size && length <= size - offset;
}

}  // namespace

int32_t ByteSink::flush()
{
    return FLT_SUCCESS;
}

int32_t MemorySink::append(std::span<const uint8_t> data)
{
    try {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NO_MEMORY;
    }
    // Reached only when the insert succeeded, so a failed append leaves size_ as it was.
    size_ += data.size();
    return FLT_SUCCESS;
}

int32_t MemorySink::rewrite(uint64_t offset, std::span<const uint8_t> data)
{
    if (!inside(offset, data.size(), bytes_.size()))
        return FLT_ERR_WRITE;
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
    return FLT_SUCCESS;
}

int32_t MemorySink::readBack(uint64_t offset, std::span<uint8_t> out) const
{
    if (!inside(offset, out.size(), bytes_.size()))
        return FLT_ERR_READ;
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
    return FLT_SUCCESS;
}

DescriptorSink::DescriptorSink(int fd, uint64_t start)
    : fd_(fd), start_(start), buffer_(new (std::nothrow) uint8_t[kBufferBytes])
{
}

DescriptorSink::~DescriptorSink()
{
    delete[] buffer_;
}

bool DescriptorSink::canSeekAndRead(int fd, uint64_t* offset)
{
    struct stat info {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR || (flags & O_APPEND) != 0)
        return false;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return false;
    *offset = static_cast<uint64_t>(at);
    return true;
}

int32_t DescriptorSink::flush()
{
    if (buffered_ == 0)
        return FLT_SUCCESS;
    // size_ includes the buffered bytes, so they belong just before its end: start 100, size 50
    // and 20 buffered write at 130. After a failure buffered_ is kept, and a later flush writes
    // the same bytes to the same place.
    const int32_t result = writeAllAt(fd_, std::span(buffer_, buffered_), start_ + size_ - buffered_);
    if (result == FLT_SUCCESS)
        buffered_ = 0;
    return result;
}

int32_t DescriptorSink::append(std::span<const uint8_t> data)
{
    // Large pieces, and all pieces when there is no buffer, go straight to the file. The flush
    // must come first: the buffered bytes precede this piece, and the buffer may only hold the
    // tail of the output.
    if (!buffer_ || data.size() >= kBufferBytes) {
        if (const int32_t flushed = flush(); flushed != FLT_SUCCESS)
            return flushed;
        const int32_t result = writeAllAt(fd_, data, start_ + size_);
        if (result == FLT_SUCCESS)
            size_ += data.size();
        return result;
    }
    // The piece is smaller than the whole buffer here, so it fits once the flush has emptied it.
    if (kBufferBytes - buffered_ < data.size())
        if (const int32_t flushed = flush(); flushed != FLT_SUCCESS)
            return flushed;
    std::memcpy(buffer_ + buffered_, data.data(), data.size());
    buffered_ += data.size();
    size_ += data.size();
    return FLT_SUCCESS;
}

int32_t DescriptorSink::rewrite(uint64_t offset, std::span<const uint8_t> data)
{
    if (!inside(offset, data.size(), size_))
        return FLT_ERR_WRITE;
    // The part before the buffer is in the file already; the rest is in the buffer.
    const uint64_t bufferAt = size_ - buffered_;
    // A range may straddle the split. With size 50 and 20 buffered the buffer begins at 30, so 8
    // bytes rewritten at 26 put 4 in the file and 4 at the front of the buffer.
    if (offset < bufferAt) {
        const size_t before = static_cast<size_t>(std::min<uint64_t>(data.size(), bufferAt - offset));
        if (const int32_t result = writeAllAt(fd_, data.first(before), start_ + offset); result != FLT_SUCCESS)
            return result;
        data = data.subspan(before);
        offset += before;
    }
    if (!data.empty())
        std::memcpy(buffer_ + (offset - bufferAt), data.data(), data.size());
    return FLT_SUCCESS;
}

int32_t DescriptorSink::readBack(uint64_t offset, std::span<uint8_t> out) const
{
    // The limit is the flushed part, not size_: being const, this method cannot flush, and it
    // refuses a range that touches the buffer.
    if (!inside(offset, out.size(), size_ - buffered_))
        return FLT_ERR_READ;
    return readAllAt(fd_, out, start_ + offset);
}

TemporaryFile::~TemporaryFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int32_t TemporaryFile::create()
{
    const char* folder = std::getenv("TMPDIR");
    if (!folder || !*folder)
        folder = "/tmp";
    try {
        std::string name = std::string(folder) + "/psdfilter-XXXXXX";
        // mkostemp replaces the X's in `name` itself, so the string must be writable and
        // afterwards holds the real path for unlink.
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return FLT_ERR_WRITE;
        ::unlink(name.c_str());
        fd_ = fd;
        return FLT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NO_MEMORY;
    }
}

// Stops at the first failed read or write and returns that code; `chunk` is freed on this path
// too.
int32_t copyOut(ByteSink& sink, WriteFunction write, void* user)
{
    if (const int32_t flushed = sink.flush(); flushed != FLT_SUCCESS)
        return flushed;
    uint8_t* chunk = new (std::nothrow) uint8_t[kBufferBytes];
    if (!chunk)
        return FLT_ERR_NO_MEMORY;
    int32_t result = FLT_SUCCESS;
    for (uint64_t done = 0; done < sink.size() && result == FLT_SUCCESS;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBufferBytes, sink.size() - done));
        result = sink.readBack(done, std::span(chunk, n));
        if (result == FLT_SUCCESS)
            result = write(user, chunk, n);
        done += n;
    }
    delete[] chunk;
    return result;
}

// The bound is the size taken when this source was made, so bytes appended to the sink later
// cannot be reached through it.
int32_t SinkSource::read(uint64_t offset, std::span<uint8_t> out)
{
    if (!contains(offset, out.size()))
        return FLT_ERR_READ;
    return sink_.readBack(offset, out);
}

}  // namespace psd
