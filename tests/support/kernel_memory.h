// The tests' route of the core and the public library through the kernel:
// its accounting (live blocks, scope peaks) and its fault injection are the
// tools the tests count allocations and reads with.
//
//   - Every test runs with an operation over the kernel's allocator current
//     on the main thread (installed once, before the first test), so that
//     core code a test calls directly allocates from the kernel, as it does
//     under the filter.
//   - CountedSource is a block of memory whose reads count as kernel reads
//     (krnFaultPoint), for sweeps of the core's reads.
//   - kernelOptions() opens public documents on the kernel's allocator, and
//     openCounted() over a source whose reads are counted so: the public
//     library's allocator and source interfaces, driven by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "api/psdfilter.h"
#include "psd/byte_source.h"

namespace fixture {

// Bytes in memory the caller keeps alive, read as kernel reads: a planned
// read fault fails the whole read.
class CountedSource final : public psd::ByteSource {
public:
    CountedSource(const uint8_t* data, size_t size);
    psd::Result read(uint64_t offset, std::span<uint8_t> out) override;

private:
    const uint8_t* data_;
};

// The public library's allocator over krnMemAlloc and krnMemFree.
const psdfilter_allocator* kernelAllocator();
// Open options with the kernel's allocator (and the default budget, or
// `budget`).
psdfilter_open_options kernelOptions(uint64_t budget = 0);
// Opens bytes the caller keeps alive through psdfilter_open_source, each
// read counted as a kernel read, on the kernel's allocator.
int openCounted(const uint8_t* data, size_t size, psdfilter_document** doc, uint64_t budget = 0);

}  // namespace fixture
