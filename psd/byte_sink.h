// Where a writer's bytes go: a POSIX descriptor or a block of memory. The
// writer appends bytes in order and, for the few fields it learns only
// after what follows them (a section's length, a channel's length), goes
// back and rewrites bytes it has already written; so a sink is seekable.
// A stream that is not (a pipe) is written through a temporary file or a
// memory sink and copied out by the caller.
//
// Errors: FLT_ERR_WRITE for a short or failed write (a full disk, a file
// size limit), FLT_ERR_NO_MEMORY for a memory sink that cannot grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { size_ = 0; return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// An open, seekable descriptor the caller owns, written with pwrite from
// the offset it stands at when the sink is made (0 for a new file).
class DescriptorSink final : public ByteSink {
public:
    explicit DescriptorSink(int fd, uint64_t start = 0);
    int32_t append(std::span<const uint8_t> data) override;
    int32_t rewrite(uint64_t offset, std::span<const uint8_t> data) override;

private:
    int fd_;
    uint64_t start_;
};

}  // namespace psd
