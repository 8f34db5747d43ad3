// PackBits decoding and encoding speed on rows of realistic content, in
// bytes of unpacked row data per second.
//
//   photo: a smooth signal with sensor noise (few runs, long literals)
//   noise: uniform random bytes (all literals)
//   flat:  one value (all runs)
//   text:  white paper with short dark strokes (runs and short literals)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "psd/packbits.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds synthetic rows of one content kind, packs them, and times packing or unpacking while
// cycling through them. These values travel as the first benchmark argument and the row width as
// the second, so the order set at registration must match the range(0) and range(1) reads in each
// benchmark. Rows are generated before the timed loop, and the label and byte rate are set after
// it.
enum Content : int64_t { kPhoto = 0, kNoise = 1, kFlat = 2, kText = 3 };

const char* contentName(int64_t kind)
{
    switch (kind) {
    case kPhoto:
        return "photo";
    case kNoise:
        return "noise";
    case kFlat:
        return "flat";
    default:
        return "text";
    }
}

// The generator is seeded from the argument, so the same kind, width and seed give the same row on
// each call.
Bytes makeRow(int64_t kind, size_t width, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes row(width);
    switch (kind) {
    case kPhoto: {
        std::normal_distribution<double> noise(0.0, 3.0);
        const double phase = seed * 0.37;
        for (size_t x = 0; x < width; ++x) {
            const double signal = 128.0 + 80.0 * std::sin(phase + x * 0.004) + 30.0 * std::sin(x * 0.031);
            const double v = signal + noise(rng);
            row[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
        break;
    }
    case kNoise:
        for (auto& b : row)
            b = static_cast<uint8_t>(rng());
        break;
    case kFlat:
        // The cast wraps modulo 256: seed 1 gives 37, and seed 16 gives 592, stored as 80.
        std::fill(row.begin(), row.end(), static_cast<uint8_t>(seed * 37));
        break;
    default: {
        std::uniform_int_distribution<size_t> gap(2, 60), stroke(1, 5);
        std::fill(row.begin(), row.end(), uint8_t{0xFF});
        for (size_t x = gap(rng); x < width; x += gap(rng)) {
            // Cuts the last stroke at the row's end: with width 1000, a stroke of 5 starting at
            // 998 writes 2 bytes.
            const size_t m = std::min(width - x, stroke(rng));
            for (size_t k = 0; k < m; ++k)
                row[x + k] = static_cast<uint8_t>(rng() & 0x3F);
            x += m;
        }
        break;
    }
    }
    return row;
}

constexpr size_t kRows = 16;  // rows cycled through, like the rows of an image

// packed[i] is the packed form of rows[i], trimmed to its exact length because the unpack
// benchmarks pass its size as the input length.
struct Image {
    std::vector<Bytes> rows;
    std::vector<Bytes> packed;
};

Image makeImage(int64_t kind, size_t width)
{
    Image image;
    for (size_t i = 0; i < kRows; ++i) {
        image.rows.push_back(makeRow(kind, width, static_cast<uint32_t>(i + 1)));
        // Room for the worst case before trimming: PackBits literals cost one extra byte per 128,
        // so 1000 bytes need at most 1008.
        Bytes packed(2 * width);
        packed.resize(psd::packRow(image.rows.back().data(), width, packed.data()));
        image.packed.push_back(std::move(packed));
    }
    return image;
}

// Call after the timed loop, when the iteration count is final. The percentage rounds down: 16
// rows of 1000 bytes packed to 1008 each give 100%.
void labelWith(benchmark::State& state, const Image& image, size_t width)
{
    size_t packedBytes = 0;
    for (const Bytes& p : image.packed)
        packedBytes += p.size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * width));
    state.SetLabel(std::string(contentName(state.range(0))) + ", packed to " +
                   std::to_string(100 * packedBytes / (kRows * width)) + "%");
}

void BM_Unpack(benchmark::State& state)
{
    const size_t width = static_cast<size_t>(state.range(1));
    const Image image = makeImage(state.range(0), width);
    Bytes out(width);
    size_t i = 0;
    for (auto _ : state) {
        const Bytes& packed = image.packed[i++ % kRows];
        psd::unpackRow(packed.data(), packed.size(), out.data(), width, 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    labelWith(state, image, width);
}

// The composite decoder's use: each channel into every third byte of an RGB row.
void BM_UnpackInterleaved(benchmark::State& state)
{
    const size_t width = static_cast<size_t>(state.range(1));
    const Image image = makeImage(state.range(0), width);
    Bytes out(3 * width);
    size_t i = 0;
    for (auto _ : state) {
        const Bytes& packed = image.packed[i++ % kRows];
        // i has already been incremented, so row 0 goes to offset 1, row 1 to offset 2 and row 2
        // to offset 0. The highest index written is 2 + 3 * (width - 1), the last byte of out.
        psd::unpackRow(packed.data(), packed.size(), out.data() + (i % 3), width, 3);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    labelWith(state, image, width);
}

void BM_Pack(benchmark::State& state)
{
    const size_t width = static_cast<size_t>(state.range(1));
    const Image image = makeImage(state.range(0), width);
    Bytes packed(2 * width);
    size_t i = 0;
    for (auto _ : state) {
        const Bytes& row = image.rows[i++ % kRows];
        benchmark::DoNotOptimize(psd::packRow(row.data(), width, packed.data()));
        benchmark::ClobberMemory();
    }
    labelWith(state, image, width);
}

// Registers 12 combinations for each benchmark, four kinds by three widths.
void contentsAndWidths(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"content", "width"});
    for (int64_t kind : {kPhoto, kNoise, kFlat, kText})
        for (int64_t width : {1000, 4000, 30000})
            b->Args({kind, width});
}

BENCHMARK(BM_Unpack)->Apply(contentsAndWidths);
BENCHMARK(BM_UnpackInterleaved)->Apply(contentsAndWidths);
BENCHMARK(BM_Pack)->Apply(contentsAndWidths);

}  // namespace

BENCHMARK_MAIN();
