// Kernel memory blocks and bitmap storage, with live counts, an allocation
// limit and per-load memory scopes, so that sizes taken from a hostile file
// cannot exhaust the machine.
//
// Every block carries a small header naming the scope it was charged to and
// its size, so that a free gives the bytes back to the right scope even on
// another thread or after the scope was closed. Under AddressSanitizer the
// header is poisoned while the block lives, so that a write just before a
// block is still reported. A scope lives until it is
// closed and its last charged block is freed; a nested scope keeps its
// parent alive the same way.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <sanitizer/asan_interface.h>

#include "toolkit/kernel_internal.h"

struct KrnMemScope {
    size_t budget;
    KrnMemScope* parent;                 // the scope it was opened in, or null
    std::atomic<size_t> live{0};
    std::atomic<size_t> peak{0};
    std::atomic<int32_t> references{1};  // the opener's, one per charged block, one per child
    std::atomic<bool> refused{false};
};

namespace {

std::atomic<int32_t> liveBlocks{0};
std::atomic<int32_t> liveStorages{0};
std::atomic<size_t> limit{size_t{1} << 30};
// Four times the allocation limit: the largest layer the limit lets the
// kernel make (a 24-bit bitmap of 1 GiB, 358 M pixels) needs its four planes,
// the bitmap and the transparency copy, about 2.9 GiB, so every image the
// limit admits still loads, while no single load takes more than 4 GiB.
std::atomic<size_t> defaultBudget{size_t{4} << 30};

thread_local KrnMemScope* currentScope = nullptr;
thread_local size_t lastClosedPeak = 0;

struct alignas(std::max_align_t) BlockHeader {
    KrnMemScope* scope;
    size_t bytes;
};

void releaseScope(KrnMemScope* scope)
{
    while (scope && scope->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        KrnMemScope* parent = scope->parent;
        delete scope;
        scope = parent;
    }
}

void raisePeak(KrnMemScope* scope, size_t live)
{
    size_t peak = scope->peak.load(std::memory_order_relaxed);
    while (live > peak && !scope->peak.compare_exchange_weak(peak, live, std::memory_order_relaxed))
        ;
}

void uncharge(KrnMemScope* from, KrnMemScope* until, size_t bytes)
{
    for (KrnMemScope* s = from; s != until; s = s->parent)
        s->live.fetch_sub(bytes, std::memory_order_relaxed);
}

// Charges `bytes` to the calling thread's scope and every scope it is nested
// in. False, charging nothing and marking the scope that said no, when one
// of them would go above its budget.
bool charge(KrnMemScope* scope, size_t bytes)
{
    for (KrnMemScope* s = scope; s; s = s->parent) {
        const size_t live = s->live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        if (live > s->budget || live < bytes) {
            s->live.fetch_sub(bytes, std::memory_order_relaxed);
            uncharge(scope, s, bytes);
            s->refused.store(true, std::memory_order_relaxed);
            if (s != scope)
                scope->refused.store(true, std::memory_order_relaxed);
            return false;
        }
        raisePeak(s, live);
    }
    return true;
}

void* allocateZeroed(size_t bytes)
{
    KrnMemScope* scope = currentScope;
    if (bytes > limit.load(std::memory_order_relaxed) || bytes > SIZE_MAX - sizeof(BlockHeader)) {
        if (scope)
            scope->refused.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    if (krn::faultHit(KRN_FAULT_ALLOC))
        return nullptr;
    if (scope && !charge(scope, bytes))
        return nullptr;
    auto* header = static_cast<BlockHeader*>(std::calloc(sizeof(BlockHeader) + bytes, 1));
    if (!header) {
        if (scope)
            uncharge(scope, nullptr, bytes);
        return nullptr;
    }
    header->scope = scope;
    header->bytes = bytes;
    if (scope)
        scope->references.fetch_add(1, std::memory_order_relaxed);
    ASAN_POISON_MEMORY_REGION(header, sizeof(BlockHeader));
    return header + 1;
}

void freeBlock(void* block)
{
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    ASAN_UNPOISON_MEMORY_REGION(header, sizeof(BlockHeader));
    if (KrnMemScope* scope = header->scope) {
        uncharge(scope, nullptr, header->bytes);
        releaseScope(scope);
    }
    std::free(header);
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
    freeBlock(storage);
    liveStorages.fetch_sub(1, std::memory_order_relaxed);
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
    freeBlock(block);
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

size_t krnMemSetLimit(size_t newLimit)
{
    return limit.exchange(newLimit);
}

size_t krnMemLimit(void)
{
    return limit.load();
}

size_t krnMemSetBudget(size_t budget)
{
    return defaultBudget.exchange(budget);
}

size_t krnMemBudget(void)
{
    return defaultBudget.load();
}

KrnMemScope* krnMemScopeOpen(size_t budget)
{
    auto* scope = new (std::nothrow) KrnMemScope{budget, currentScope};
    if (!scope)
        return nullptr;
    if (scope->parent)
        scope->parent->references.fetch_add(1, std::memory_order_relaxed);
    currentScope = scope;
    return scope;
}

void krnMemScopeClose(KrnMemScope* scope)
{
    if (!scope)
        return;
    if (currentScope == scope)
        currentScope = scope->parent;
    lastClosedPeak = scope->peak.load();
    releaseScope(scope);
}

KrnMemScope* krnMemScopeJoin(KrnMemScope* scope)
{
    KrnMemScope* previous = currentScope;
    currentScope = scope;
    return previous;
}

void krnMemScopeLeave(KrnMemScope* previous)
{
    currentScope = previous;
}

size_t krnMemScopeLive(const KrnMemScope* scope)
{
    return scope ? scope->live.load() : 0;
}

size_t krnMemScopePeak(const KrnMemScope* scope)
{
    return scope ? scope->peak.load() : 0;
}

int32_t krnMemScopeRefused(const KrnMemScope* scope)
{
    return scope && scope->refused.load() ? 1 : 0;
}

size_t krnMemLastScopePeak(void)
{
    return lastClosedPeak;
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
