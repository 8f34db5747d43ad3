// What every fuzz harness shares: a sane allocation limit, the check that a
// run leaves no memory block, bitmap storage or file behind, and a way to
// take small choices (a depth, an index) from the input's last bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/entry_calls.h"
#include "psd/result.h"
#include "toolkit/toolkit.h"

namespace robust {

// The largest single allocation a harness lets the kernel grant: size fields
// from the input cannot make a run exhaust the machine or crawl.
constexpr size_t kHarnessAllocationLimit = size_t{32} << 20;
// The live kernel memory one entry call may hold at once: a few of the
// largest allocations.
constexpr size_t kHarnessLoadBudget = 4 * kHarnessAllocationLimit;
// Targets a harness makes are capped so that one input cannot deliver
// gigabytes of rows; the file itself is passed unchanged.
constexpr int64_t kMaxTargetWidth = 1 << 16;
constexpr int32_t kMaxTargetHeight = 256;

[[noreturn]] inline void finding(const char* what, int64_t a = 0, int64_t b = 0)
{
    std::fprintf(stderr, "psdfilter fuzz finding: %s (%lld, %lld)\n", what, static_cast<long long>(a),
                 static_cast<long long>(b));
    std::abort();
}

// Whether a result of the core is one of its codes.
inline bool knownResult(psd::Result result)
{
    psd::Result known = psd::Result::Ok;
    return psd::resultOf(static_cast<int32_t>(result), &known);
}

inline void harnessInit()
{
    krnMemSetLimit(kHarnessAllocationLimit);
    krnMemSetBudget(kHarnessLoadBudget);
}

// An entry call's peak of live kernel memory stayed within the per-load budget.
inline void checkBudget(size_t peakBytes)
{
    if (peakBytes > kHarnessLoadBudget)
        finding("an entry call held more kernel memory than the load budget", static_cast<int64_t>(peakBytes),
                static_cast<int64_t>(kHarnessLoadBudget));
}

// Live counts at the start of a run; check() aborts when a run changed them.
struct LeakCheck {
    int32_t blocks = krnLiveMemoryBlocks();
    int32_t storages = krnLiveBitmapStorages();
    int32_t files = krnOpenFiles();

    void check() const
    {
        if (krnLiveMemoryBlocks() != blocks)
            finding("memory blocks left live", blocks, krnLiveMemoryBlocks());
        if (krnLiveBitmapStorages() != storages)
            finding("bitmap storages left live", storages, krnLiveBitmapStorages());
        if (krnOpenFiles() != files)
            finding("files left open", files, krnOpenFiles());
    }
};

// Choices taken from the input's last bytes, so that the front of the input
// stays a PSD file for the mutator.
struct Choices {
    const uint8_t* data;
    size_t size;
    size_t used = 0;
    uint8_t next()
    {
        if (used >= size)
            return 0;
        ++used;
        return data[size - used];
    }
};

inline int32_t clampDimension(int64_t v, int64_t cap)
{
    return static_cast<int32_t>(v < 0 ? 0 : (v > cap ? cap : v));
}

constexpr int32_t kDepths[] = {1, 4, 8, 16, 24, 32, 48, 2, 64, 0};

}  // namespace robust
