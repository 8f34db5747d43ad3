// One budget of memory for every call of the process together: what all
// reads, streams and renders hold at once, on every thread and document,
// next to the budget each call has of its own. Parallel work (a tool that
// decodes several files at a time, a server's requests) then cannot add
// up past it: a call that would go over fails alone, with
// PSDFILTER_ERR_TOO_LARGE, and the others go on.
//
// An account of the core's memory (psd/memory.h) that each call's account
// is made within, so that every block a call allocates is charged to both,
// whatever allocator its document has.
#pragma once

#include <cstdint>

#include "psd/memory.h"

namespace api {

// Sets the process's budget in bytes (0: none, the default); returns the
// previous one. Calls already running keep the budget they started in.
uint64_t setProcessBudget(uint64_t bytes);

// The process's account for a call starting now, with a reference the
// caller gives back with release(); null when there is no budget.
psd::MemoryAccount* processAccount();

}  // namespace api
