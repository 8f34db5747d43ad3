// The layer compositor on 20 full-size layers of a 6000 x 4000 RGB 8-bit
// document (PackBits layers, as Photoshop saves 8-bit files), at 1, 2, 4
// and 8 threads:
//   RenderFile           psdfilter_render of the file, decoding included:
//                        raw and PackBits channels read band by band from
//                        the file (what the library does);
//   RenderFileDecodedFirst  the same with every channel decoded into a plane
//                        first (the other way the adapter can read them);
//   RenderComputedLayers the compositor alone, over layers whose samples
//                        are computed as they are read.
// Each reports pixels a second, the render's peak of kernel memory (its
// scope's: bands, planes, indexes) and the process's peak resident memory.
//
//   render_bench --write-psd FILE [--zip | --adjustments]
//                                          writes the document (for psd-tools;
//                                          --zip: ZIP layer channels;
//                                          --adjustments: ten adjustment layers
//                                          over the canvas above the twenty, the
//                                          cost of adjustments per pixel)
//   render_bench [--file FILE] [benchmark options]
// Without --file the document is written to a temporary file first.
// bench/render_bench.sh runs it next to psd-tools' composite() on the file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/document.h"
#include "filter/load_scope.h"
#include "render/document_input.h"
#include "render/renderer.h"
#include "testing/adjustment_blocks.h"
#include "testing/psd_builder.h"

namespace {

constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;
constexpr int kLayers = 20;
const char* const kModes[] = {"norm", "mul ", "scrn", "over", "sLit", "diff", "lite", "dark", "hLit", "norm"};

// Blocks of colour (16 x 16 pixels) and of transparency (64 x 64, clear,
// half or opaque), different in every layer.
uint8_t sampleOf(int layer, int channel, uint32_t x, uint32_t y)
{
    if (channel < 0) {
        const uint32_t block = (x / 64 + y / 64 + static_cast<uint32_t>(layer)) % 5;
        return block == 0 ? 0 : (block == 1 ? 128 : 255);
    }
    return static_cast<uint8_t>((x / 16 + (y / 16) * 3 + static_cast<uint32_t>(layer) * 7 +
                                 static_cast<uint32_t>(channel) * 11) * 37);
}

// The document as a PSD file: merged image white, each layer channel packed
// (PackBits, or ZIP with `zip`) as it is made, one plane at a time in memory.
void writePsd(const std::string& path, bool zip = false, bool adjustments = false)
{
    fixture::Psd psd = fixture::Psd::rgb(kWidth, kHeight);
    psd.compression = 1;
    psd.flatPlanes(255);
    fixture::Bytes plane(size_t{kWidth} * kHeight);
    for (int k = 0; k < kLayers; ++k) {
        fixture::Layer layer = fixture::Layer::at(0, 0, kHeight, kWidth);
        layer.blendKey = kModes[k % 10];
        layer.name = "layer " + std::to_string(k);
        for (int16_t id : {-1, 0, 1, 2}) {
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x)
                    plane[size_t{y} * kWidth + x] = sampleOf(k, id, x, y);
            fixture::Channel channel;
            channel.id = id;
            channel.compression = zip ? 2 : 1;
            if (zip) {
                channel.encodedOverride = fixture::zlibCompress(plane);
            } else {
                fixture::PackedRows packed = fixture::packRows(plane, kWidth, kHeight);
                packed.counts.insert(packed.counts.end(), packed.data.begin(), packed.data.end());
                channel.encodedOverride = std::move(packed.counts);
            }
            layer.channels.push_back(std::move(channel));
        }
        psd.layers.push_back(std::move(layer));
    }
    if (adjustments) {
        fixture::HueSaturationSpec hue;
        hue.master = {20, 15, -10};
        hue.rangeSettings[0] = {10, -30, 0};
        const fixture::Bytes blocks[] = {
            fixture::levelsBlock({{10, 240, 5, 250, 120}}),
            fixture::curvesBlock({{0, {{0, 10}, {128, 150}, {255, 240}}}}),
            fixture::hueSaturationBlock(hue),
            fixture::colourBalanceBlock({{{10, 0, -10}, {0, 20, 0}, {-5, 0, 30}}}, true),
            fixture::channelMixerBlock(false, {{80, 20, 0, 0, 0}, {0, 100, 0, 0, 0}, {0, 10, 90, 0, 0}}),
            fixture::exposureBlock(0.3f, 0.0f, 1.1f),
            fixture::vibranceBlock(30, 5),
            fixture::photoFilterBlock({60000, 30000, 0}, 25, true),
            fixture::blackAndWhiteBlock({40, 60, 40, 60, 20, 80}),
            fixture::gradientMapBlock({{0, {0, 0, 10000}}, {4096, {65535, 60000, 20000}}}),
        };
        int k = 0;
        for (const fixture::Bytes& b : blocks) {
            fixture::Layer adjustment = fixture::Layer::at(0, 0, 0, 0);
            adjustment.name = "adjustment " + std::to_string(k);
            adjustment.opacity = k % 2 ? 255 : 128;
            adjustment.additional = b;
            psd.layers.push_back(std::move(adjustment));
            ++k;
        }
    }
    fixture::writeFile(path, psd.build());
}

