// The process's worker-thread setting (toolkit.h).
#include <atomic>

#include "toolkit/toolkit.h"

namespace {

std::atomic<int32_t> workerThreads{1};

}  // namespace

extern "C" {

int32_t krnSetWorkerThreads(int32_t count)
{
    return workerThreads.exchange(count < 1 ? 1 : count);
}

int32_t krnWorkerThreads(void)
{
    return workerThreads.load();
}

}  // extern "C"
