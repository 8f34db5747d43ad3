/*
 * Routes allocations and reads of the core and the public library to the kernel's counters and
 * planned faults. One KernelOperation spans the whole test run, while the C callbacks are handed
 * out through kernelOptions() and openCounted(). A non-empty read passes the fault point first,
 * then its range check, and copies nothing when either fails.
 */
#include "tests/support/kernel_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "filter/kernel_memory.h"
#include "toolkit/toolkit.h"

namespace fixture {

namespace {

// The operation every test's core code runs in, on the main thread.
class KernelMemoryEnvironment final : public testing::Environment {
public:
    void SetUp() override { operation_ = std::make_unique<filter::KernelOperation>(); }
    void TearDown() override { operation_.reset(); }

private:
    std::unique_ptr<filter::KernelOperation> operation_;
};

// Registers during static initialisation; googletest owns the object and deletes it, so nothing
// here may.
[[maybe_unused]] testing::Environment* const kKernelMemory =
    testing::AddGlobalTestEnvironment(new KernelMemoryEnvironment);

void* kernelAllocate(void*, size_t bytes)
{
    return krnMemAlloc(bytes);
}

void kernelRelease(void*, void* block)
{
    krnMemFree(block);
}

struct CountedBytes {
    const uint8_t* data;
    size_t size;
};

int readCounted(void* user, uint64_t offset, void* buffer, size_t count)
{
    const auto* bytes = static_cast<const CountedBytes*>(user);
    // The offset is tested before the subtraction so that it cannot wrap: with size 10, offset 8
    // and count 3, 3 > 2 fails the read.
    if (krnFaultPoint(KRN_FAULT_READ) || offset > bytes->size || count > bytes->size - offset)
        return -1;
    std::memcpy(buffer, bytes->data + offset, count);
    return 0;
}

void closeCounted(void* user)
{
    delete static_cast<CountedBytes*>(user);
}

}  // namespace

// Null data gets size 0, so a non-empty read fails its range check before `data_` is dereferenced.
CountedSource::CountedSource(const uint8_t* data, size_t size) : ByteSource(data ? size : 0), data_(data) {}

psd::Result CountedSource::read(uint64_t offset, std::span<uint8_t> out)
{
    // Empty reads return ahead of the fault point, so a sweep does not count them.
    if (out.empty())
        return contains(offset, 0) ? psd::Result::Ok : psd::Result::Read;
    if (krnFaultPoint(KRN_FAULT_READ) || !contains(offset, out.size()))
        return psd::Result::Read;
    std::memcpy(out.data(), data_ + offset, out.size());
    return psd::Result::Ok;
}

const psdfilter_allocator* kernelAllocator()
{
    static const psdfilter_allocator allocator{sizeof(psdfilter_allocator), kernelAllocate, kernelRelease, nullptr};
    return &allocator;
}

psdfilter_open_options kernelOptions(uint64_t budget)
{
    psdfilter_open_options options{};
    options.size = sizeof options;
    options.allocator = kernelAllocator();
    options.memory_budget = budget;
    return options;
}

int openCounted(const uint8_t* data, size_t size, psdfilter_document** doc, uint64_t budget)
{
    psdfilter_source source{};
    source.size = sizeof source;
    source.length = size;
    source.read = readCounted;
    source.close = closeCounted;
    // Released by closeCounted; it holds just a pointer and a size, and the bytes stay the
    // caller's.
    source.user = new CountedBytes{data, size};
    const psdfilter_open_options options = kernelOptions(budget);
    return psdfilter_open_source(&source, &options, doc);
}

}  // namespace fixture
