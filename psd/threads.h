// Work on several threads: the one place threads are started, for the core
// and for the faces over it.
//
//   threadsFor  turns a caller's setting into a count: 0 (or less) is every
//               core the machine has.
//   Helpers     threads that run one body each, in the operation of the
//               thread that started them (psd/operation.h), so that what
//               they allocate is charged to the same call; a system that
//               gives fewer threads than asked gives fewer helpers, and the
//               caller's own thread still does the work that is left.
//   runTasks    independent pieces of one call (the channels of a layer).
//
// Ordered pipelines of bands, delivered on the calling thread, are
// psd/band_runner.h, on Helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "psd/operation.h"
#include "psd/result.h"

namespace psd {

// Threads one call takes at most, whatever the machine has.
inline constexpr uint32_t kMaxThreads = 64;

// `setting` threads, or every core for 0 (and below); 1 to kMaxThreads.
uint32_t threadsFor(int setting);

class Helpers {
public:
    Helpers() = default;
    ~Helpers() { join(); }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Starts up to `count` threads (at most kMaxThreads - 1), helper k
    // (1-based) running body(k); the body is kept until join(). Returns how
    // many started. Once only, until join().
    uint32_t start(uint32_t count, std::function<void(uint32_t helper)> body);
    // Waits for every helper to end.
    void join();
    uint32_t started() const { return started_; }

private:
    // The helpers' handles live here: nothing is allocated for them.
    std::thread threads_[kMaxThreads - 1];
    uint32_t started_ = 0;
    std::function<void(uint32_t helper)> body_;
};

// Runs task(i) for every i below `count` on up to `threads` threads (the
// calling thread among them; 1 runs them in order on it alone). The result
// is that of the lowest i whose task failed, as running them in order gives,
// whatever thread met its failure first: a task above a failed one is not
// started, one below it still runs. Result::Ok when every task succeeded.
// `worker` numbers the thread a task runs on (0 the caller's, up to
// threads - 1), for state a thread keeps from one task to the next.
Result runTasks(uint32_t count, uint32_t threads, const std::function<Result(uint32_t index, uint32_t worker)>& task);
Result runTasks(uint32_t count, uint32_t threads, const std::function<Result(uint32_t index)>& task);

}  // namespace psd
