// Independent pieces of one load (the channels of a layer) done on the
// calling thread and, when the host allows threads, on helper threads that
// charge the load's memory scope.
#pragma once

#include <cstdint>
#include <functional>

#include "toolkit/toolkit.h"

// Runs task(i) for every i below `count` on up to `threads` threads (the
// calling thread among them; 1 runs them in order on it alone). Helpers join
// `scope` while they work. The result is that of the lowest i whose task
// failed, as running them in order would give, or FLT_SUCCESS. A system that
// gives no thread leaves the work to the calling thread.
int32_t psdRunTasks(uint32_t count, uint32_t threads, KrnMemScope* scope,
                    const std::function<int32_t(uint32_t index)>& task);
