/*
 * Gives the core the kernel's allocator, joining the given memory scope around each allocation so
 * that the block is charged there.
 */
#include "filter/kernel_memory.h"

namespace filter {

namespace {

void* allocateInScope(void* context, size_t bytes)
{
    auto* scope = static_cast<KrnMemScope*>(context);
    if (!scope)
        return krnMemAlloc(bytes);
    KrnMemScope* const previous = krnMemScopeJoin(scope);
    void* block = krnMemAlloc(bytes);
    // Runs even when the allocation gave null.
    krnMemScopeLeave(previous);
    return block;
}

void releaseBlock(void*, void* block)
{
    krnMemFree(block);
}

}  // namespace

psd::Allocator kernelAllocator(KrnMemScope* scope)
{
    return psd::Allocator{allocateInScope, releaseBlock, scope};
}

}  // namespace filter
