// Renders of documents with many small layers: 1,000, 2,000 and 4,000
// layers of 200 x 200 RGB with transparency (PackBits) scattered over a
// 2000 x 2000 canvas, rendered by psdfilter_render at 1, 2, 4, 8 and 15
// threads, opening and parsing the file included. The time should grow
// with the number of layers, not with its square, and fall with the
// threads.
//
//   many_layers_bench --write-psd LAYERS FILE   writes the document (for the
//                                               tool's render and encode, and
//                                               psd-tools' composite())
//   many_layers_bench [benchmark options]       the documents are written to
//                                               temporary files first
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "testing/psd_builder.h"

namespace {

constexpr uint32_t kCanvas = 2000;
constexpr int32_t kSide = 200;

// A layer's samples: bands of colour different in each layer, and a
// transparency that is clear, half or opaque in blocks.
fixture::Bytes planeOf(int layer, int16_t id)
{
    fixture::Bytes plane(size_t{kSide} * kSide);
    for (int32_t y = 0; y < kSide; ++y)
        for (int32_t x = 0; x < kSide; ++x) {
            uint8_t v;
            if (id < 0) {
                const int block = (x / 25 + y / 25 + layer) % 4;
                v = block == 0 ? 0 : (block == 1 ? 128 : 255);
            } else {
                v = static_cast<uint8_t>((x / 8 + y / 5 + layer * 13 + id * 71) * 29);
            }
            plane[size_t(y) * kSide + x] = v;
        }
    return plane;
}

void writePsd(const std::string& path, int layers)
{
    fixture::Psd psd = fixture::Psd::rgb(kCanvas, kCanvas);
    psd.compression = 1;
    psd.flatPlanes(255);
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % (kCanvas - kSide); };
    for (int k = 0; k < layers; ++k) {
        const auto top = static_cast<int32_t>(next());
        const auto left = static_cast<int32_t>(next());
        fixture::Layer layer = fixture::Layer::at(top, left, top + kSide, left + kSide);
        layer.name = "layer " + std::to_string(k);
        layer.blendKey = k % 3 == 0 ? "mul " : "norm";
        for (int16_t id : {-1, 0, 1, 2})
            layer.channel(id, planeOf(k, id), 1);
        psd.layers.push_back(std::move(layer));
    }
    fixture::writeFile(path, psd.build());
}

std::map<int, std::string> gFiles;

const std::string& fileWith(int layers)
{
    std::string& path = gFiles[layers];
    if (path.empty()) {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/many_layers_bench_" + std::to_string(getpid()) + "_" +
               std::to_string(layers) + ".psd";
        writePsd(path, layers);
    }
    return path;
}

// Open, render into RGBA8, close: what a caller of the library pays.
void RenderManyLayers(benchmark::State& state)
{
    const std::string& path = fileWith(static_cast<int>(state.range(0)));
    std::vector<uint8_t> image(size_t{kCanvas} * kCanvas * 4);
    for (auto _ : state) {
        psdfilter_document* doc = nullptr;
        if (psdfilter_open(path.c_str(), &doc) != PSDFILTER_OK) {
            state.SkipWithError("cannot open the document");
            return;
        }
        psdfilter_set_threads(doc, static_cast<int>(state.range(1)));
        if (psdfilter_render(doc, PSDFILTER_RGBA8, image.data(), size_t{kCanvas} * 4) != PSDFILTER_OK)
            state.SkipWithError("render failed");
        psdfilter_close(doc);
    }
    state.counters["layers"] = static_cast<double>(state.range(0));
}
BENCHMARK(RenderManyLayers)
    ->ArgNames({"layers", "threads"})
    ->ArgsProduct({{1000, 2000, 4000}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--write-psd") == 0) {
        writePsd(argv[3], std::atoi(argv[2]));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [layers, path] : gFiles)
        std::remove(path.c_str());
    return 0;
}