std::string gFile;

long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void report(benchmark::State& state, size_t scopePeak)
{
    state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["scope_peak_MiB"] = static_cast<double>(scopePeak) / (1024.0 * 1024.0);
    state.counters["rss_peak_MiB"] = static_cast<double>(peakResidentKiB()) / 1024.0;
}

struct OpenFile {
    psdfilter_document* doc = nullptr;
    std::vector<uint8_t> image;
    OpenFile()
    {
        if (psdfilter_open(gFile.c_str(), &doc) != PSDFILTER_OK)
            doc = nullptr;
        image.resize(size_t{kWidth} * kHeight * 4);
    }
    ~OpenFile() { psdfilter_close(doc); }
};

OpenFile& openFile()
{
    static OpenFile file;
    return file;
}

void RenderFile(benchmark::State& state)
{
    OpenFile& file = openFile();
    if (!file.doc) {
        state.SkipWithError("cannot open the document");
        return;
    }
    psdfilter_set_threads(file.doc, static_cast<int>(state.range(0)));
    size_t peak = 0;
    for (auto _ : state) {
        if (psdfilter_render(file.doc, PSDFILTER_RGBA8, file.image.data(), size_t{kWidth} * 4) != PSDFILTER_OK)
            state.SkipWithError("render failed");
        peak = krnMemLastScopePeak();
    }
    report(state, peak);
}
BENCHMARK(RenderFile)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void RenderFileDecodedFirst(benchmark::State& state)
{
    OpenFile& file = openFile();
    if (!file.doc) {
        state.SkipWithError("cannot open the document");
        return;
    }
    size_t peak = 0;
    for (auto _ : state) {
        const filter::LoadScope scope;
        render::DocumentLayers layers(*file.doc->source, file.doc->parsed, 0);
        layers.setDecodeEveryChannel(true);
        render::RenderSettings settings;
        settings.threads = static_cast<int>(state.range(0));
        settings.scope = scope.get();
        render::RenderInput input;
        if (layers.input(&input) != FLT_SUCCESS ||
            render::renderImage(input, settings, PSDFILTER_RGBA8, file.image.data(), size_t{kWidth} * 4, nullptr) !=
                FLT_SUCCESS)
            state.SkipWithError("render failed");
        peak = krnMemScopePeak(scope.get());
    }
    report(state, peak);
}
BENCHMARK(RenderFileDecodedFirst)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Samples computed as they are read: the compositor's own work.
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

struct ComputedDocument {
    std::vector<psd::LayerRecord> records;
    std::vector<psd::ChannelEntry> channels;
    PatternRows rows;
    render::RenderInput input;

    ComputedDocument()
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

void RenderComputedLayers(benchmark::State& state)
{
    static ComputedDocument doc;
    render::RenderSettings settings;
    settings.threads = static_cast<int>(state.range(0));
    size_t peak = 0;
    for (auto _ : state) {
        const filter::LoadScope scope;
        settings.scope = scope.get();
        if (render::renderStream(doc.input, settings, PSDFILTER_RGBA8, discardRows, nullptr, nullptr) != FLT_SUCCESS)
            state.SkipWithError("render failed");
        peak = krnMemScopePeak(scope.get());
    }
    report(state, peak);
}
BENCHMARK(RenderComputedLayers)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--write-psd") == 0) {
        writePsd(argv[2], argc == 4 && std::strcmp(argv[3], "--zip") == 0,
                 argc == 4 && std::strcmp(argv[3], "--adjustments") == 0);
        return 0;
    }
    std::string temporary;
    if (argc >= 3 && std::strcmp(argv[1], "--file") == 0) {
        gFile = argv[2];
        for (int i = 3; i < argc; ++i)
            argv[i - 2] = argv[i];
        argc -= 2;
    } else {
        const char* dir = std::getenv("TMPDIR");
        temporary = std::string(dir && *dir ? dir : "/tmp") + "/render_bench_" + std::to_string(getpid()) + ".psd";
        writePsd(temporary);
        gFile = temporary;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!temporary.empty())
        std::remove(temporary.c_str());
    return 0;
}
