// One budget of memory for every read of the process together: what all
// reads, streams and renders hold at once, on every thread and document,
// next to the budget each read has of its own. Parallel work (a tool that
// decodes several files at a time, a server's requests) then cannot add
// up past it: a read that would go over fails alone, with
// PSDFILTER_ERR_TOO_LARGE, and the others go on.
//
// A layer of its own over the reads' memory: each read's own budget is a
// scope opened inside the process's (nested scopes charge every level), so
// the budget needs nothing from the allocator but that nesting, and stays
// as it is when the reads' memory comes from another allocator that charges
// a scope the same way.
#pragma once

#include <cstdint>

#include "toolkit/toolkit.h"

namespace api {

// Sets the process's budget in bytes (0: none, the default); returns the
// previous one. Reads already running keep the budget they started in.
uint64_t setProcessBudget(uint64_t bytes);

// For the length of a read: the process's budget made the calling thread's
// scope, so that the read's own scope opens inside it (nothing when there
// is no process budget).
class ProcessBudgetScope {
public:
    ProcessBudgetScope();
    ~ProcessBudgetScope();
    ProcessBudgetScope(const ProcessBudgetScope&) = delete;
    ProcessBudgetScope& operator=(const ProcessBudgetScope&) = delete;

private:
    KrnMemScope* process_ = nullptr;  // held for the read
    KrnMemScope* previous_ = nullptr;
};

}  // namespace api
