// Independent pieces of one load (the channels of a layer) done on the
// calling thread and, when the host allows threads, on helper threads that
// charge the load's memory scope.
#pragma once

#include <cstdint>

#include "toolkit/toolkit.h"

// One piece of work: FLT_SUCCESS or a failure code.
using TaskFunction = int32_t (*)(void* context, uint32_t index);

// Runs task(context, i) for every i below `count` on up to `threads` threads
// (the calling thread among them; 1 runs them in order on it alone).
// Helpers join `scope` while they work. The result is that of the lowest i
// whose task failed, as running them in order would give, or FLT_SUCCESS.
// A system that gives no thread leaves the work to the calling thread.
// Nothing here allocates or throws.
int32_t psdRunTasks(uint32_t count, uint32_t threads, KrnMemScope* scope, TaskFunction task, void* context);

// The same for a callable `task(index)`, held by reference for the call.
template <typename Task>
int32_t psdRunTasks(uint32_t count, uint32_t threads, KrnMemScope* scope, Task& task)
{
    return psdRunTasks(count, threads, scope,
                       [](void* context, uint32_t index) -> int32_t { return (*static_cast<Task*>(context))(index); },
                       &task);
}
