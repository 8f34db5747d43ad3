// The memory scope an entry point that reads a file runs in: every kernel
// block and bitmap the call allocates is charged to it, within the budget
// the kernel gives each load (krnMemBudget), and a call that failed after
// the kernel refused it memory for that budget or the allocation limit
// reports FLT_ERR_TOO_LARGE rather than a plain allocation failure.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "toolkit/toolkit.h"

namespace filter {

class LoadScope {
public:
    LoadScope() : scope_(krnMemScopeOpen(krnMemBudget())) {}
    ~LoadScope() { krnMemScopeClose(scope_); }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

    bool isOpen() const { return scope_ != nullptr; }
    // For worker threads of the call to join (krnMemScopeJoin).
    KrnMemScope* get() const { return scope_; }

    // The call's result as the caller sees it. Results of the caller's own
    // callbacks that are not failure codes pass unchanged.
    int32_t result(int32_t outcome) const
    {
        return outcome < 0 && krnMemScopeRefused(scope_) ? FLT_ERR_TOO_LARGE : outcome;
    }

private:
    KrnMemScope* scope_;
};

}  // namespace filter
