// Loading every layer of a 500-layer file (200 x 200 gray layers with
// transparency, PackBits) through fltLoad, one call a layer, and through the
// public library (one document, psdfilter_read_layer a layer into gray +
// alpha, on the calling thread and with the library's default threads),
// next to psd-tools decoding the same layers (open once, every layer's
// pixels and transparency) timed in the same run; and the cost of one load
// by the layer's place in the file, which must not grow with it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "filter/filter.h"
#include "testing/psd_builder.h"
#include "toolkit/toolkit.h"

namespace {

constexpr int kLayers = 500;
constexpr const char* kPeerPython = "/usr/bin/python3";

std::string besideExecutable(const std::string& name)
{
    std::vector<char> path(4096, 0);
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    std::string dir = n > 0 ? std::string(path.data(), static_cast<size_t>(n)) : std::string("./x");
    return dir.substr(0, dir.rfind('/')) + "/" + name;
}

const std::string& layeredFile()
{
    static const std::string path = [] {
        const std::string p = besideExecutable("layer_loads_500.psd");
        fixture::Psd psd = fixture::Psd::gray(200, 200);
        psd.flatPlanes(128);
        for (int i = 0; i < kLayers; ++i) {
            fixture::Bytes samples(200 * 200);
            for (size_t k = 0; k < samples.size(); ++k)
                samples[k] = static_cast<uint8_t>(k * (i + 3) + (k >> 7));
            psd.layers.push_back(fixture::Layer::at(0, 0, 200, 200)
                                     .channel(-1, samples, 1)
                                     .channel(0, samples, 1)
                                     .named("layer " + std::to_string(i)));
        }
        fixture::writeFile(p, psd.build());
        return p;
    }();
    return path;
}

int32_t discardRow(void* info, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, void*)
{
    *static_cast<uint64_t*>(info) += row[0];
    return 1;
}

int32_t loadLayer(int32_t index, uint64_t* checksum)
{
    BitmapHandle target{};
    BitmapHandle alpha{};
    krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, 200, 200, 8);
    LayerInfo info{};
    info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    info.alphaBitmap = &alpha;
    LoadCall call{};
    call.fileName = layeredFile().c_str();
    call.bitmap = &target;
    call.rowCallback = discardRow;
    call.callbackInfo = checksum;
    call.layerIndex = index;
    call.layerInfo = &info;
    const int32_t result = fltLoad(&call);
    krnBitmapFree(&target);
    krnBitmapFree(&alpha);
    return result;
}

