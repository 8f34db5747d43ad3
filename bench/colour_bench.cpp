// Throughput of the toolkit's colour conversion, plane merge and depth
// conversion, on rows and bitmaps of a realistic size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "toolkit/toolkit.h"

namespace {

// Measures colour conversion one row at a time, and depth conversion and plane merging on whole
// bitmaps. Inputs are generated from fixed seeds or formulas, so each run sees the same data, and
// they come in smooth and noisy forms because the cost may depend on the content. The small BM_
// functions choose a case and pass it to convertRows or convertImage, which prepare the input
// outside the timed part. Rates are given in pixels.
constexpr int32_t kWidth = 6000;

// Keeps the blocks and the record that points to them in one object. The pointers refer to this
// object's own members, so a copy would still point into the original; build each instance in
// place and keep it alive while its record is in use.
struct Parameters {
    ClrGeneralBlock general{50, {}};
    ClrCmykBlock cmyk{12, 250, 1};
    ClrLabBlock lab{32, 16, 0, 100, 130, 260, 130, 260};
    ClrParameters record{};
    explicit Parameters(int32_t space)
    {
        // Any space other than CMYK gets the Lab kind, so the constructor is meant for those two
        // spaces only.
        const int32_t kind = space == CLR_SPACE_CMYK ? CLR_KIND_CMYK : CLR_KIND_LAB;
        record.size = 820;
        record.sourceKind = kind;
        record.general = &general;
        // Only the block of the chosen space is attached; the other pointer stays null.
        record.cmyk = space == CLR_SPACE_CMYK ? &cmyk : nullptr;
        record.lab = space == CLR_SPACE_LAB ? &lab : nullptr;
        record.sourceKindAgain = kind;
        record.bitsPerSample = 8;
    }
};

// Rows of a smooth image (neighbouring pixels alike, as in photographs) or of
// noise (every pixel different), `channels` bytes a pixel.
std::vector<uint8_t> rows(int32_t count, int channels, bool noise)
{
    std::vector<uint8_t> data(static_cast<size_t>(count) * kWidth * channels);
    uint32_t state = 12345;
    for (int32_t y = 0; y < count; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < channels; ++c) {
                uint8_t v;
                if (noise) {
                    // A linear congruential generator with wrapping unsigned arithmetic. The top
                    // byte is used because the low bits of such a generator repeat after short
                    // periods.
                    state = state * 1103515245u + 12345u;
                    v = static_cast<uint8_t>(state >> 24);
                } else {
                    // Values stay between 28 and 228, so the cast never leaves the byte range. The
                    // factor c + 1 gives each channel its own frequency, so the channels are not
                    // copies of one another.
                    v = static_cast<uint8_t>(128 + 100 * std::sin((x / 40.0 + y / 30.0) * (c + 1)));
                }
                data[(static_cast<size_t>(y) * kWidth + x) * channels + c] = v;
            }
    return data;
}

// Converts one row in each iteration and steps through 64 prepared rows, so the data varies while
// generating it stays outside the timing. The source has 4 bytes a pixel for CMYK and 3 otherwise;
// the output is RGB and is overwritten each time.
void convertRows(benchmark::State& state, int32_t space, bool noise)
{
    const int channels = space == CLR_SPACE_CMYK ? 4 : 3;
    const int32_t rowCount = 64;
    const std::vector<uint8_t> source = rows(rowCount, channels, noise);
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * 3);
    Parameters parameters(space);
    ClrConverter* converter = nullptr;
    if (clrConverterCreate(&converter, space, CLR_SPACE_RGB, &parameters.record) != FLT_SUCCESS) {
        state.SkipWithError("converter");
        return;
    }
    int32_t row = 0;
    for (auto _ : state) {
        clrConvert(converter, source.data() + static_cast<size_t>(row) * kWidth * channels, out.data(), kWidth, 1,
                   0, 0);
        benchmark::DoNotOptimize(out.data());
        row = (row + 1) % rowCount;
    }
    clrConverterFree(converter);
    state.SetItemsProcessed(state.iterations() * kWidth);
}

void BM_LabRowSmooth(benchmark::State& state) { convertRows(state, CLR_SPACE_LAB, false); }
void BM_LabRowNoise(benchmark::State& state) { convertRows(state, CLR_SPACE_LAB, true); }
void BM_CmykRow(benchmark::State& state) { convertRows(state, CLR_SPACE_CMYK, true); }
BENCHMARK(BM_LabRowSmooth);
BENCHMARK(BM_LabRowNoise);
BENCHMARK(BM_CmykRow);

