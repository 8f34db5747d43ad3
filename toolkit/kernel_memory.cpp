// Kernel memory blocks and bitmap storage, with live counts and an
// allocation limit so that sizes taken from a hostile file cannot exhaust the
// machine.
#include <atomic>
#include <cstdlib>

#include "toolkit/kernel_internal.h"

namespace {

std::atomic<int32_t> liveBlocks{0};
std::atomic<int32_t> liveStorages{0};
std::atomic<size_t> limit{size_t{1} << 30};

void* allocateZeroed(size_t bytes)
{
    if (bytes > limit.load(std::memory_order_relaxed))
        return nullptr;
    if (krn::faultHit(KRN_FAULT_ALLOC))
        return nullptr;
    return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

}  // namespace

namespace krn {

uint8_t* allocateStorage(size_t bytes)
{
    auto* storage = static_cast<uint8_t*>(allocateZeroed(bytes));
    if (storage)
        liveStorages.fetch_add(1, std::memory_order_relaxed);
    return storage;
}

void freeStorage(uint8_t* storage)
{
    if (!storage)
        return;
    std::free(storage);
    liveStorages.fetch_sub(1, std::memory_order_relaxed);
}

size_t allocationLimit()
{
    return limit.load(std::memory_order_relaxed);
}

}  // namespace krn

extern "C" {

void* krnMemAlloc(size_t size)
{
    void* block = allocateZeroed(size);
    if (block)
        liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void krnMemFree(void* block)
{
    if (!block)
        return;
    std::free(block);
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

size_t krnMemSetLimit(size_t newLimit)
{
    return limit.exchange(newLimit);
}

int32_t krnLiveMemoryBlocks(void)
{
    return liveBlocks.load();
}

int32_t krnLiveBitmapStorages(void)
{
    return liveStorages.load();
}

}  // extern "C"