// One layer: its place in the file (the first, ..., the last).
void BM_FltLoadOneLayer(benchmark::State& state)
{
    const auto index = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        uint64_t checksum = 0;
        if (loadLayer(index, &checksum) != FLT_SUCCESS) {
            state.SkipWithError("fltLoad failed");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
}
BENCHMARK(BM_FltLoadOneLayer)->Arg(0)->Arg(100)->Arg(250)->Arg(400)->Arg(499)->Unit(benchmark::kMicrosecond);

void BM_FltLoadEveryLayer(benchmark::State& state)
{
    for (auto _ : state) {
        uint64_t checksum = 0;
        for (int32_t i = 0; i < kLayers; ++i) {
            if (loadLayer(i, &checksum) != FLT_SUCCESS) {
                state.SkipWithError("fltLoad failed");
                return;
            }
        }
        benchmark::DoNotOptimize(checksum);
    }
}
BENCHMARK(BM_FltLoadEveryLayer)->Unit(benchmark::kMillisecond);

// The public library: the document opened once per pass, as psd-tools opens
// its file once. Threads as the argument (1 the calling thread, 0 the
// library's default of every core).
void BM_ApiEveryLayer(benchmark::State& state)
{
    std::vector<uint8_t> pixels(200 * 200 * 2);
    for (auto _ : state) {
        psdfilter_document* doc = nullptr;
        if (psdfilter_open(layeredFile().c_str(), &doc) != 0) {
            state.SkipWithError("psdfilter_open failed");
            return;
        }
        psdfilter_set_threads(doc, static_cast<int>(state.range(0)));
        for (int i = 0; i < kLayers; ++i) {
            if (psdfilter_read_layer(doc, i, PSDFILTER_GRAYA8, pixels.data(), 200 * 2) != 0) {
                psdfilter_close(doc);
                state.SkipWithError("psdfilter_read_layer failed");
                return;
            }
            benchmark::DoNotOptimize(pixels.data());
        }
        psdfilter_close(doc);
    }
}
BENCHMARK(BM_ApiEveryLayer)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// One layer of an open document by its place in the file, on the calling thread.
void BM_ApiOneLayer(benchmark::State& state)
{
    psdfilter_document* doc = nullptr;
    if (psdfilter_open(layeredFile().c_str(), &doc) != 0) {
        state.SkipWithError("psdfilter_open failed");
        return;
    }
    psdfilter_set_threads(doc, 1);
    std::vector<uint8_t> pixels(200 * 200 * 2);
    const auto index = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (psdfilter_read_layer(doc, index, PSDFILTER_GRAYA8, pixels.data(), 200 * 2) != 0) {
            state.SkipWithError("psdfilter_read_layer failed");
            break;
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    psdfilter_close(doc);
}
BENCHMARK(BM_ApiOneLayer)->Arg(0)->Arg(250)->Arg(499)->Unit(benchmark::kMicrosecond);

// psd-tools' time for the same layers, measured inside its process: the
// median of five passes of open + every layer's numpy() (colour and
// transparency). Seconds, or a negative number without psd-tools.
double psdToolsSeconds()
{
    const char* script = R"PY(
import statistics, sys, time
from psd_tools import PSDImage
times = []
for _ in range(5):
    start = time.perf_counter()
    psd = PSDImage.open(sys.argv[1])
    count = 0
    for layer in psd:
        if layer.numpy() is not None:
            count += 1
    times.append(time.perf_counter() - start)
print(statistics.median(times), count)
)PY";
    const std::string scriptPath = besideExecutable("layer_loads_psd_tools.py");
    fixture::writeFile(scriptPath, fixture::Bytes(script, script + std::char_traits<char>::length(script)));
    const std::string command = std::string(kPeerPython) + " " + scriptPath + " " + layeredFile() + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    double seconds = -1;
    int layers = 0;
    const int fields = std::fscanf(pipe, "%lf %d", &seconds, &layers);
    const int status = ::pclose(pipe);
    std::remove(scriptPath.c_str());
    if (status != 0 || fields != 2 || layers != kLayers)
        return -1;
    return seconds;
}

class Reporter : public benchmark::ConsoleReporter {
public:
    // Single runs, or the median of repeated ones (--benchmark_repetitions).
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median"))
                continue;
            const std::string name = run.run_name.str();
            const double seconds = run.GetAdjustedRealTime() / 1000.0;  // milliseconds to seconds
            if (name == "BM_FltLoadEveryLayer")
                everyLayer = seconds;
            else if (name == "BM_ApiEveryLayer/threads:1")
                apiOneThread = seconds;
            else if (name == "BM_ApiEveryLayer/threads:0")
                apiEveryCore = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double everyLayer = 0;
    double apiOneThread = 0;
    double apiEveryCore = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::printf("file: %s\n", layeredFile().c_str());
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double peer = psdToolsSeconds();
    if (peer > 0 && reporter.everyLayer > 0)
        std::printf("every layer: fltLoad %.3f s, psd-tools %.3f s: %.2f x psd-tools' time\n", reporter.everyLayer,
                    peer, reporter.everyLayer / peer);
    if (peer > 0 && reporter.apiOneThread > 0 && reporter.apiEveryCore > 0)
        std::printf("every layer: public library %.3f s (1 thread), %.3f s (every core): %.2f x, %.2f x psd-tools' time\n",
                    reporter.apiOneThread, reporter.apiEveryCore, reporter.apiOneThread / peer,
                    reporter.apiEveryCore / peer);
    if (peer <= 0)
        std::printf("psd-tools did not run (%s)\n", kPeerPython);
    benchmark::Shutdown();
    return 0;
}
