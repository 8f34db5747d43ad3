#include "filter/load/parallel_tasks.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "psd/try_result.h"

int32_t psdRunTasks(uint32_t count, uint32_t threads, KrnMemScope* scope, TaskFunction task, void* context)
{
    const uint32_t workers = std::min(std::max<uint32_t>(threads, 1), count);
    if (workers <= 1) {
        for (uint32_t i = 0; i < count; ++i)
            PSD_TRY(task(context, i));
        return FLT_SUCCESS;
    }
    std::atomic<uint32_t> next{0};
    std::mutex mutex;
    uint32_t failedAt = count;  // the lowest failed index so far
    int32_t failure = FLT_SUCCESS;
    auto work = [&] {
        for (uint32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            {
                // A task after a failure need not run: the failure is the answer.
                std::lock_guard<std::mutex> lock(mutex);
                if (i > failedAt)
                    continue;
            }
            const int32_t result = task(context, i);
            if (result != FLT_SUCCESS) {
                std::lock_guard<std::mutex> lock(mutex);
                if (i < failedAt) {
                    failedAt = i;
                    failure = result;
                }
            }
        }
    };
    // The helpers' handles live here: nothing is allocated for them.
    constexpr uint32_t kMostHelpers = 63;
    std::thread helpers[kMostHelpers];
    uint32_t started = 0;
    try {
        for (; started < std::min(workers - 1, kMostHelpers); ++started)
            helpers[started] = std::thread([&] {
                KrnMemScope* previous = krnMemScopeJoin(scope);
                work();
                krnMemScopeLeave(previous);
            });
    } catch (...) {
        // Fewer helpers (or none): the calling thread does what is left.
    }
    work();
    for (uint32_t h = 0; h < started; ++h)
        helpers[h].join();
    return failure;
}
