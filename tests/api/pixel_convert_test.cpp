// Conversion of stored rows into the public formats, checked against values
// worked out here from the formulas: sample widths, luminance, palettes, ink,
// transparency, masks and the white matte of merged images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "api/pixel_convert.h"
#include "api/psdfilter.h"
#include "filter/filter.h"
#include "psd/psd_layout.h"
#include "psd/sample_convert.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes each value high byte first, as a document stores it: 0x1234 becomes 0x12, 0x34 whatever
// the byte order of the machine.
Bytes rows16(std::initializer_list<uint16_t> values)
{
    Bytes out;
    for (uint16_t v : values) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Writes the bit pattern of each float, most significant byte first: 1.0f is 0x3F800000 and
// becomes 3F 80 00 00. NaN and infinity go through unchanged because only bits are moved.
Bytes rows32(std::initializer_list<float> values)
{
    Bytes out;
    for (float f : values) {
        uint32_t bits = 0;
        std::memcpy(&bits, &f, 4);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return out;
}

// Uses EXPECT because an ASSERT cannot return from a function that has a value to return. With an
// unknown format the test is marked as failed but goes on with a default shape.
api::FormatShape shapeOf(int format)
{
    api::FormatShape shape;
    EXPECT_TRUE(api::describeFormat(format, &shape)) << format;
    return shape;
}

// Converts one row of `width` pixels; the result's samples as doubles.
struct Converted {
    // When this is not Ok after a refused prepare, samples is empty, so callers check it before
    // they index.
    psd::Result result = psd::Result::Ok;
    // A double holds each 8-bit, 16-bit and float sample exactly, so one type serves exact
    // comparison for all formats.
    std::vector<double> samples;
};

// Runs prepare and convert on a fresh converter, then unpacks the output bytes by the sample type
// of the format. Each entry of colour is one plane holding a full row at the given depth; a null
// alpha or mask means the layer has none. Samples come back interleaved, pixel after pixel.
Converted convertRow(uint16_t mode, uint16_t depth, int format, uint32_t width, const std::vector<Bytes>& colour,
                     const Bytes* alpha = nullptr, const Bytes* mask = nullptr,
                     api::ConversionOptions options = {})
{
    Converted c;
    const api::FormatShape shape = shapeOf(format);
    api::RowConverter converter;
    c.result = converter.prepare(mode, depth, shape, width, options);
    if (c.result != psd::Result::Ok)
        return c;
    api::StoredRow row;
    for (size_t i = 0; i < colour.size(); ++i)
        row.colour[i] = colour[i].data();
    row.alpha = alpha ? alpha->data() : nullptr;
    row.mask = mask ? mask->data() : nullptr;
    // The eight extra bytes keep their fill value unless convert writes too far; the first of them
    // is checked right after the call.
    std::vector<uint8_t> out(shape.pixelBytes() * width + 8, 0xEE);
    c.result = converter.convert(row, out.data());
    EXPECT_EQ(out[shape.pixelBytes() * width], 0xEE) << "wrote past the row";
    // Counts samples, not bytes: four RGBA16 pixels give 16 samples out of 32 bytes.
    const size_t n = static_cast<size_t>(shape.samples) * width;
    for (size_t i = 0; i < n; ++i) {
        switch (shape.sample) {
        case api::SampleType::U8:
            c.samples.push_back(out[i]);
            break;
        case api::SampleType::U16: {
            uint16_t v = 0;
            // Copied in the machine's own byte order, unlike the stored input, since the public
            // formats deliver native samples. memcpy also avoids reading a byte buffer through a
            // wider pointer.
            std::memcpy(&v, out.data() + 2 * i, 2);
            c.samples.push_back(v);
            break;
        }
        case api::SampleType::F32: {
            float v = 0;
            std::memcpy(&v, out.data() + 4 * i, 4);
            c.samples.push_back(v);
            break;
        }
        }
    }
    return c;
}

// The weights add up to 1000 and the 500 rounds to nearest, so white stays 255. Pure red gives
// (76245 + 500) / 1000 = 76.
uint8_t luminance8(int r, int g, int b)
{
    return static_cast<uint8_t>((r * 299 + g * 587 + b * 114 + 500) / 1000);
}

// Zero is the answer for codes that are not a format: 0, 11, and a known format with the mask flag
// still set in it.
TEST(PixelConvert, FormatBytesAndShapes)
{
    const struct {
        int format;
        size_t bytes;
    } cases[] = {
        {PSDFILTER_GRAY8, 1},  {PSDFILTER_GRAYA8, 2},  {PSDFILTER_RGB8, 3},  {PSDFILTER_RGBA8, 4},
        {PSDFILTER_RGBA16, 8}, {PSDFILTER_GRAY16, 2},  {PSDFILTER_GRAYA16, 4}, {PSDFILTER_RGB16, 6},
        {PSDFILTER_RGBA32F, 16}, {PSDFILTER_INDEX8, 1}, {0, 0}, {11, 0}, {PSDFILTER_RGBA8 | PSDFILTER_WITH_MASK, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(psdfilter_format_bytes(c.format), c.bytes) << c.format;
}

// 8-bit RGB with transparency into every format that has colour.
TEST(PixelConvert, Rgb8IntoEveryFormat)
{
    // One vector per channel, so pixels read downwards: (255, 0, 0), (0, 128, 255), (12, 34, 56)
    // and (200, 200, 200). The first three have unequal channels, which exposes swapped planes.
    const std::vector<Bytes> rgb = {{255, 0, 12, 200}, {0, 128, 34, 200}, {0, 255, 56, 200}};
    // The third pixel is fully transparent, yet its colour must come out as stored: colours are
    // not multiplied by alpha.
    const Bytes alpha = {255, 128, 0, 7};
    struct Case {
        int format;
        std::vector<double> expected;
    };
    const auto l = [](int r, int g, int b) { return double(luminance8(r, g, b)); };
    // Formats without alpha drop the transparency instead of blending with it. Widening multiplies
    // by 257, which maps 255 to 65535 exactly and 128 to 32896.
    const Case cases[] = {
        {PSDFILTER_RGB8, {255, 0, 0, 0, 128, 255, 12, 34, 56, 200, 200, 200}},
        {PSDFILTER_RGBA8, {255, 0, 0, 255, 0, 128, 255, 128, 12, 34, 56, 0, 200, 200, 200, 7}},
        {PSDFILTER_GRAY8, {l(255, 0, 0), l(0, 128, 255), l(12, 34, 56), 200}},
        {PSDFILTER_GRAYA8, {l(255, 0, 0), 255, l(0, 128, 255), 128, l(12, 34, 56), 0, 200, 7}},
        {PSDFILTER_RGB16, {65535, 0, 0, 0, 128 * 257, 65535, 12 * 257, 34 * 257, 56 * 257, 200 * 257, 200 * 257,
                           200 * 257}},
        {PSDFILTER_RGBA16, {65535, 0, 0, 65535, 0, 128 * 257, 65535, 128 * 257, 12 * 257, 34 * 257, 56 * 257, 0,
                            200 * 257, 200 * 257, 200 * 257, 7 * 257}},
    };
    for (const Case& c : cases) {
        const Converted got = convertRow(psd::kModeRgb, 8, c.format, 4, rgb, &alpha);
        ASSERT_EQ(got.result, psd::Result::Ok) << c.format;
        EXPECT_EQ(got.samples, c.expected) << "format " << c.format;
    }
    const Converted floats = convertRow(psd::kModeRgb, 8, PSDFILTER_RGBA32F, 4, rgb, &alpha);
    ASSERT_EQ(floats.result, psd::Result::Ok);
    // The first two pixels are enough here: they cover 0, 1 and a value between in both colour and
    // alpha. A tolerance is needed since 128 / 255 has no exact float.
    const double expected[] = {1, 0, 0, 1, 0, 128 / 255.0, 1, 128 / 255.0};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_NEAR(floats.samples[i], expected[i], 1e-6) << i;
    EXPECT_EQ(convertRow(psd::kModeRgb, 8, PSDFILTER_INDEX8, 4, rgb).result, psd::Result::Unsupported);
}

// Wider samples: 16 bits narrow to v * 255 / 65535 truncated; floats clamp,
// NaN is 0, and float formats keep a 32-bit document's values as stored.
TEST(PixelConvert, SixteenAndThirtyTwoBitSamples)
{
    // Chosen around the steps of the narrowing: 0x0101 is exactly 1, 0x80FF is 128.49 and gives
    // 128, and 0xFFFE is 254.996 and must still give 254, since only 0xFFFF reaches 255.
    const std::vector<uint16_t> values16 = {0x0000, 0x0101, 0x8080, 0x80FF, 0xFFFE, 0xFFFF};
    Bytes gray16;
    for (uint16_t v : values16) {
        gray16.push_back(static_cast<uint8_t>(v >> 8));
        gray16.push_back(static_cast<uint8_t>(v));
    }
    const Converted narrow = convertRow(psd::kModeGrayscale, 16, PSDFILTER_GRAY8, 6, {gray16});
    const Converted kept = convertRow(psd::kModeGrayscale, 16, PSDFILTER_GRAY16, 6, {gray16});
    const Converted asFloat = convertRow(psd::kModeGrayscale, 16, PSDFILTER_RGBA32F, 6, {gray16});
    ASSERT_EQ(narrow.result, psd::Result::Ok);
    for (size_t i = 0; i < values16.size(); ++i) {
        EXPECT_EQ(narrow.samples[i], values16[i] * 255u / 65535u) << i;
        EXPECT_EQ(kept.samples[i], values16[i]) << i;
        // RGBA32F has four samples a pixel, so 4 * i is red and 4 * i + 3 is alpha, which is 1
        // because the row was given no transparency.
        EXPECT_NEAR(asFloat.samples[4 * i], values16[i] / 65535.0, 1e-6) << i;
        EXPECT_EQ(asFloat.samples[4 * i + 3], 1.0);
    }

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Holds in turn both ends and the middle of the range, a value above it, one below it, NaN,
    // and one just short of 1.
    const Bytes gray32 = rows32({0.0f, 0.5f, 1.0f, 1.5f, -0.25f, nan, 0.999f});
    const Converted to8 = convertRow(psd::kModeGrayscale, 32, PSDFILTER_GRAY8, 7, {gray32});
    const Converted to16 = convertRow(psd::kModeGrayscale, 32, PSDFILTER_GRAY16, 7, {gray32});
    const Converted toFloat = convertRow(psd::kModeGrayscale, 32, PSDFILTER_RGBA32F, 7, {gray32});
    ASSERT_EQ(to8.result, psd::Result::Ok);
    // Scaling truncates: 0.5 * 255 = 127.5 gives 127 and 0.999 * 255 = 254.7 gives 254. The 16-bit
    // results follow the same rule with 65535.
    EXPECT_EQ(to8.samples, (std::vector<double>{0, 127, 255, 255, 0, 0, 254}));
    EXPECT_EQ(to16.samples, (std::vector<double>{0, 32767, 65535, 65535, 0, 0, 65469}));
    // Pixels 3, 4 and 5 hold 1.5, -0.25 and NaN, the values an integer format has to change. NaN
    // equals nothing, itself included, so it needs isnan.
    EXPECT_EQ(toFloat.samples[4 * 3], 1.5);
    EXPECT_EQ(toFloat.samples[4 * 4], -0.25);
    EXPECT_TRUE(std::isnan(toFloat.samples[4 * 5]));

    // 16-bit RGB to gray: the luminance of the 16-bit samples.
    const Bytes r = rows16({0xFFFF, 0x1234}), g = rows16({0x0000, 0xABCD}), b = rows16({0x8000, 0x0F0F});
    const Converted gray = convertRow(psd::kModeRgb, 16, PSDFILTER_GRAY16, 2, {r, g, b});
    ASSERT_EQ(gray.result, psd::Result::Ok);
    // The first pixel gives (19594965 + 3735552 + 500) / 1000 = 23331. That is no multiple of 257,
    // so a luminance taken from 8-bit samples and widened afterwards could not produce it.
    auto lum16 = [](uint64_t rr, uint64_t gg, uint64_t bb) { return double((rr * 299 + gg * 587 + bb * 114 + 500) / 1000); };
    EXPECT_EQ(gray.samples, (std::vector<double>{lum16(0xFFFF, 0, 0x8000), lum16(0x1234, 0xABCD, 0x0F0F)}));
}

// Gray-family modes take their first channel; bitmap rows are packed bits
// with a set bit for black, and INDEX8 gives the bit itself.
TEST(PixelConvert, GrayFamilyAndBitmap)
{
    for (uint16_t mode : {psd::kModeGrayscale, psd::kModeDuotone, psd::kModeMultichannel}) {
        // The second plane of 99s is a decoy: a converter that used more than the first channel
        // would let it into the output.
        const Converted rgb = convertRow(mode, 8, PSDFILTER_RGBA8, 2, {{10, 240}, {99, 99}});
        ASSERT_EQ(rgb.result, psd::Result::Ok) << mode;
        EXPECT_EQ(rgb.samples, (std::vector<double>{10, 10, 10, 255, 240, 240, 240, 255})) << mode;
        EXPECT_EQ(convertRow(mode, 8, PSDFILTER_INDEX8, 2, {{10, 240}}).result, psd::Result::Unsupported) << mode;
    }

    // The row takes two bytes for ten pixels, the highest bit first. The last six bits are padding
    // and must not turn into pixels.
    const Bytes bits = {0xB0, 0x80};  // 1011 0000 1000 0000: ten pixels
    // A set bit is black and so becomes 0, the opposite of the bit itself that INDEX8 returns
    // below for the same row.
    const Converted gray = convertRow(psd::kModeBitmap, 1, PSDFILTER_GRAY8, 10, {bits});
    ASSERT_EQ(gray.result, psd::Result::Ok);
    EXPECT_EQ(gray.samples, (std::vector<double>{0, 255, 0, 0, 255, 255, 255, 255, 0, 255}));
    const Converted index = convertRow(psd::kModeBitmap, 1, PSDFILTER_INDEX8, 10, {bits});
    ASSERT_EQ(index.result, psd::Result::Ok);
    EXPECT_EQ(index.samples, (std::vector<double>{1, 0, 1, 1, 0, 0, 0, 0, 1, 0}));
    // Bits 1 and 0 become a black and a white pixel; white must reach the full 65535 of the wider
    // format.
    const Converted wide = convertRow(psd::kModeBitmap, 1, PSDFILTER_RGB16, 2, {bits});
    EXPECT_EQ(wide.samples, (std::vector<double>{0, 0, 0, 65535, 65535, 65535}));
    // A bitmap is accepted at one bit per pixel and refused at 8, even though the format asked for
    // is a plain one.
    EXPECT_EQ(convertRow(psd::kModeBitmap, 8, PSDFILTER_GRAY8, 2, {{0, 1}}).result, psd::Result::Unsupported);
}

TEST(PixelConvert, IndexedThroughThePalette)
{
    // Entry 0 is deliberately not black, so that an index of 0 cannot pass by way of zeroed
    // memory, and entry 255 checks the last row of the table.
    uint8_t palette[256][3] = {};
    palette[0][0] = 10, palette[0][1] = 20, palette[0][2] = 30;
    palette[7][0] = 255, palette[7][1] = 128, palette[7][2] = 0;
    palette[255][0] = palette[255][1] = palette[255][2] = 250;
    api::ConversionOptions options;
    options.palette = palette;
    const Bytes indices = {7, 0, 255};
    struct Case {
        int format;
        std::vector<double> expected;
    };
    // INDEX8 returns the indices untouched, while the others look up the colour first. Gray is the
    // luminance of that colour: (10, 20, 30) gives (18150 + 500) / 1000 = 18. Alpha is 255 because
    // no transparency is passed.
    const Case cases[] = {
        {PSDFILTER_INDEX8, {7, 0, 255}},
        {PSDFILTER_RGB8, {255, 128, 0, 10, 20, 30, 250, 250, 250}},
        {PSDFILTER_GRAYA8, {double(luminance8(255, 128, 0)), 255, double(luminance8(10, 20, 30)), 255, 250, 255}},
        {PSDFILTER_RGB16, {65535, 128 * 257, 0, 10 * 257, 20 * 257, 30 * 257, 250 * 257, 250 * 257, 250 * 257}},
    };
    for (const Case& c : cases) {
        const Converted got = convertRow(psd::kModeIndexed, 8, c.format, 3, {indices}, nullptr, nullptr, options);
        ASSERT_EQ(got.result, psd::Result::Ok) << c.format;
        EXPECT_EQ(got.samples, c.expected) << c.format;
    }
    EXPECT_EQ(convertRow(psd::kModeIndexed, 8, PSDFILTER_RGB8, 3, {indices}).result, psd::Result::Unsupported)
        << "an indexed document needs its palette";
    // The palette is supplied this time, so the depth of 16 is the one reason left for the
    // refusal.
    EXPECT_EQ(convertRow(psd::kModeIndexed, 16, PSDFILTER_RGB8, 3, {rows16({1, 2, 3})}, nullptr, nullptr, options).result,
              psd::Result::Unsupported);
}

// CMYK is stored with 255 for no ink: the light left is
// round((255 - ink)(255 - black) / 255) for each of cyan, magenta, yellow;
// 16-bit samples are narrowed to 8 bits first.
TEST(PixelConvert, CmykThroughTheInkModel)
{
    // White paper, full cyan, a mixture and full ink in all four channels, each as cyan, magenta,
    // yellow, black.
    const int stored[][4] = {{255, 255, 255, 255}, {0, 255, 255, 255}, {200, 100, 50, 128}, {0, 0, 0, 0}};
    std::vector<Bytes> planes8(4), planes16(4);
    for (const auto& px : stored)
        for (int c = 0; c < 4; ++c) {
            planes8[c].push_back(static_cast<uint8_t>(px[c]));
            // The 100 moves the value off an exact multiple of 257 without changing its 8-bit
            // result: 200 becomes 51500, and 51500 / 257 is 200.4. Its high byte alone is 201, so
            // a shortcut by shifting would show. The end values are left out, since 65535 + 100
            // would overflow 16 bits.
            const uint16_t wide = static_cast<uint16_t>(px[c] * 257 + (px[c] > 0 && px[c] < 255 ? 100 : 0));
            planes16[c].push_back(static_cast<uint8_t>(wide >> 8));
            planes16[c].push_back(static_cast<uint8_t>(wide));
        }
    std::vector<double> expected;
    for (const auto& px : stored) {
        // Inverts the stored black into ink first. For the mixture black is 127 and cyan ink 55,
        // so red is (200 * 128 + 127) / 255 = 100. Adding 127 before the division rounds to
        // nearest.
        const int black = 255 - px[3];
        for (int c = 0; c < 3; ++c) {
            const int ink = 255 - px[c];
            expected.push_back(((255 - ink) * (255 - black) + 127) / 255);
        }
    }
    const Converted eight = convertRow(psd::kModeCmyk, 8, PSDFILTER_RGB8, 4, planes8);
    ASSERT_EQ(eight.result, psd::Result::Ok);
    EXPECT_EQ(eight.samples, expected);
    const Converted sixteen = convertRow(psd::kModeCmyk, 16, PSDFILTER_RGB8, 4, planes16);
    ASSERT_EQ(sixteen.result, psd::Result::Ok);
    EXPECT_EQ(sixteen.samples, expected);
    // The ink model works in 8 bits even for a 16-bit format, so each colour is the 8-bit result
    // times 257. The result has four samples a pixel and the expected list three, hence the two
    // strides.
    const Converted wide = convertRow(psd::kModeCmyk, 8, PSDFILTER_RGBA16, 4, planes8);
    ASSERT_EQ(wide.result, psd::Result::Ok);
    for (size_t i = 0; i < 4; ++i)
        for (size_t c = 0; c < 3; ++c)
            EXPECT_EQ(wide.samples[4 * i + c], expected[3 * i + c] * 257) << i;
}

// Lab goes through the colour library exactly as the filter's load does it:
// 8-bit L, a, b in, the library's RGB out (white and black at the ends).
TEST(PixelConvert, LabThroughTheColourLibrary)
{
    // The planes are L, a and b for five pixels. In a and b 128 is neutral, so the first pixel is
    // white, the second black and the third gray; the last two are coloured.
    const std::vector<Bytes> lab = {{255, 0, 128, 200, 90}, {128, 128, 128, 60, 200}, {128, 128, 128, 190, 20}};
    // The reference is a second converter, made directly from the library, to compare RowConverter
    // against. The comparison is exact, so these settings have to go on producing the same colours
    // as those RowConverter uses for Lab.
    ClrConverter* reference = nullptr;
    ClrGeneralBlock general{50, {}};
    ClrLabBlock block{32, 16, 0, 100, 130, 260, 130, 260};
    ClrParameters parameters{};
    parameters.size = sizeof parameters;
    parameters.sourceKind = parameters.sourceKindAgain = CLR_KIND_LAB;
    parameters.general = &general;
    parameters.lab = &block;
    parameters.bitsPerSample = 8;
    ASSERT_EQ(clrConverterCreate(&reference, CLR_SPACE_LAB, CLR_SPACE_RGB, &parameters), FLT_SUCCESS);
    uint8_t in[15], rgb[15];
    // The library takes interleaved pixels while a document stores planes, so sample c of pixel x
    // goes to 3 * x + c.
    for (int x = 0; x < 5; ++x)
        for (int c = 0; c < 3; ++c)
            in[3 * x + c] = lab[c][x];
    ASSERT_EQ(clrConvert(reference, in, rgb, 5, 1, 0, 0), FLT_SUCCESS);
    clrConverterFree(reference);

    const Converted got = convertRow(psd::kModeLab, 8, PSDFILTER_RGB8, 5, lab);
    ASSERT_EQ(got.result, psd::Result::Ok);
    EXPECT_EQ(got.samples, std::vector<double>(rgb, rgb + 15));
    // Fixed values on top of the comparison: both sides use the same library and could agree on a
    // wrong result. Samples 0 and 3 are the red of the white and of the black pixel.
    EXPECT_EQ(got.samples[0], 255);
    EXPECT_EQ(got.samples[3], 0);
}

// Transparency times the user mask (weakened by its density), and
// colours of a merged image recovered from their white matte.
TEST(PixelConvert, TransparencyMaskAndMatte)
{
    // The gray is the same in all pixels, so differences can come from alpha and mask alone.
    const std::vector<Bytes> gray = {{100, 100, 100, 100}};
    const Bytes alpha = {200, 200, 255, 0};
    const Bytes mask = {128, 255, 0, 255};
    // Alpha is the rounded product of both: 200 with mask 128 gives (25600 + 127) / 255 = 100.
    // Mask 255 leaves 200 as it is, and a zero on either side gives 0. The gray of 100 is not
    // multiplied.
    const Converted masked = convertRow(psd::kModeGrayscale, 8, PSDFILTER_GRAYA8, 4, gray, &alpha, &mask);
    ASSERT_EQ(masked.result, psd::Result::Ok);
    EXPECT_EQ(masked.samples, (std::vector<double>{100, (200 * 128 + 127) / 255, 100, 200, 100, 0, 100, 0}));

    api::ConversionOptions weak;
    weak.maskDensity = 51;  // 20 %: a black mask hides only a fifth
    const Converted thin = convertRow(psd::kModeGrayscale, 8, PSDFILTER_GRAYA8, 4, gray, nullptr, &mask, weak);
    // Sample 5 is the alpha of the third pixel, where the mask is 0. Density 51 lets it take away
    // (13005 + 127) / 255 = 51, which leaves 204 of the full 255.
    EXPECT_EQ(thin.samples[5], 255 - (255 * 51 + 127) / 255);

    // True colour 100 at alpha 128 over white is stored as 177 (rounded).
    const std::vector<Bytes> matted = {{177, 255, 60, 0}, {177, 30, 60, 255}, {177, 255, 60, 255}};
    // One alpha per case: a partial one, fully transparent, opaque, and the smallest above zero,
    // where the division enlarges differences the most.
    const Bytes matteAlpha = {128, 0, 255, 1};
    api::ConversionOptions unmatte;
    unmatte.unmatte = true;
    // Removing the white gives 255 - (255 - 177) * 255 / 128 = 99.6, so 100. At alpha 0 there is
    // nothing to divide by and the stored colours 255, 30, 255 stay. At alpha 1 a stored 0 would
    // fall far below zero and is clamped to 0.
    const Converted back = convertRow(psd::kModeRgb, 8, PSDFILTER_RGBA8, 4, matted, &matteAlpha, nullptr, unmatte);
    ASSERT_EQ(back.result, psd::Result::Ok);
    EXPECT_EQ(back.samples, (std::vector<double>{100, 100, 100, 128, 255, 30, 255, 0, 60, 60, 60, 255, 0, 255, 255, 1}));
    // Without alpha the matted colours are the image over white, as stored.
    const Converted flat = convertRow(psd::kModeRgb, 8, PSDFILTER_RGB8, 1, matted, &matteAlpha, nullptr, unmatte);
    EXPECT_EQ(flat.samples, (std::vector<double>{177, 177, 177}));
}

// The converter narrows samples by the one rule every reader of pixels
// shares (psd/sample_convert.h).
TEST(PixelConvert, NarrowsSamplesAsTheSharedHelpers)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Besides ordinary fractions this has the inputs where two versions of the rule could part: a
    // tiny positive value, one just above 1, a large one, a negative one, NaN and infinity.
    const Bytes floats = rows32({0.0f, 1e-9f, 0.25f, 0.5f, 0.7f, 0.999f, 1.0f, 1.0001f, 7.0f, -1.0f, nan,
                                 std::numeric_limits<float>::infinity()});
    Bytes sixteen;
    // A step of 97 gives 676 samples spread over the 16-bit range. Being odd, it also keeps
    // varying the low byte, which truncation depends on.
    for (uint32_t v = 0; v < 65536; v += 97)
        sixteen.insert(sixteen.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    const struct {
        const Bytes* row;
        uint16_t depth;
    } cases[] = {{&floats, 32}, {&sixteen, 16}};
    for (const auto& c : cases) {
        // depth / 8 is the bytes per sample, so n counts samples: the float row has 12.
        const size_t n = c.row->size() / (c.depth / 8);
        Bytes shared8(n), shared16(2 * n);
        if (c.depth == 32) {
            psd::samples32To8(c.row->data(), n, shared8.data(), 1);
            psd::samples32To16(c.row->data(), n, shared16.data(), 2);
        } else {
            // There is no 16-bit counterpart here: 16-bit samples are not narrowed for GRAY16, so
            // shared16 stays unused at this depth.
            psd::samples16To8(c.row->data(), n, shared8.data(), 1);
        }
        const Converted to8 = convertRow(psd::kModeGrayscale, c.depth, PSDFILTER_GRAY8, uint32_t(n), {*c.row});
        ASSERT_EQ(to8.result, psd::Result::Ok);
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(to8.samples[i], shared8[i]) << c.depth << "-bit sample " << i;
        if (c.depth == 32) {
            const Converted to16 = convertRow(psd::kModeGrayscale, 32, PSDFILTER_GRAY16, uint32_t(n), {*c.row});
            // The helper writes its 16-bit results high byte first while the converter's output
            // was read as native numbers, so each pair of bytes is joined before it is compared.
            for (size_t i = 0; i < n; ++i)
                EXPECT_EQ(to16.samples[i], (shared16[2 * i] << 8) | shared16[2 * i + 1]) << "sample " << i;
        }
    }
}

// The first three are modes the converter does not handle at a usual depth, the rest known modes
// at depths it does not accept. The format is one that suits the other tests, so mode or depth
// must be the cause, and prepare has to refuse before any row is converted.
TEST(PixelConvert, UnknownModesAndDepthsAreRefused)
{
    const struct {
        uint16_t mode, depth;
    } refused[] = {{5, 8}, {6, 8}, {10, 8}, {psd::kModeRgb, 1}, {psd::kModeRgb, 4}, {psd::kModeCmyk, 1},
                   {psd::kModeGrayscale, 2}};
    for (const auto& r : refused) {
        // A new converter for each pair, so no state from an earlier refusal can decide a later
        // one.
        api::RowConverter converter;
        EXPECT_EQ(converter.prepare(r.mode, r.depth, shapeOf(PSDFILTER_RGBA8), 4, {}), psd::Result::Unsupported)
            << r.mode << "/" << r.depth;
    }
}

// Where the stored channels go straight into the format's samples, the
// rows are interleaved directly: the same bytes as the sample-by-sample
// conversion, with and without transparency, mask and matte, at widths on
// both sides of the SIMD blocks.
TEST(PixelConvert, DirectInterleavingGivesTheSampleBySampleBytes)
{
    struct Case {
        const char* what;
        uint16_t mode;
        uint16_t depth;
        int format;
    };
    // In each pair the stored depth equals that of the format and the channels need no mixing, the
    // condition for copying without arithmetic. Duotone and multichannel are there because they
    // are stored like gray but reach the converter as other modes.
    const Case cases[] = {
        {"RGB 8 into RGB8", psd::kModeRgb, 8, PSDFILTER_RGB8},
        {"RGB 8 into RGBA8", psd::kModeRgb, 8, PSDFILTER_RGBA8},
        {"gray 8 into GRAY8", psd::kModeGrayscale, 8, PSDFILTER_GRAY8},
        {"gray 8 into GRAYA8", psd::kModeGrayscale, 8, PSDFILTER_GRAYA8},
        {"duotone into GRAYA8", psd::kModeDuotone, 8, PSDFILTER_GRAYA8},
        {"multichannel into GRAY8", psd::kModeMultichannel, 8, PSDFILTER_GRAY8},
        {"RGB 16 into RGB16", psd::kModeRgb, 16, PSDFILTER_RGB16},
        {"RGB 16 into RGBA16", psd::kModeRgb, 16, PSDFILTER_RGBA16},
        {"gray 16 into GRAY16", psd::kModeGrayscale, 16, PSDFILTER_GRAY16},
        {"gray 16 into GRAYA16", psd::kModeGrayscale, 16, PSDFILTER_GRAYA16},
    };
    struct Extras {
        const char* what;
        bool alpha;
        bool mask;
        bool unmatte;
        uint8_t density;
    };
    // A density of 255 lets the mask act in full; with 90 a black mask still leaves 255 - 90 = 165
    // of 255. The mask without alpha matters because the converter then has to start from opaque.
    const Extras extras[] = {
        {"opaque", false, false, false, 255},
        {"transparency", true, false, false, 255},
        {"transparency over white", true, false, true, 255},
        {"opaque with a mask", false, true, false, 255},
        {"transparency with a weakened mask", true, true, false, 90},
    };
    for (const Case& c : cases) {
        const api::FormatShape shape = shapeOf(c.format);
        // 15, 16 and 17 lie around a block of sixteen samples, 33 and 70 leave a rest of 1 and 6
        // after whole blocks, and 1 never fills one.
        for (uint32_t width : {1u, 15u, 16u, 17u, 33u, 70u}) {
            const size_t rowBytes = size_t{width} * c.depth / 8;
            // Planes 0 to 3 are colour, 4 is transparency and 5 the mask.
            std::vector<Bytes> planes(6, Bytes(rowBytes));
            // The offset of 89 per plane makes the planes differ at equal positions, so swapped
            // channels show up. The sums wrap modulo 256, and every fifth byte breaks the even
            // progression.
            for (size_t p = 0; p < planes.size(); ++p)
                for (size_t i = 0; i < rowBytes; ++i)
                    planes[p][i] = static_cast<uint8_t>(i * 53 + p * 89 + (i % 5 == 0 ? 255 : 3));
            // Fully transparent and opaque pixels among the rest.
            planes[4][0] = 0;
            // The narrowest rows have one or two bytes, so this position does not exist in them.
            if (rowBytes > 3)
                planes[4][3] = 255;
            for (const Extras& e : extras) {
                api::StoredRow row;
                for (int k = 0; k < 4; ++k)
                    row.colour[k] = planes[size_t(k)].data();
                row.alpha = e.alpha ? planes[4].data() : nullptr;
                row.mask = e.mask ? planes[5].data() : nullptr;
                api::ConversionOptions options;
                options.unmatte = e.unmatte;
                options.maskDensity = e.density;
                std::vector<Bytes> out;
                // Both passes use the same row and options apart from this switch, so out[0] is
                // the direct result and out[1] the one it is measured against.
                for (bool sampleBySample : {false, true}) {
                    options.sampleBySample = sampleBySample;
                    api::RowConverter converter;
                    ASSERT_EQ(converter.prepare(c.mode, c.depth, shape, width, options), psd::Result::Ok) << c.what;
                    // The four spare bytes are part of the comparison below, so a write past the
                    // row by one of the two paths makes the buffers differ.
                    Bytes pixels(shape.pixelBytes() * width + 4, 0xEE);
                    ASSERT_EQ(converter.convert(row, pixels.data()), psd::Result::Ok) << c.what;
                    out.push_back(pixels);
                }
                EXPECT_EQ(out[0], out[1]) << c.what << ", " << e.what << ", width " << width;
            }
        }
    }
}

// Rows convert without allocating; the scratch rows of a prepare come from
// the kernel and are given back on every path.
TEST(PixelConvert, NoAllocationPerRowAndNothingLeaks)
{
    // Taken before any converter exists and compared at the very end, so it covers the plain
    // conversions and both sweeps together.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    const uint32_t width = 64;
    // Four planes satisfy CMYK; the other two modes need three and get the fourth as well.
    std::vector<Bytes> planes(4, Bytes(width, 77));
    std::vector<uint8_t> out(width * 16);
    for (uint16_t mode : {psd::kModeRgb, psd::kModeCmyk, psd::kModeLab}) {
        // Declared inside the loop so that its scratch rows are released before the next mode and
        // before the final count.
        api::RowConverter converter;
        ASSERT_EQ(converter.prepare(mode, 8, shapeOf(PSDFILTER_RGBA8), width, {}), psd::Result::Ok);
        api::StoredRow row;
        for (int c = 0; c < 4; ++c)
            row.colour[c] = planes[static_cast<size_t>(c)].data();
        // Reset after prepare, which may allocate its scratch rows; the count read below then
        // belongs to the ten convert calls alone.
        krnFaultReset();
        for (int r = 0; r < 10; ++r)
            ASSERT_EQ(converter.convert(row, out.data()), psd::Result::Ok);
        EXPECT_EQ(krnFaultCount(KRN_FAULT_ALLOC), 0) << "mode " << mode;
        krnFaultReset();
    }
    // These two modes need scratch rows even for 8-bit input, so their prepare has allocations
    // that can fail.
    for (uint16_t mode : {psd::kModeCmyk, psd::kModeLab}) {
        fixture::sweepFaults(
            KRN_FAULT_ALLOC,
            [&] {
                // The converter lives inside the callback: when prepare fails halfway, its
                // destruction must give back whatever was already obtained, or the final count
                // differs.
                api::RowConverter converter;
                return converter.prepare(mode, 8, shapeOf(PSDFILTER_RGB8), width, {});
            },
            [&](auto result, int64_t n) { EXPECT_EQ(result, psd::Result::NoMemory) << "allocation " << n; });
    }
    // 16-bit colour into a format with alpha keeps a row of opaque samples.
    fixture::sweepFaults(
        KRN_FAULT_ALLOC,
        [&] {
            // No alpha is stored here, so the opaque row is what fills the fourth sample when rows
            // are interleaved directly; its allocation must fail with NoMemory as well.
            api::RowConverter converter;
            return converter.prepare(psd::kModeRgb, 16, shapeOf(PSDFILTER_RGBA16), width, {});
        },
        [&](auto result, int64_t n) { EXPECT_EQ(result, psd::Result::NoMemory) << "allocation " << n; });
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

}  // namespace
