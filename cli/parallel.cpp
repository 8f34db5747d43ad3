/*
 * Spreads numbered jobs over a pool of threads and reports progress on one terminal line. Workers
 * draw indexes from a shared counter, so a slow job holds up only its own thread. Steps may be
 * reported from several threads, since the counts and the drawing share one mutex.
 */
#include "cli/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <thread>
#include <vector>

#include "cli/args.h"
#include "cli/messages.h"
#include "cli/text.h"

namespace cli {

int defaultJobs()
{
    if (const char* share = std::getenv("PSDFILTER_JOBS"); share && *share)
        return static_cast<int>(parseInteger("", share, 1, 1024, "PSDFILTER_JOBS"));
    // The standard lets this return 0 when the count is unknown.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min(cores, 256u));
}

void runParallel(size_t count, int threads, const std::function<void(size_t)>& job)
{
    // 3 jobs on 8 threads start 3 workers; a single worker is the caller's own thread, in index
    // order.
    const size_t workers = std::min(count, static_cast<size_t>(std::max(threads, 1)));
    if (workers <= 1) {
        for (size_t i = 0; i < count; ++i)
            job(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
                job(i);
        });
    }
    for (std::thread& thread : pool)
        thread.join();
}

bool Progress::enabled()
{
    return progressLineEnabled();
}

Progress::Progress(std::string label, size_t total) : label_(std::move(label)), total_(total) {}

Progress::~Progress()
{
    clear();
}

// Callers hold mutex_, which is not recursive, so this must not lock it.
void Progress::draw(const std::string& text, bool force)
{
    if (!enabled())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && shown_ && now - last_ < std::chrono::milliseconds(100))
        return;
    last_ = now;
    showProgressLine(text);
    shown_ = true;
}

void Progress::step(const std::string& what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    // The last step is forced, or the 100 ms limit could drop the final count.
    draw(label_ + " [" + std::to_string(done_) + "/" + std::to_string(total_) + "] " + what, done_ == total_);
}

void Progress::fraction(double done, const std::string& what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Truncated, so 0.999 shows 99%.
    const int percent = static_cast<int>(std::clamp(done, 0.0, 1.0) * 100.0);
    draw(label_ + " " + what + " " + std::to_string(percent) + "%", false);
}

void Progress::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (shown_)
        clearProgressLine();
    // Lets the next draw through without the 100 ms wait.
    shown_ = false;
}

}  // namespace cli
