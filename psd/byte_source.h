// Random access to the bytes of a Photoshop file by 64-bit offsets: over a
// kernel file (the filter), a POSIX descriptor or a block of memory (the
// public library). Every reader of the layout goes through one of these, so
// that every read is bounded by the size the source really has.
//
// Reads of the descriptor and memory sources count as kernel reads for fault
// injection (krnFaultPoint), so the tests' sweeps reach them as they reach
// kernel files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

    // Copies the bytes [offset, offset + out.size()) into `out`. FLT_SUCCESS;
    // FLT_ERR_READ when the range is not inside the source or the read comes
    // back short (the bytes of `out` are then unspecified); FLT_ERR_SEEK when
    // a kernel file refuses the position.
    virtual int32_t read(uint64_t offset, std::span<uint8_t> out) = 0;

protected:
    explicit ByteSource(uint64_t size) : size_(size) {}

private:
    uint64_t size_;
};

// A block of memory the caller keeps alive for the source's life.
class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size);
    int32_t read(uint64_t offset, std::span<uint8_t> out) override;

private:
    const uint8_t* data_;
};

// Bytes a caller has already read, for decoding a few fields through the
// shared record layouts: unlike MemorySource, its reads are not kernel
// reads and count nothing for fault injection.
class ReadBytes final : public ByteSource {
public:
    ReadBytes(const uint8_t* data, size_t size);
    int32_t read(uint64_t offset, std::span<uint8_t> out) override;

private:
    const uint8_t* data_;
};

// An open descriptor, read with pread (so several sources may share one
// descriptor, and a source may be read from several threads). The source
// closes the descriptor when it ends if it owns it.
class DescriptorSource final : public ByteSource {
public:
    // Opens `path` read-only (O_CLOEXEC) and takes its size from fstat; only
    // regular files. FLT_SUCCESS, FLT_ERR_OPEN. The descriptor is then owned
    // by the source the caller makes from it.
    static int32_t openPath(const char* path, int* fd, uint64_t* size);
    DescriptorSource(int fd, uint64_t size, bool owns);
    ~DescriptorSource() override;
    int32_t read(uint64_t offset, std::span<uint8_t> out) override;
    int descriptor() const { return fd_; }

private:
    int fd_;
    bool owns_;
};

// A kernel file handle the caller opened and closes. Its size comes from a
// 64-bit seek to the end (the position is put back); reads are the kernel's
// positioned reads (krnFileReadAt), so files of any size are read, several
// threads may read the source at once, the file's position is never moved,
// and the kernel's accounting and fault injection apply (a read counts as a
// seek and a read: FLT_ERR_SEEK and FLT_ERR_READ).
class KernelFileSource final : public ByteSource {
public:
    // The size of an open kernel file: FLT_SUCCESS, or FLT_ERR_SEEK when the
    // kernel cannot give it.
    static int32_t sizeOf(int32_t file, uint64_t* size);
    KernelFileSource(int32_t file, uint64_t size);
    int32_t read(uint64_t offset, std::span<uint8_t> out) override;
    int32_t file() const { return file_; }

private:
    int32_t file_;
};

}  // namespace psd