// The parameters are built once, so an iteration is one creation and one release of a Lab
// converter.
void BM_ConverterCreate(benchmark::State& state)
{
    Parameters parameters(CLR_SPACE_LAB);
    for (auto _ : state) {
        ClrConverter* converter = nullptr;
        clrConverterCreate(&converter, CLR_SPACE_LAB, CLR_SPACE_RGB, &parameters.record);
        clrConverterFree(converter);
    }
}
BENCHMARK(BM_ConverterCreate);

// A 2000 x 1000 24-bit bitmap, smooth or noise.
bool makeImage(BitmapHandle* bitmap, bool noise)
{
    const int32_t width = 2000, height = 1000;
    // The order matters: the handle is given its size and depth first, and memory is requested
    // only if that succeeded.
    if (krnBitmapInit(bitmap, FLT_BITMAP_SIZE_TAG, width, height, 24) != FLT_SUCCESS ||
        krnBitmapAllocate(bitmap, 1) != FLT_SUCCESS)
        return false;
    uint32_t state = 7;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = krnBitmapRow(bitmap, y);
        for (int32_t i = 0; i < width * 3; ++i) {
            state = state * 1103515245u + 12345u;
            // The smooth form is a diagonal ramp that wraps at 256, with the three bytes of a
            // pixel 50 apart: column 10 of row 5 holds 15, 65 and 115.
            row[i] = noise ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>((i / 3 + y + i % 3 * 50) & 0xFF);
        }
    }
    return true;
}

void convertImage(benchmark::State& state, int32_t bits, bool noise)
{
    BitmapHandle original{};
    if (!makeImage(&original, noise)) {
        state.SkipWithError("bitmap");
        return;
    }
    for (auto _ : state) {
        // The conversion below has the same handle as source and destination, so each iteration
        // needs a fresh 24-bit copy. Copying and freeing are kept out of the timing.
        state.PauseTiming();
        BitmapHandle work{};
        krnBitmapCopy(&work, &original, FLT_BITMAP_SIZE_TAG);
        state.ResumeTiming();
        krnBitmapConvertDepth(&work, &work, work.sizeTag, bits, 6, 0, 0, 0, 0, 0);
        state.PauseTiming();
        krnBitmapFree(&work);
        state.ResumeTiming();
    }
    krnBitmapFree(&original);
    // The pixel count repeats the size set in makeImage; change both together.
    state.SetItemsProcessed(state.iterations() * 2000 * 1000);
}

// The reductions to 8 and 4 bits are given noise, with its many different colours; the 48-bit and
// 16-bit conversions are given the smooth ramp.
void BM_Depth24To8Cube(benchmark::State& state) { convertImage(state, 8, true); }
void BM_Depth24To4Vga(benchmark::State& state) { convertImage(state, 4, true); }
void BM_Depth24To48(benchmark::State& state) { convertImage(state, 48, false); }
void BM_Depth24To16(benchmark::State& state) { convertImage(state, 16, false); }
BENCHMARK(BM_Depth24To8Cube)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Depth24To4Vga)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Depth24To48)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Depth24To16)->Unit(benchmark::kMillisecond);

void BM_MergeCmykPlanes(benchmark::State& state)
{
    const int32_t width = 2000, height = 1000;
    BitmapHandle planes[4]{};
    BitmapHandle* slots[4];
    for (int i = 0; i < 4; ++i) {
        krnBitmapInit(&planes[i], FLT_BITMAP_SIZE_TAG, width, height, 8);
        krnBitmapAllocate(&planes[i], 1);
        // Each plane is one level, 0, 40, 80 and 120 in turn. bytesPerLine is used instead of
        // width so that any padding at the row ends is filled too.
        std::memset(planes[i].pixels, 40 * i, static_cast<size_t>(planes[i].bytesPerLine) * height);
        slots[i] = &planes[i];
    }
    BitmapHandle merged{};
    for (auto _ : state) {
        imgMergePlanes(&merged, slots, FLT_BITMAP_SIZE_TAG, IMG_MERGE_CMYK_INK);
        benchmark::DoNotOptimize(merged.pixels);
    }
    krnBitmapFree(&merged);
    for (BitmapHandle& plane : planes)
        krnBitmapFree(&plane);
    state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(BM_MergeCmykPlanes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
