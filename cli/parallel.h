// Runs independent jobs on up to N threads, and keeps a one-line progress
// report on standard error while they run, only when standard error is a
// terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace cli {

// The number of threads -j gives by default: PSDFILTER_JOBS when it is set
// (the share of the machine a process started beside others is given; a
// UsageError when it is no number from 1 to 1024), else the machine's cores.
int defaultJobs();

// Calls job(i) for every i below count, on at most `threads` threads at a
// time. Jobs must not throw.
void runParallel(size_t count, int threads, const std::function<void(size_t)>& job);

class Progress {
public:
    // `label` starts the line ("extracting"); `total` is the number of steps.
    Progress(std::string label, size_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // One more step done; `what` names it.
    void step(const std::string& what);
    // Within a long step: the fraction done of the whole work (0..1).
    void fraction(double done, const std::string& what);
    // Clears the line (also done by the destructor).
    void clear();

    static bool enabled();

private:
    void draw(const std::string& text, bool force);

    std::mutex mutex_;
    std::string label_;
    size_t total_;
    size_t done_ = 0;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace cli
