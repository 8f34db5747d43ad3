// The kernel's file reads: sequential reads of a large file in small and
// large pieces (which the read-ahead must keep fast), reads of a few bytes
// at places far apart (what skipping over layers does: a 2-byte compression
// word and a byte-count table per channel), and loading every layer of a
// 500-layer file through fltLoad, one call a layer, which is made of such
// reads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "testing/psd_builder.h"
#include "toolkit/toolkit.h"

namespace {

std::string temporaryPath(const std::string& name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/psdfilter-read-bench-" + std::to_string(::getpid()) + "-" +
           name;
}

// A 64 MiB file of varied bytes, made once.
const std::string& bigFile()
{
    static const std::string path = [] {
        const std::string p = temporaryPath("big.bin");
        fixture::Bytes bytes(64u << 20);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        fixture::writeFile(p, bytes);
        return p;
    }();
    return path;
}

void BM_SequentialReads(benchmark::State& state)
{
    const auto piece = static_cast<int32_t>(state.range(0));
    std::vector<uint8_t> buffer(static_cast<size_t>(piece));
    int64_t bytes = 0;
    for (auto _ : state) {
        const int32_t file = krnFileOpen(bigFile().c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
        int32_t got = 0;
        while ((got = krnFileRead(file, buffer.data(), piece)) > 0)
            bytes += got;
        krnFileClose(file);
    }
    state.SetBytesProcessed(bytes);
}

// Per place: seek, read 2 bytes, read a 400-byte table.
void BM_FarApartSmallReads(benchmark::State& state)
{
    const int32_t file = krnFileOpen(bigFile().c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    uint8_t buffer[400];
    int32_t at = 0;
    for (auto _ : state) {
        at = (at + 200 * 1024 + 17) % (63 << 20);
        krnFileSeek(file, at, KRN_SEEK_SET);
        benchmark::DoNotOptimize(krnFileRead(file, buffer, 2));
        benchmark::DoNotOptimize(krnFileRead(file, buffer, 400));
    }
    krnFileClose(file);
    state.SetItemsProcessed(state.iterations());
}

// 500 layers of 200 x 200 gray, PackBits, made once.
const std::string& layeredFile()
{
    static const std::string path = [] {
        fixture::Psd psd = fixture::Psd::gray(200, 200);
        psd.flatPlanes(128);
        for (int i = 0; i < 500; ++i) {
            fixture::Bytes samples(200 * 200);
            for (size_t k = 0; k < samples.size(); ++k)
                samples[k] = static_cast<uint8_t>(k * (i + 3) + (k >> 7));
            psd.layers.push_back(
                fixture::Layer::at(0, 0, 200, 200).channel(-1, samples, 1).channel(0, samples, 1).named("layer"));
        }
        const std::string p = temporaryPath("layers.psd");
        fixture::writeFile(p, psd.build());
        return p;
    }();
    return path;
}

int32_t discardRow(void*, BitmapHandle*, uint8_t*, int32_t, int32_t, int32_t, void*)
{
    return 1;
}

// Layer N alone (the first, the middle, the last), and then every layer.
void BM_FltLoadLayer(benchmark::State& state)
{
    const auto index = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        for (int32_t i = index < 0 ? 0 : index; i < (index < 0 ? 500 : index + 1); ++i) {
            BitmapHandle target{};
            krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, 200, 200, 8);
            LayerInfo info{};
            info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
            LoadCall call{};
            call.fileName = layeredFile().c_str();
            call.bitmap = &target;
            call.rowCallback = discardRow;
            call.layerIndex = i;
            call.layerInfo = &info;
            if (fltLoad(&call) != FLT_SUCCESS) {
                state.SkipWithError("fltLoad failed");
                return;
            }
            krnBitmapFree(&target);
        }
    }
    state.SetLabel(index < 0 ? "every layer" : "layer " + std::to_string(index));
}

}  // namespace

BENCHMARK(BM_SequentialReads)->Arg(64)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FarApartSmallReads);
BENCHMARK(BM_FltLoadLayer)->Arg(0)->Arg(250)->Arg(499)->Arg(-1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(bigFile().c_str());
    std::remove(layeredFile().c_str());
    return 0;
}
