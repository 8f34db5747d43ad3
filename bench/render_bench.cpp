// The compositor on 20 full-size layers of a 6000 x 4000 RGB 8-bit
// document, at 1, 2, 4 and 8 threads, with the process's peak memory.
//
// The layers' samples are made on the fly by a LayerRows that computes them
// (a blocky pattern that PackBits packs well), so the figure is the
// compositor's own work and memory. `render_bench --write-psd FILE` writes
// the same document as a PSD file, which bench/render_bench.sh hands to
// psd-tools' composite() in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "render/renderer.h"
#include "testing/psd_builder.h"

namespace {

constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;
constexpr int kLayers = 20;
const char* const kModes[] = {"norm", "mul ", "scrn", "over", "sLit", "diff", "lite", "dark", "hLit", "norm"};

uint8_t sampleOf(int layer, int channel, uint32_t x, uint32_t y)
{
    if (channel < 0) {
        const uint32_t block = (x / 64 + y / 64 + static_cast<uint32_t>(layer)) % 5;
        return block == 0 ? 0 : (block == 1 ? 128 : 255);
    }
    return static_cast<uint8_t>((x / 16 + (y / 16) * 3 + static_cast<uint32_t>(layer) * 7 +
                                 static_cast<uint32_t>(channel) * 11) * 37);
}

class PatternRows final : public render::LayerRows {
public:
    int32_t read(uint32_t layer, uint32_t channel, uint32_t firstRow, uint32_t rowCount, uint32_t firstColumn,
                 uint32_t columnCount, std::span<uint8_t> out) override
    {
        const int id = static_cast<int>(channel % 4) - 1;  // -1, 0, 1, 2
        for (uint32_t r = 0; r < rowCount; ++r)
            for (uint32_t c = 0; c < columnCount; ++c)
                out[size_t{r} * columnCount + c] = sampleOf(static_cast<int>(layer), id, firstColumn + c, firstRow + r);
        return FLT_SUCCESS;
    }
};

struct Document {
    std::vector<psd::LayerRecord> records;
    std::vector<psd::ChannelEntry> channels;
    PatternRows rows;
    render::RenderInput input;

    Document()
    {
        for (int k = 0; k < kLayers; ++k) {
            psd::LayerRecord r;
            r.rect = {0, 0, static_cast<int32_t>(kHeight), static_cast<int32_t>(kWidth)};
            std::memcpy(r.blendKey, kModes[k % 10], 4);
            r.firstChannel = static_cast<uint32_t>(channels.size());
            r.channelCount = 4;
            for (int16_t id : {-1, 0, 1, 2}) {
                psd::ChannelEntry e;
                e.id = id;
                channels.push_back(e);
            }
            records.push_back(r);
        }
        input.width = kWidth;
        input.height = kHeight;
        input.depth = 8;
        input.mode = 3;
        input.layers = records;
        input.channels = channels;
        input.rows = &rows;
    }
};

int discardRows(void*, uint32_t, uint32_t, const void*, size_t)
{
    return 0;
}

long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void RenderTwentyLayers(benchmark::State& state)
{
    static Document doc;
    render::RenderSettings settings;
    settings.threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const int32_t result = render::renderStream(doc.input, settings, PSDFILTER_RGBA8, discardRows, nullptr, nullptr);
        if (result != FLT_SUCCESS)
            state.SkipWithError("render failed");
    }
    state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MiB"] = static_cast<double>(peakResidentKiB()) / 1024.0;
}
BENCHMARK(RenderTwentyLayers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same document as a PSD file (PackBits), merged image left white.
int writePsd(const char* path)
{
    fixture::Psd psd = fixture::Psd::rgb(kWidth, kHeight);
    psd.compression = 1;
    psd.flatPlanes(255);
    for (int k = 0; k < kLayers; ++k) {
        fixture::Layer layer = fixture::Layer::at(0, 0, kHeight, kWidth);
        layer.blendKey = kModes[k % 10];
        layer.name = "layer " + std::to_string(k);
        for (int16_t id : {-1, 0, 1, 2}) {
            fixture::Bytes plane(size_t{kWidth} * kHeight);
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x)
                    plane[size_t{y} * kWidth + x] = sampleOf(k, id, x, y);
            layer.channel(id, std::move(plane), 1);
        }
        psd.layers.push_back(std::move(layer));
    }
    fixture::writeFile(path, psd.build());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--write-psd") == 0)
        return writePsd(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
