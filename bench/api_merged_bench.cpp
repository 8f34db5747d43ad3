// psdfilter_read_merged of a 6000 x 4000 PackBits RGB file into RGBA8, on one
// thread and on every core, against the filter's own merged load of the same
// file (fltLoad, rows to a callback) in the same run; and the streamed read.
// Prints each ratio to fltLoad at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "bench/composite_bench_files.h"

namespace {

// Measures three ways of reading one large photo-like file and relates their times. Each benchmark
// obtains the same path from photo(), and two of them open and close a document inside the timed
// loop, with the thread count as their argument. RatioReporter collects the times while the
// ordinary table is printed, and main then divides each by the BM_FltLoad time. The lookup goes by
// benchmark name, so renaming a benchmark or changing its registration also affects main.
constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;

const std::string& photo()
{
    static const std::string path = bench::photoFile(kWidth, kHeight);
    return path;
}

void BM_FltLoad(benchmark::State& state)
{
    for (auto _ : state) {
        uint64_t checksum = 0;
        if (bench::loadDiscarding(photo(), &checksum) != FLT_SUCCESS) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    // Counts 3 bytes a pixel, 72,000,000 an iteration. The RGBA benchmarks use the same figure
    // although they produce 4 bytes a pixel, so the rates can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
// Wall-clock time is needed because work on other threads does not show in the main thread's CPU
// time. UseRealTime also appends "/real_time" to the name, which main relies on.
BENCHMARK(BM_FltLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Open, read the merged image into a buffer made once, close; threads as the argument (0 every core).
void BM_ReadMergedRgba8(benchmark::State& state)
{
    // Made before the loop, so neither the allocation of these 96,000,000 bytes nor the first
    // touch of their pages is timed.
    std::vector<uint8_t> buffer(size_t{kWidth} * kHeight * 4);
    for (auto _ : state) {
        psdfilter_document* doc = nullptr;
        int rc = psdfilter_open(photo().c_str(), &doc);
        if (rc == PSDFILTER_OK)
            rc = psdfilter_set_threads(doc, static_cast<int>(state.range(0)));
        if (rc == PSDFILTER_OK)
            rc = psdfilter_read_merged(doc, PSDFILTER_RGBA8, buffer.data(), size_t{kWidth} * 4);
        // Reached after a failure of any step as well, so the document is closed before rc is
        // examined.
        psdfilter_close(doc);
        if (rc != PSDFILTER_OK) {
            state.SkipWithError(psdfilter_error_text(rc));
            return;
        }
        benchmark::DoNotOptimize(buffer[buffer.size() / 2]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_ReadMergedRgba8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Touches one byte of each row, so the rows are used at almost no cost. user must point to the
// caller's uint64_t checksum.
int discardRows(void* user, uint32_t, uint32_t count, const void* pixels, size_t stride)
{
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    for (uint32_t r = 0; r < count; ++r)
        *static_cast<uint64_t*>(user) += bytes[r * stride];
    return 0;
}

void BM_StreamMergedRgba8(benchmark::State& state)
{
    for (auto _ : state) {
        psdfilter_document* doc = nullptr;
        uint64_t checksum = 0;
        int rc = psdfilter_open(photo().c_str(), &doc);
        if (rc == PSDFILTER_OK)
            rc = psdfilter_set_threads(doc, static_cast<int>(state.range(0)));
        if (rc == PSDFILTER_OK)
            rc = psdfilter_stream_merged(doc, PSDFILTER_RGBA8, discardRows, &checksum);
        psdfilter_close(doc);
        if (rc != PSDFILTER_OK) {
            state.SkipWithError(psdfilter_error_text(rc));
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_StreamMergedRgba8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            std::string name = run.benchmark_name();
            // With repetitions the library also reports aggregates. Only the median is kept, and
            // its suffix is removed so that it is stored under the plain name:
            // "BM_FltLoad/real_time_median" becomes "BM_FltLoad/real_time".
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median")
                    continue;
                name = name.substr(0, name.size() - std::string("_median").size());
            }
            // The time is in the unit the benchmark was registered with. All of them use
            // milliseconds, which makes the ratios valid and the "ms" in main's output true.
            times[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::printf("file: %s\n", photo().c_str());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // If BM_FltLoad was filtered out or failed, this lookup inserts 0 and the test in the loop
    // then suppresses every ratio.
    const double filter = reporter.times["BM_FltLoad/real_time"];
    for (const auto& [name, time] : reporter.times)
        if (filter > 0 && name != "BM_FltLoad/real_time")
            std::printf("%s: %.2f x the time of fltLoad (%.1f ms against %.1f ms)\n", name.c_str(), time / filter, time,
                        filter);
    benchmark::Shutdown();
    return 0;
}
