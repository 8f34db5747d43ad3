// psdfilter_get_layer for every layer of a 50-layer file: the time of open +
// every layer's properties, and the bytes the process reads doing it (from
// /proc/self/io), against the file's size: properties come from the
// structure, no pixel is decoded.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "api/psdfilter.h"
#include "bench/composite_bench_files.h"
#include "testing/psd_builder.h"

namespace {

// Times property reads on a generated file that is built once and shared by both benchmarks
// through layeredFile. One benchmark opens, queries and closes the document in each iteration and
// samples the process's read counter around that work; the other opens it once and times the
// queries alone. kLayers sets how many layers are written, how many are expected back and how the
// item rate is computed, so the three stay in step.
constexpr int kLayers = 50;
constexpr int32_t kSide = 400;

// 50 layers of 400 x 400 RGB pixels (PackBits), each with transparency, a
// name and a Unicode name, over a 1000 x 1000 merged image.
const std::string& layeredFile()
{
    static const std::string path = [] {
        const std::string p = bench::besideExecutable("api_layers_bench_50.psd");
        // A file left by an earlier run is used as it is. After a change to the contents built
        // below, the old file must be deleted or the name changed, or the old contents are still
        // measured.
        if (bench::exists(p))
            return p;
        fixture::Psd psd = fixture::Psd::rgb(1000, 1000);
        psd.compression = 1;
        psd.flatPlanes(200);
        for (int i = 0; i < kLayers; ++i) {
            // The offset stays below 600, so a layer's far edge stays below 1000 and inside the
            // canvas: layer 46 starts at 598 and ends at 998, layer 47 wraps round to 11.
            const int32_t at = (i * 13) % 600;
            fixture::Layer layer = fixture::Layer::at(at, at, at + kSide, at + kSide);
            fixture::Bytes plane(size_t{kSide} * kSide);
            // Neighbouring bytes differ, by 7 or by the wrap at 251, so PackBits finds no runs to
            // shorten and the pixel data stays large beside the properties.
            for (size_t k = 0; k < plane.size(); ++k)
                plane[k] = static_cast<uint8_t>((k * 7 + static_cast<size_t>(i) * 31) % 251);
            layer.channel(-1, plane, 1).channel(0, plane, 1).channel(1, plane, 1).channel(2, plane, 1);
            layer.named("Layer " + std::to_string(i));
            psd.layers.push_back(layer);
        }
        fixture::writeFile(p, psd.build());
        return p;
    }();
    return path;
}

// rchar counts the bytes returned by the process's read calls, including those served from the
// page cache. The difference of two calls therefore also holds the first call's own read of
// /proc/self/io. The result is 0 where that file cannot be read.
uint64_t bytesReadSoFar()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

void BM_OpenAndEveryLayer(benchmark::State& state)
{
    const std::string& path = layeredFile();
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t before = bytesReadSoFar();
        psdfilter_document* doc = nullptr;
        int rc = psdfilter_open(path.c_str(), &doc);
        psdfilter_info info{};
        if (rc == PSDFILTER_OK)
            rc = psdfilter_get_info(doc, &info);
        for (int i = 0; rc == PSDFILTER_OK && i < info.layer_count; ++i) {
            psdfilter_layer layer;
            rc = psdfilter_get_layer(doc, i, &layer);
            benchmark::DoNotOptimize(layer.name[0]);
        }
        psdfilter_close(doc);
        // Overwritten in each iteration, so the counter shows the last iteration's bytes and not a
        // sum.
        bytes = bytesReadSoFar() - before;
        // The count is compared too, so a file with another number of layers is reported as an
        // error instead of being timed.
        if (rc != PSDFILTER_OK || info.layer_count != kLayers) {
            state.SkipWithError("open or get_layer failed");
            return;
        }
    }
    state.counters["bytes_read"] = static_cast<double>(bytes);
    state.counters["file_bytes"] = static_cast<double>(fixture::readFile(path).size());
    state.counters["layers"] = kLayers;
}
BENCHMARK(BM_OpenAndEveryLayer)->Unit(benchmark::kMicrosecond);

// get_layer alone, the document open.
void BM_GetLayerEach(benchmark::State& state)
{
    psdfilter_document* doc = nullptr;
    if (psdfilter_open(layeredFile().c_str(), &doc) != PSDFILTER_OK) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state)
        for (int i = 0; i < kLayers; ++i) {
            psdfilter_layer layer;
            psdfilter_get_layer(doc, i, &layer);
            benchmark::DoNotOptimize(layer.opacity);
        }
    psdfilter_close(doc);
    // An iteration is 50 calls, so the printed time is for all 50 layers while the item rate is
    // per layer.
    state.SetItemsProcessed(int64_t(state.iterations()) * kLayers);
}
BENCHMARK(BM_GetLayerEach)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::printf("file: %s\n", layeredFile().c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
