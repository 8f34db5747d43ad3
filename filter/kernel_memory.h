// The core's memory under the filter: the kernel's. Every entry point runs
// the core in an operation whose allocator is krnMemAlloc, so that the
// kernel's accounting, allocation limit, per-load budget and fault injection
// reach every block of the core, on whichever thread allocates it.
#pragma once

#include "psd/memory.h"
#include "psd/operation.h"
#include "toolkit/toolkit.h"

namespace filter {

// Blocks from krnMemAlloc charged to `scope` (the call's memory scope, joined
// for each allocation so that a helper thread charges it too; null: the
// allocating thread's own scope).
psd::Allocator kernelAllocator(KrnMemScope* scope);

// The operation of one entry point, current on the calling thread while it
// lives: the kernel's allocator (no budget of the core's own: the kernel's
// scope holds it), the detail of a failure (which the filter does not pass
// on).
class KernelOperation {
public:
    explicit KernelOperation(KrnMemScope* scope = nullptr) : operation_(kernelAllocator(scope)), current_(&operation_) {}
    KernelOperation(const KernelOperation&) = delete;
    KernelOperation& operator=(const KernelOperation&) = delete;

    bool ready() const { return operation_.ready(); }
    psd::Operation& get() { return operation_; }

private:
    psd::Operation operation_;
    psd::OperationScope current_;
};

}  // namespace filter
