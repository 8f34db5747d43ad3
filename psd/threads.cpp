/*
 * Spreads numbered tasks over the calling thread and its helpers. Each worker draws the next index
 * from a shared atomic counter, so no task is bound to a helper that failed to start, and a mutex
 * guards the lowest failed index with its result.
 */
#include "psd/threads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

namespace psd {

uint32_t threadsFor(int setting)
{
    uint32_t threads = setting > 0 ? static_cast<uint32_t>(setting) : std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that 1.
    return std::clamp<uint32_t>(threads, 1, kMaxThreads);
}

uint32_t Helpers::start(uint32_t count, std::function<void(uint32_t helper)> body)
{
    body_ = std::move(body);
    // Fetched here, on the starting thread, because the helpers must join this thread's operation.
    Operation* const operation = Operation::current();
    const uint32_t wanted = std::min<uint32_t>(count, kMaxThreads - 1);
    while (started_ < wanted) {
        const uint32_t helper = started_ + 1;
        try {
            threads_[started_] = std::thread([this, operation, helper] {
                const OperationScope joined(operation);
                body_(helper);
            });
        } catch (const std::system_error&) {
            break;  // fewer helpers: the caller's thread does what is left
        }
        // Counted only once the thread exists, so join() meets no empty handle.
        ++started_;
    }
    return started_;
}

void Helpers::join()
{
    for (uint32_t h = 0; h < started_; ++h)
        threads_[h].join();
    started_ = 0;
    body_ = nullptr;
}

Result runTasks(uint32_t count, uint32_t threads, const std::function<Result(uint32_t index)>& task)
{
    return runTasks(count, threads, [&task](uint32_t index, uint32_t) { return task(index); });
}

Result runTasks(uint32_t count, uint32_t threads, const std::function<Result(uint32_t index, uint32_t worker)>& task)
{
    const uint32_t workers = std::min(std::max<uint32_t>(threads, 1), count);
    if (workers <= 1) {
        for (uint32_t i = 0; i < count; ++i) {
            const Result result = task(i, 0);
            if (result != Result::Ok)
                return result;
        }
        return Result::Ok;
    }
    std::atomic<uint32_t> next{0};
    std::mutex mutex;
    uint32_t failedAt = count;  // the lowest failed index so far
    Result failure = Result::Ok;
    auto work = [&](uint32_t worker) {
        for (uint32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // After a failure at 5, task 7 is skipped but task 3 still runs, and its failure
                // would replace that of 5.
                if (i > failedAt)
                    continue;  // a failure below is the answer
            }
            const Result result = task(i, worker);
            if (result != Result::Ok) {
                std::lock_guard<std::mutex> lock(mutex);
                if (i < failedAt) {
                    failedAt = i;
                    failure = result;
                }
            }
        }
    };
    Helpers helpers;
    helpers.start(workers - 1, work);
    work(0);
    // Must precede the return: helpers use these locals by reference, and failure is read without
    // the lock.
    helpers.join();
    return failure;
}

}  // namespace psd
