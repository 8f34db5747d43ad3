// psdfilter_read_merged of a 6000 x 4000 PackBits RGB file into RGBA8, on one
// thread and on every core, against the filter's own merged load of the same
// file (fltLoad, rows to a callback) in the same run; and the streamed read.
// Prints each ratio to fltLoad at the end. Then the read into RGB8 at 1 to
// 15 threads beside a plain loop doing the same at the same thread counts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/psdfilter.h"
#include "bench/composite_bench_files.h"
#include "psd/byte_order.h"
#include "psd/interleave.h"
#include "psd/packbits.h"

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

// Into RGB8 at 1, 2, 4, 8 and 15 threads, a buffer made without touching
// it for every read, so that its first touch is counted here as in the
// floor below.
void BM_ReadMergedRgb8FreshBuffer(benchmark::State& state)
{
    const size_t bytes = size_t{kWidth} * kHeight * 3;
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
        psdfilter_document* doc = nullptr;
        int rc = psdfilter_open(photo().c_str(), &doc);
        if (rc == PSDFILTER_OK)
            rc = psdfilter_set_threads(doc, static_cast<int>(state.range(0)));
        if (rc == PSDFILTER_OK)
            rc = psdfilter_read_merged(doc, PSDFILTER_RGB8, buffer.get(), size_t{kWidth} * 3);
        psdfilter_close(doc);
        if (rc != PSDFILTER_OK) {
            state.SkipWithError(psdfilter_error_text(rc));
            return;
        }
        benchmark::DoNotOptimize(buffer[bytes / 2]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_ReadMergedRgb8FreshBuffer)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor at the same thread counts: bands of 64 rows handed out in turn;
// for each, the thread reads the three channels' byte counts and packed rows
// of the band from the file (pread), unpacks each row contiguously and
// interleaves the three into the caller's buffer, made as above.
void BM_PlainLoopIntoBuffer(benchmark::State& state)
{
    constexpr uint32_t kBand = 64;
    const size_t bytes = size_t{kWidth} * kHeight * 3;
    const size_t table = 40;  // header, three empty sections, the compression word
    const int fd = ::open(photo().c_str(), O_RDONLY | O_CLOEXEC);
    // Where each channel's rows start (the table read once, as any decoder does).
    std::vector<uint8_t> counts(2 * 3 * size_t{kHeight});
    if (::pread(fd, counts.data(), counts.size(), off_t(table)) != ssize_t(counts.size())) {
        state.SkipWithError("short file");
        return;
    }
    const auto threads = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
        std::vector<size_t> bandStart(3 * (kHeight / kBand + 1));
        size_t at = table + counts.size();
        for (int c = 0; c < 3; ++c)
            for (uint32_t y = 0; y < kHeight; ++y) {
                if (y % kBand == 0)
                    bandStart[size_t(c) * (kHeight / kBand + 1) + y / kBand] = at;
                at += psd::getU16(counts.data() + 2 * (size_t(c) * kHeight + y));
            }
        std::atomic<uint32_t> next{0};
        auto work = [&] {
            std::vector<uint8_t> packed, rows(3 * size_t{kWidth});
            for (uint32_t band; (band = next.fetch_add(1)) * kBand < kHeight;) {
                const uint32_t first = band * kBand, last = std::min(kHeight, first + kBand);
                const uint8_t* plane[3];
                size_t offset[3], length[3];
                for (int c = 0; c < 3; ++c) {
                    offset[c] = bandStart[size_t(c) * (kHeight / kBand + 1) + band];
                    length[c] = 0;
                    for (uint32_t y = first; y < last; ++y)
                        length[c] += psd::getU16(counts.data() + 2 * (size_t(c) * kHeight + y));
                }
                packed.resize(length[0] + length[1] + length[2]);
                size_t used = 0;
                const uint8_t* cursor[3];
                for (int c = 0; c < 3; ++c) {
                    if (::pread(fd, packed.data() + used, length[c], off_t(offset[c])) != ssize_t(length[c]))
                        return;
                    cursor[c] = packed.data() + used;
                    used += length[c];
                }
                for (uint32_t y = first; y < last; ++y) {
                    for (int c = 0; c < 3; ++c) {
                        const size_t n = psd::getU16(counts.data() + 2 * (size_t(c) * kHeight + y));
                        uint8_t* row = rows.data() + size_t(c) * kWidth;
                        psd::unpackRow(cursor[c], n, row, kWidth, 1);
                        cursor[c] += n;
                        plane[c] = row;
                    }
                    psd::interleave8(plane, 3, kWidth, buffer.get() + size_t{y} * kWidth * 3, 3);
                }
            }
        };
        std::vector<std::thread> helpers;
        for (uint32_t t = 1; t < threads; ++t)
            helpers.emplace_back(work);
        work();
        for (std::thread& helper : helpers)
            helper.join();
        benchmark::DoNotOptimize(buffer[bytes / 2]);
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_PlainLoopIntoBuffer)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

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
