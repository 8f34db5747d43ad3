// The tool's worker threads, the one place it starts them: the pool shared
// by every PNG the tool compresses at once (the bands of all images being
// written go into one queue, so an extract that writes several PNGs in
// parallel still runs no more compression threads than -j asks for), and
// the pools that run files and layers side by side (runParallel).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace cli {

class WorkPool {
public:
    explicit WorkPool(size_t threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Runs `task` on a worker; the future holds its end (and what it threw).
    // Waits while twice as many tasks as there are workers are queued or
    // running, so that the memory the tasks of all callers hold stays
    // bounded by the pool's size.
    std::future<void> submit(std::function<void()> task);

    size_t threads() const { return workers_.size(); }

    // The pool of the process, made with `threads` workers by the first call
    // (later calls get the same pool, whatever they ask for).
    static WorkPool& shared(size_t threads);

    // The machine's cores (at least 1).
    static size_t cores();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable roomFreed_;
    std::deque<std::packaged_task<void()>> queue_;
    size_t unfinished_ = 0;  // queued or running
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace cli
