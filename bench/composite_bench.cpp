// Speed of merged-image decoding: 6000 x 4000 PackBits RGB files of
// photo-like, flat and noisy content, decoded row by row into a callback
// that discards the rows, on 1, 2, 4 and 8 threads; beside it the floor of
// that work, a plain loop over the same bytes in memory that unpacks each
// channel's row contiguously and interleaves the rows (SSSE3), and
// stb_image decoding the photo-like file into memory. Prints the ratios at
// the end.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#include <stb/stb_image.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>
#include <string>
#include <thread>

#include "bench/composite_bench_files.h"
#include "psd/byte_order.h"
#include "psd/interleave.h"
#include "psd/packbits.h"
#include "testing/psd_builder.h"

namespace {

// Compares the decoder with hand-written loops and with stb_image on the same files, which are
// taken from photo() and fileOf. The loops do only the work a decoder cannot avoid, once from
// memory and once through a small read window, and so give a lower mark to judge the decoder by.
// All results are counted as 3 bytes a pixel and timed by the wall clock. RatioReporter stores
// them by name, and main builds those names again to print the ratios, so names, arguments and
// main must be changed together.
constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;

const std::string& photo()
{
    static const std::string path = bench::photoFile(kWidth, kHeight);
    return path;
}

const std::string& fileOf(bench::Content content)
{
    // Both statics are initialised on the first call, whichever content is asked for, so that call
    // may have to produce two large files. The benchmarks call this before their timed loops.
    static const std::string flat = bench::contentFile(bench::Content::Flat, kWidth, kHeight);
    static const std::string noisy = bench::contentFile(bench::Content::Noisy, kWidth, kHeight);
    return content == bench::Content::Photo ? photo() : content == bench::Content::Flat ? flat : noisy;
}

// range(0): the content; range(1): threads.
void BM_PsdDecodeComposite(benchmark::State& state)
{
    const auto content = static_cast<bench::Content>(state.range(0));
    const auto threads = static_cast<uint32_t>(state.range(1));
    const std::string& path = fileOf(content);
    for (auto _ : state) {
        uint64_t checksum = 0;
        if (bench::decodeDiscarding(path, &checksum, threads) != FLT_SUCCESS) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetLabel(std::string(bench::contentName(content)) + ", " + std::to_string(threads) + " threads");
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
// Twelve runs, three contents by four thread counts. The arguments become part of the name, so
// content 0 on 4 threads is "BM_PsdDecodeComposite/0/4/real_time", the form main looks up.
BENCHMARK(BM_PsdDecodeComposite)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: the file's bytes in memory; for every row, each channel's
// packed row unpacked contiguously, the three rows interleaved into RGB.
void BM_PlainLoopFloor(benchmark::State& state)
{
    const auto content = static_cast<bench::Content>(state.range(0));
    // The whole file is loaded before the loop, so no file access is timed here.
    const fixture::Bytes file = fixture::readFile(fileOf(content));
    // Header, three empty sections, the compression word: 40 bytes; then
    // the byte counts of the three channels, then their rows.
    const size_t table = 40;
    // Packed rows differ in length, so a row's position is known only by adding up the counts
    // before it. Doing this once lets each thread start at any row.
    std::vector<size_t> start(3 * kHeight);
    // The table has a 2-byte count for each row of each channel, 24,000 bytes here, so the first
    // packed row starts at 24,040.
    size_t at = table + 2 * 3 * size_t{kHeight};
    for (size_t i = 0; i < start.size(); ++i) {
        start[i] = at;
        at += psd::getU16(file.data() + table + 2 * i);
    }
    // Rows [from, to) on one thread.
    auto decodeRows = [&](uint32_t from, uint32_t to, uint64_t* checksum) {
        // These buffers belong to one call of the lambda, so threads do not share them.
        std::vector<uint8_t> rows(3 * size_t{kWidth}), rgb(3 * size_t{kWidth});
        for (uint32_t y = from; y < to; ++y) {
            const uint8_t* planes[3];
            for (int c = 0; c < 3; ++c) {
                // Counts are stored channel by channel, not row by row: row 5 of the second
                // channel is entry 4005.
                const size_t i = size_t(c) * kHeight + y;
                const size_t length = psd::getU16(file.data() + table + 2 * i);
                uint8_t* row = rows.data() + size_t(c) * kWidth;
                psd::unpackRow(file.data() + start[i], length, row, kWidth, 1);
                planes[c] = row;
            }
            psd::interleave8(planes, 3, kWidth, rgb.data(), 3);
            *checksum += rgb[0];
        }
    };
    const auto threads = static_cast<uint32_t>(state.range(1));
    for (auto _ : state) {
        // Each thread adds to its own element, so the sums need no lock. The vector must outlive
        // the threads, which the joins below ensure.
        std::vector<uint64_t> checksums(threads, 0);
        std::vector<std::thread> helpers;
        // The calling thread takes the first share itself, so only threads - 1 helpers are
        // started, and starting them is part of the measured time. Each range ends where the next
        // begins: with 4 threads they are 0 to 1000, 1000 to 2000, 2000 to 3000 and 3000 to 4000.
        // Multiplying before dividing also covers all rows when the division is uneven.
        for (uint32_t t = 1; t < threads; ++t)
            helpers.emplace_back(decodeRows, kHeight * t / threads, kHeight * (t + 1) / threads, &checksums[t]);
        decodeRows(0, kHeight / threads, &checksums[0]);
        for (std::thread& helper : helpers)
            helper.join();
        benchmark::DoNotOptimize(checksums.data());
    }
    state.SetLabel(std::string(bench::contentName(content)) + (psd::interleaveUsesSsse3() ? ", SSSE3, " : ", plain, ") +
                   std::to_string(threads) + " threads");
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
// One thread and four are enough here, as main uses only those two for the floor.
BENCHMARK(BM_PlainLoopFloor)->ArgsProduct({{0, 1, 2}, {1, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The same floor reading the bytes from the file as they are needed, as a
// decoder of a file must: each channel's packed rows through a window of
// 128 KiB refilled by pread (the table read whole first).
void BM_PlainLoopFloorReadingTheFile(benchmark::State& state)
{
    const auto content = static_cast<bench::Content>(state.range(0));
    const std::string& path = fileOf(content);
    const size_t table = 40;
    // A window must hold at least one whole packed row. The counts are 16-bit, so a row is at most
    // 65,535 bytes and fits.
    constexpr size_t kWindow = 128 * 1024;
    std::vector<uint8_t> counts(2 * 3 * size_t{kHeight});
    std::vector<uint8_t> windows(3 * kWindow), rows(3 * size_t{kWidth}), rgb(3 * size_t{kWidth});
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // An open that failed is caught here too, since pread on descriptor -1 returns -1, which
        // is not the expected size.
        if (::pread(fd, counts.data(), counts.size(), off_t(table)) != ssize_t(counts.size())) {
            state.SkipWithError("short file");
            return;
        }
        // Where each channel's next unread byte is in the file, and its window.
        size_t next[3], begin[3] = {}, end[3] = {};
        size_t at = table + counts.size();
        for (int c = 0; c < 3; ++c) {
            // A channel starts where the one before it ends, so the inner loop adds up this
            // channel's counts to find the next start.
            next[c] = at;
            for (uint32_t y = 0; y < kHeight; ++y)
                at += psd::getU16(counts.data() + 2 * (size_t(c) * kHeight + y));
        }
        uint64_t checksum = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            const uint8_t* planes[3];
            for (int c = 0; c < 3; ++c) {
                const size_t length = psd::getU16(counts.data() + 2 * (size_t(c) * kHeight + y));
                uint8_t* window = windows.data() + size_t(c) * kWindow;
                // Refills only when the next packed row is not wholly in the window. With begin
                // 130,000, end 131,072 and a row of 2,000 bytes, the 1,072 bytes left move to the
                // front and up to 130,000 more are read behind them.
                if (end[c] - begin[c] < length) {
                    // The kept bytes may overlap their new place, which memmove allows and memcpy
                    // does not. end must be reduced before begin is set to 0, because it needs the
                    // old value.
                    std::memmove(window, window + begin[c], end[c] - begin[c]);
                    end[c] -= begin[c];
                    begin[c] = 0;
                    // Near the end of a channel this also reads bytes of the next one. They are
                    // not unpacked from this window, because the table's counts decide how much is
                    // consumed.
                    const ssize_t got = ::pread(fd, window + end[c], kWindow - end[c], off_t(next[c]));
                    // pread returns -1 on failure; without the lower bound of 0 the cast would
                    // turn that into a huge size.
                    next[c] += size_t(std::max<ssize_t>(got, 0));
                    end[c] += size_t(std::max<ssize_t>(got, 0));
                }
                uint8_t* row = rows.data() + size_t(c) * kWidth;
                psd::unpackRow(window + begin[c], length, row, kWidth, 1);
                begin[c] += length;
                planes[c] = row;
            }
            psd::interleave8(planes, 3, kWidth, rgb.data(), 3);
            checksum += rgb[0];
        }
        ::close(fd);
        benchmark::DoNotOptimize(checksum);
    }
    state.SetLabel(bench::contentName(content));
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_PlainLoopFloorReadingTheFile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FltLoad(benchmark::State& state)
{
    const std::string& path = photo();
    for (auto _ : state) {
        uint64_t checksum = 0;
        if (bench::loadDiscarding(path, &checksum) != FLT_SUCCESS) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_FltLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// stb_image returns the whole image in memory it allocates itself, so its allocation and release
// are part of the time. The last argument asks for 3 channels, matching the RGB output of the
// other benchmarks.
void BM_StbImage(benchmark::State& state)
{
    const std::string& path = photo();
    for (auto _ : state) {
        int width = 0, height = 0, channels = 0;
        stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 3);
        if (!pixels) {
            state.SkipWithError(stbi_failure_reason());
            return;
        }
        benchmark::DoNotOptimize(pixels[0]);
        stbi_image_free(pixels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_StbImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StbImageFromMemory(benchmark::State& state)
{
    // Loads the file before the loop, so this variant leaves file access out of the decoding time.
    std::FILE* in = std::fopen(photo().c_str(), "rb");
    std::vector<stbi_uc> bytes;
    if (in) {
        std::fseek(in, 0, SEEK_END);
        bytes.resize(static_cast<size_t>(std::ftell(in)));
        std::fseek(in, 0, SEEK_SET);
        // Shrinks the vector to the bytes actually read, in case fewer arrived than the file's
        // size.
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
        std::fclose(in);
    }
    for (auto _ : state) {
        int width = 0, height = 0, channels = 0;
        stbi_uc* pixels = stbi_load_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels, 3);
        if (!pixels) {
            state.SkipWithError(stbi_failure_reason());
            return;
        }
        benchmark::DoNotOptimize(pixels[0]);
        stbi_image_free(pixels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_StbImageFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Single runs, or the median of repetitions.
        for (const Run& run : runs) {
            // A failed run leaves no entry, so main prints no ratio from it.
            if (run.error_occurred)
                continue;
            std::string name = run.benchmark_name();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median")
                    continue;
                // Aggregate names end in "_median"; without the suffix the median is stored under
                // the name main looks up.
                name = name.substr(0, name.size() - std::string("_median").size());
            }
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
    for (const char* theirs : {"BM_StbImage/real_time", "BM_StbImageFromMemory/real_time"}) {
        // Reading a missing name this way inserts 0, which the test below treats as not measured.
        const double stb = reporter.times[theirs];
        for (const char* name : {"BM_PsdDecodeComposite/0/1/real_time", "BM_FltLoad/real_time"}) {
            // The ratio is their time divided by ours, so above 1 means ours is faster: 200 ms
            // against 50 ms prints 4.00.
            const auto ours = reporter.times.find(name);
            if (stb > 0 && ours != reporter.times.end() && ours->second > 0)
                std::printf("%s: %.2f times as fast as %s (%.1f ms against %.1f ms)\n", name, stb / ours->second,
                            theirs, ours->second, stb);
        }
    }
    // Needs five results for each content and prints nothing for it unless all are above 0, so a
    // filter that drops one of them also drops the line. Times over the floor show the decoder's
    // overhead, where 1.00 would equal the plain loop. The last two figures set its gain from four
    // threads beside the gain of the floor itself.
    for (int content = 0; content < 3; ++content) {
        const std::string at = std::to_string(content);
        const double floor = reporter.times["BM_PlainLoopFloor/" + at + "/1/real_time"];
        const double floor4 = reporter.times["BM_PlainLoopFloor/" + at + "/4/real_time"];
        const double reading = reporter.times["BM_PlainLoopFloorReadingTheFile/" + at + "/real_time"];
        const double one = reporter.times["BM_PsdDecodeComposite/" + at + "/1/real_time"];
        const double four = reporter.times["BM_PsdDecodeComposite/" + at + "/4/real_time"];
        if (floor > 0 && one > 0 && four > 0 && reading > 0 && floor4 > 0)
            std::printf("%s: one thread %.1f ms = %.2f x the floor in memory (%.1f ms), %.2f x the floor reading the "
                        "file (%.1f ms); four threads %.1f ms, %.2f x faster than one (the floor in memory: %.2f x)\n",
                        bench::contentName(static_cast<bench::Content>(content)), one, one / floor, floor,
                        one / reading, reading, four, one / four, floor / floor4);
    }
    benchmark::Shutdown();
    return 0;
}
