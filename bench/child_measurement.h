// Runs a piece of work in a child process of its own, so that the peak
// resident size getrusage reports (ru_maxrss) is that work's alone, and
// hands back what it measured through a pipe.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "toolkit/toolkit.h"

namespace bench {

struct ChildMeasurement {
    long peakKilobytes = -1;  // -1 when the child could not be run or report
    size_t scopePeak = 0;     // the peak live kernel memory of the work's last memory scope
    int32_t result = 0;       // what the work returned
    double milliseconds = 0;
};

inline ChildMeasurement inChild(const std::function<int32_t()>& work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const auto start = std::chrono::steady_clock::now();
        ChildMeasurement m;
        m.result = work();
        m.scopePeak = krnMemLastScopePeak();
        m.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        m.peakKilobytes = usage.ru_maxrss;
        ::_exit(::write(fds[1], &m, sizeof m) == sizeof m ? 0 : 2);
    }
    ::close(fds[1]);
    ChildMeasurement m;
    if (child < 0 || ::read(fds[0], &m, sizeof m) != sizeof m)
        m = ChildMeasurement{};
    ::close(fds[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return m;
}

}  // namespace bench
