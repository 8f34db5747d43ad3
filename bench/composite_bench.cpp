// Speed of merged-image decoding: a 6000 x 4000 PackBits RGB file of
// photo-like content, decoded row by row into a callback, against stb_image
// decoding the same file into memory. Prints the ratio at the end.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#include <stb/stb_image.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>
#include <string>

#include "bench/composite_bench_files.h"

namespace {

constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;

const std::string& photo()
{
    static const std::string path = bench::photoFile(kWidth, kHeight);
    return path;
}

void BM_PsdDecodeComposite(benchmark::State& state)
{
    const std::string& path = photo();
    for (auto _ : state) {
        uint64_t checksum = 0;
        if (bench::decodeDiscarding(path, &checksum) != FLT_SUCCESS) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_PsdDecodeComposite)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    std::FILE* in = std::fopen(photo().c_str(), "rb");
    std::vector<stbi_uc> bytes;
    if (in) {
        std::fseek(in, 0, SEEK_END);
        bytes.resize(static_cast<size_t>(std::ftell(in)));
        std::fseek(in, 0, SEEK_SET);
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
            if (run.error_occurred)
                continue;
            std::string name = run.benchmark_name();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median")
                    continue;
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
        const double stb = reporter.times[theirs];
        for (const char* name : {"BM_PsdDecodeComposite/real_time", "BM_FltLoad/real_time"}) {
            const auto ours = reporter.times.find(name);
            if (stb > 0 && ours != reporter.times.end() && ours->second > 0)
                std::printf("%s: %.2f times as fast as %s (%.1f ms against %.1f ms)\n", name, stb / ours->second,
                            theirs, ours->second, stb);
        }
    }
    benchmark::Shutdown();
    return 0;
}
