// Random access to the bytes of a Photoshop file by 64-bit offsets: over a
// POSIX descriptor or a block of memory here, and over whatever a face
// gives (the filter's kernel files, filter/kernel_io.h; the public library's
// caller's reads). Every reader of the layout goes through one of these, so
// that every read is bounded by the size the source really has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psd/result.h"

namespace psd {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // The bytes the source holds; fixed for the source's life.
    uint64_t size() const { return size_; }

    // Whether [offset, offset + length) lies inside the source.
    bool contains(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }

    // Copies the bytes [offset, offset + out.size()) into `out`. Result::Ok;
    // Result::Read when the range is not inside the source or the read comes
    // back short (the bytes of `out` are then unspecified); Result::Seek when
    // a kernel file refuses the position.
    virtual Result read(uint64_t offset, std::span<uint8_t> out) = 0;

protected:
    explicit ByteSource(uint64_t size) : size_(size) {}

private:
    uint64_t size_;
};

// A block of memory the caller keeps alive for the source's life.
class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size);
    Result read(uint64_t offset, std::span<uint8_t> out) override;

private:
    const uint8_t* data_;
};

// An open descriptor, read with pread (so several sources may share one
// descriptor, and a source may be read from several threads). The source
// closes the descriptor when it ends if it owns it.
class DescriptorSource final : public ByteSource {
public:
    // Opens `path` read-only (O_CLOEXEC) and takes its size from fstat; only
    // regular files. Result::Ok, Result::Open. The descriptor is then owned
    // by the source the caller makes from it.
    static Result openPath(const char* path, int* fd, uint64_t* size);
    DescriptorSource(int fd, uint64_t size, bool owns);
    ~DescriptorSource() override;
    Result read(uint64_t offset, std::span<uint8_t> out) override;
    int descriptor() const { return fd_; }

private:
    int fd_;
    bool owns_;
};

}  // namespace psd
