// Saving a 6000 x 4000 24-bit image as PSD: fltSave against ImageMagick
// writing the same image with RLE (`convert in.ppm -compress RLE out.psd`),
// in megabytes of image (width x height x 3 bytes) per second. fltSave runs
// with 1 worker thread (the filter's default), 4 and 8 (krnSetWorkerThreads).
//
//   photo:   a smooth signal with sensor noise (few runs, long literals)
//   graphic: flat areas and hard edges (mostly runs)
//
// The save goes through the kernel's save callbacks, as a host's would.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "filter/filter.h"
#include "toolkit/toolkit.h"

namespace {

// Times two ways of writing one in-memory image to a PSD in the temporary directory. Each
// benchmark takes its pixels from image(), so both encode identical samples, and the first
// argument picks the content. BM_FltSave calls the filter in-process with a given worker count,
// while BM_ImageMagickConvert writes a PPM before timing and then runs a child process per
// iteration. Both remove their files afterwards and count image bytes, 72,000,000 a save, so the
// rates compare whatever the compressed size.
constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;
constexpr int64_t kImageBytes = int64_t{kWidth} * kHeight * 3;
enum Content : int64_t { kPhoto = 0, kGraphic = 1 };

const char* contentName(int64_t kind)
{
    return kind == kPhoto ? "photo" : "graphic";
}

std::string temporaryPath(const std::string& name)
{
    // An empty TMPDIR counts as unset; the process id keeps concurrent runs apart.
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/psdfilter-save-bench-" + std::to_string(::getpid()) + "-" +
           name;
}

// The image, made once per content kind.
struct Image {
    BitmapHandle bitmap{};
    explicit Image(int64_t kind)
    {
        krnBitmapInit(&bitmap, FLT_BITMAP_SIZE_TAG, kWidth, kHeight, 24);
        krnBitmapAllocate(&bitmap, 1);
        // A constant seed gives the same noise on each run of a build, so timings and file sizes
        // stay comparable.
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, 3.0);
        for (int32_t y = 0; y < kHeight; ++y) {
            uint8_t* row = krnBitmapRow(&bitmap, y);
            for (int32_t x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) {
                    double v;
                    // Before noise the photo stays within 128 ± 110, or 18 to 238. In the
                    // graphic's top row, x = 0 gives 0, 40, 80 (40 * c), x = 300 gives 255, and x
                    // = 600 gives 90, 91, 92. Where x < y the remainder is zero or negative, so
                    // the stripe test yields 255.
                    if (kind == kPhoto)
                        v = 128 + 80 * std::sin(x * 0.004 + c) + 30 * std::sin(y * 0.011 + x * 0.031) + noise(rng);
                    else
                        v = ((x / 300 + y / 200) % 3 == 0) ? 40 * c : ((x - y) % 700 < 350 ? 255 : 90 + c);
                    row[3 * x + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                }
        }
    }
    ~Image() { krnBitmapFree(&bitmap); }
    // The destructor frees the bitmap, so a copy would free the same pixels twice.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
};

Image& image(int64_t kind)
{
    // Both images are built on the first call, which the benchmarks make before their timed loops.
    static Image photo(kPhoto), graphic(kGraphic);
    return kind == kPhoto ? photo : graphic;
}

void BM_FltSave(benchmark::State& state)
{
    Image& source = image(state.range(0));
    const std::string path = temporaryPath("flt.psd");
    SaveCall call{};
    call.fileName = path.c_str();
    call.bitmap = &source.bitmap;
    call.bitsPerPixel = 24;
    call.prepareCallback = krnSavePrepare;
    call.saveRowCallback = krnSaveRow;
    call.releaseCallback = krnSaveRelease;
    const int32_t threads = static_cast<int32_t>(state.range(1));
    // The worker count outlives this function, so the previous one is put back after the loop,
    // even when a save fails.
    const int32_t before = krnSetWorkerThreads(threads);
    for (auto _ : state) {
        // The same call structure serves every iteration, so flags is cleared before each save.
        call.flags = 0;
        if (fltSave(&call) != FLT_SUCCESS) {
            state.SkipWithError("fltSave failed");
            break;
        }
    }
    krnSetWorkerThreads(before);
    std::ifstream written(path, std::ios::binary | std::ios::ate);
    state.counters["file_MB"] = static_cast<double>(written.tellg()) / 1e6;
    state.counters["threads"] = threads;
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * kImageBytes);
    state.SetLabel(contentName(state.range(0)));
}

void BM_ImageMagickConvert(benchmark::State& state)
{
    Image& source = image(state.range(0));
    const std::string ppm = temporaryPath("in.ppm");
    const std::string psd = temporaryPath("im.psd");
    {
        // The inner block closes and flushes the stream before convert opens the file.
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
        for (int32_t y = 0; y < kHeight; ++y)
            out.write(reinterpret_cast<const char*>(krnBitmapRow(&source.bitmap, y)), kWidth * 3);
    }
    for (auto _ : state) {
        // The timed span includes process start and reading the PPM, not only encoding.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/usr/bin/convert", "convert", ppm.c_str(), "-compress", "RLE", psd.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A failed exec also lands here, as the child then exits with 127.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("/usr/bin/convert failed");
            break;
        }
    }
    std::ifstream written(psd, std::ios::binary | std::ios::ate);
    state.counters["file_MB"] = static_cast<double>(written.tellg()) / 1e6;
    std::remove(ppm.c_str());
    std::remove(psd.c_str());
    state.SetBytesProcessed(state.iterations() * kImageBytes);
    state.SetLabel(contentName(state.range(0)));
}

}  // namespace

// Six runs: range(0) is the content, range(1) the thread count. Wall time is used because the main
// thread's CPU time would miss the workers.
BENCHMARK(BM_FltSave)
    ->ArgsProduct({{kPhoto, kGraphic}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_ImageMagickConvert)
    ->Arg(kPhoto)
    ->Arg(kGraphic)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

BENCHMARK_MAIN();
