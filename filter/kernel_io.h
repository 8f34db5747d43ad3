// The kernel's files as the core's byte source and sink: what the filter
// reads a file through and writes a save through, so that the kernel's
// accounting and fault injection reach every read and write of the core.
#pragma once

#include <cstdint>
#include <span>

#include "psd/byte_sink.h"
#include "psd/byte_source.h"

namespace filter {

// A kernel file handle the caller opened and closes. Its size comes from a
// 64-bit seek to the end (the position is put back); reads are the kernel's
// positioned reads (krnFileReadAt), so files of any size are read, several
// threads may read the source at once, the file's position is never moved,
// and the kernel's accounting and fault injection apply (a read counts as a
// seek and a read: Result::Seek and Result::Read).
class KernelFileSource final : public psd::ByteSource {
public:
    // The size of an open kernel file: Result::Ok, or Result::Seek when the
    // kernel cannot give it.
    static psd::Result sizeOf(int32_t file, uint64_t* size);
    KernelFileSource(int32_t file, uint64_t size);
    psd::Result read(uint64_t offset, std::span<uint8_t> out) override;
    int32_t file() const { return file_; }

private:
    int32_t file_;
};

// A kernel file the caller opened for writing and closes, written from
// `position`, where the file stands (the bytes before it count as written:
// a rewrite may reach them; offsets are the file's). Appends that end within
// the kernel's 32-bit positions go through krnFileWrite at the file's
// position; appends beyond go through krnFileWriteAt at their offset, so a
// file may pass 2 GiB. A rewrite seeks to its offset, writes and seeks back
// to the end. Result::Write for a short write, Result::Seek for a refused
// seek.
class KernelFileSink final : public psd::ByteSink {
public:
    explicit KernelFileSink(int32_t file, uint64_t position = 0);
    psd::Result append(std::span<const uint8_t> data) override;
    psd::Result rewrite(uint64_t offset, std::span<const uint8_t> data) override;
    // Through the kernel's positioned reads: the file must be open for reading too.
    psd::Result readBack(uint64_t offset, std::span<uint8_t> out) const override;

private:
    // Writes the bytes that belong at offset `at`.
    bool writeOut(std::span<const uint8_t> data, uint64_t at);

    int32_t file_;
};

}  // namespace filter
