/*
 * Runs tasks on a fixed set of threads fed from one first-in, first-out queue. submit blocks while
 * the pool is full, and a worker makes room only after its task has ended. One mutex guards the
 * queue, the count of unfinished tasks and the stop flag.
 */
#include "cli/work_pool.h"

#include <algorithm>

namespace cli {

WorkPool::WorkPool(size_t threads)
{
    workers_.reserve(std::max<size_t>(threads, 1));
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i)
        workers_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool()
{
    {
        // Set under the lock, so a worker about to sleep cannot miss the change and leave join
        // waiting.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

size_t WorkPool::cores()
{
    return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

std::future<void> WorkPool::submit(std::function<void()> task)
{
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // With 4 workers, a ninth task waits here until one of the eight ends.
        roomFreed_.wait(lock, [this] { return unfinished_ < 2 * workers_.size(); });
        ++unfinished_;
        queue_.push_back(std::move(packaged));
    }
    wake_.notify_one();
    return done;
}

void WorkPool::work()
{
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Queued work is finished before the pool ends: a writer may still wait for it.
            if (queue_.empty())
                return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs outside the lock so that workers overlap; packaged_task puts an exception into the
        // future, so it does not end the thread.
        task();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --unfinished_;
        }
        roomFreed_.notify_one();
    }
}

WorkPool& WorkPool::shared(size_t threads)
{
    static WorkPool pool(threads);
    return pool;
}

}  // namespace cli
