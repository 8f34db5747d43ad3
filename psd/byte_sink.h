// Where a writer's bytes go: a POSIX descriptor or a block of memory. The
// writer appends bytes in order and, for the few fields it learns only
// after what follows them (a section's length, a channel's length), goes
// back and rewrites bytes it has already written; so a sink is seekable.
// What a sink holds can be read back (the merged image of an edited
// document is rendered from the layers just written). A stream that is not
// seekable (a pipe) is written through a temporary file (SpooledSink) and
// copied out at the end.
//
// Errors: FLT_ERR_WRITE for a short or failed write (a full disk, a file
// size limit), FLT_ERR_NO_MEMORY for a memory sink that cannot grow,
// FLT_ERR_READ for a read back outside what was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "psd/byte_source.h"

namespace psd {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    // Appends the bytes. FLT_SUCCESS or an error.
    virtual int32_t append(std::span<const uint8_t> data) = 0;
    // Rewrites bytes already appended, from `offset`. FLT_SUCCESS or an error.
    virtual int32_t rewrite(uint64_t offset, std::span<const uint8_t> data) = 0;
    // Writes out what the sink holds back (a buffer). FLT_SUCCESS or an error.
    virtual int32_t flush();
    // Copies bytes already appended into `out`, after a flush. Safe from
    // several threads at once while nothing is appended or rewritten.
    virtual int32_t readBack(uint64_t offset, std::span<uint8_t> out) const = 0;
    // Bytes appended so far.
    uint64_t size() const { return size_; }

protected:
    ByteSink() = default;
    uint64_t size_ = 0;
};

// Bytes gathered in memory.
class MemorySink final : public ByteSink {
public:
    MemorySink() = default;
    int32_t append(std::span<const uint8_t> data) override;
    int32_t rewrite(uint64_t offset, std::span<const uint8_t> data) override;
    int32_t readBack(uint64_t offset, std::span<uint8_t> out) const override;
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { size_ = 0; return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// An open descriptor the caller owns, seekable and open for reading and
// writing, written with pwrite from the offset it stands at when the sink
// is made (0 for a new file). Appends gather in a buffer of 1 MiB that is
// written when full, before a read back, and by flush().
class DescriptorSink final : public ByteSink {
public:
    explicit DescriptorSink(int fd, uint64_t start = 0);
    ~DescriptorSink() override;
    int32_t append(std::span<const uint8_t> data) override;
    int32_t rewrite(uint64_t offset, std::span<const uint8_t> data) override;
    int32_t flush() override;
    int32_t readBack(uint64_t offset, std::span<uint8_t> out) const override;
    int descriptor() const { return fd_; }
    uint64_t start() const { return start_; }

    // Whether a descriptor can take a DescriptorSink at its current
    // offset: a regular file open for reading and writing, not for
    // appending (which would ignore the offsets given).
    static bool canSeekAndRead(int fd, uint64_t* offset);

private:
    int fd_;
    uint64_t start_;
    uint8_t* buffer_ = nullptr;    // kBufferBytes, or null when it could not be made
    size_t buffered_ = 0;          // bytes held, the last of those appended
};

// A temporary file, removed from its folder as soon as it is made (so that
// nothing is left behind however the process ends), in $TMPDIR or /tmp: for
// outputs that cannot be written at random places. FLT_SUCCESS, or
// FLT_ERR_WRITE when no such file can be made.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    int32_t create();
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

// Hands the bytes a sink holds, in order, to `write` (pieces of at most
// 1 MiB), after a flush of the sink. FLT_SUCCESS, the sink's error, or
// `write`'s own code when it returns another than FLT_SUCCESS.
using WriteFunction = int32_t (*)(void* user, const uint8_t* data, size_t size);
int32_t copyOut(ByteSink& sink, WriteFunction write, void* user);

// A sink's bytes as a source, for reading back what was written: its size
// is the sink's when the source is made (after a flush of the sink).
class SinkSource final : public ByteSource {
public:
    explicit SinkSource(const ByteSink& sink) : ByteSource(sink.size()), sink_(sink) {}
    int32_t read(uint64_t offset, std::span<uint8_t> out) override;

private:
    const ByteSink& sink_;
};

}  // namespace psd
