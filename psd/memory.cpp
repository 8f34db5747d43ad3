/*
 * Hands out memory charged against budgets, putting a header before each block so that freeing
 * needs only the pointer and credits the account that paid, whichever operation is current by
 * then. Accounts are reference counted: a live block holds a reference to its account, and an
 * account holds one to the account it lies within, so neither disappears while still needed. The
 * counters are atomic.
 */
#include "psd/memory.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>

#include "psd/operation.h"

namespace psd {

namespace {

// What stands before each block: the account it was charged to and its size.
// Under AddressSanitizer the header is poisoned while the block lives, so
// that a write just before a block is still reported.
struct alignas(std::max_align_t) BlockHeader {
    // The alignment also pads the header's size, so the block right after it is aligned for any
    // ordinary type.
    MemoryAccount* account;
    size_t bytes;
};

void* systemAllocate(void*, size_t bytes)
{
    return std::calloc(bytes, 1);
}

void systemRelease(void*, void* block)
{
    std::free(block);
}

// The account of code that runs with no operation: calloc and free, no
// budget, never ended.
MemoryAccount* processAccount()
{
    // Initialised once, even with several threads; its first reference is never given up.
    static MemoryAccount* const account = MemoryAccount::make(systemAllocator(), SIZE_MAX);
    return account;
}

}  // namespace

Allocator systemAllocator()
{
    return Allocator{systemAllocate, systemRelease, nullptr};
}

MemoryAccount* MemoryAccount::make(const Allocator& allocator, size_t budget, MemoryAccount* within)
{
    auto* account = new (std::nothrow) MemoryAccount(allocator, budget, within);
    if (account && within)
        within->retain();
    return account;
}

MemoryAccount::~MemoryAccount()
{
    if (within_)
        within_->release();
}

void MemoryAccount::release()
{
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

bool MemoryAccount::charge(size_t bytes)
{
    // The enclosing account is charged first and refunded if this one then refuses, so a failed
    // charge leaves both totals as they were.
    if (within_ && !within_->chargeOwn(bytes)) {
        refusedWithin_.store(true, std::memory_order_relaxed);
        refused_.store(true, std::memory_order_relaxed);
        return false;
    }
    if (!chargeOwn(bytes)) {
        if (within_)
            within_->live_.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void MemoryAccount::uncharge(size_t bytes)
{
    live_.fetch_sub(bytes, std::memory_order_relaxed);
    if (within_)
        within_->live_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool MemoryAccount::chargeOwn(size_t bytes)
{
    // Adding before testing stops two threads from both claiming the same remaining budget. With
    // budget 100 and 90 live, a charge of 20 reaches 110 and is taken back. A sum below bytes
    // means the counter wrapped.
    const size_t live = live_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (live > budget_ || live < bytes) {
        live_.fetch_sub(bytes, std::memory_order_relaxed);
        refused_.store(true, std::memory_order_relaxed);
        return false;
    }
    size_t peak = peak_.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once another thread has stored a higher
    // value.
    while (live > peak && !peak_.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return true;
}

void* MemoryAccount::allocate(size_t bytes)
{
    // Only the caller's bytes are charged, not the header.
    if (bytes > SIZE_MAX - sizeof(BlockHeader) || !charge(bytes))
        return nullptr;
    auto* header = static_cast<BlockHeader*>(allocator_.allocate(allocator_.context, sizeof(BlockHeader) + bytes));
    if (!header) {
        uncharge(bytes);
        return nullptr;
    }
    header->account = this;
    header->bytes = bytes;
    references_.fetch_add(1, std::memory_order_relaxed);
    ASAN_POISON_MEMORY_REGION(header, sizeof(BlockHeader));
    return header + 1;
}

void MemoryAccount::free(void* block)
{
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    ASAN_UNPOISON_MEMORY_REGION(header, sizeof(BlockHeader));
    MemoryAccount* account = header->account;
    account->uncharge(header->bytes);
    account->allocator_.release(account->allocator_.context, header);
    // This must come last: it may delete the account, whose allocator has just been used.
    account->release();
}

void* allocate(size_t bytes)
{
    Operation* operation = Operation::current();
    MemoryAccount* account = operation && operation->account() ? operation->account() : processAccount();
    return account ? account->allocate(bytes) : nullptr;
}

void release(void* block)
{
    if (block)
        MemoryAccount::free(block);
}

}  // namespace psd
