// Depth conversion in place: krnBitmapConvertDepth(b, b, b->sizeTag, bpp, 6, 0, 0, 0, 0, 0).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/kernel_sweep.h"
#include "tests/support/toolkit_bitmaps.h"
#include "toolkit/toolkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<int, 3>;
using fixture::LiveCounts;
using fixture::OwnedBitmap;

// One list serves as sources and targets in the every-pair test and as targets for empty bitmaps.
// Depths outside it, such as 2 and 64, are covered by the refusal test.
constexpr int32_t kDepths[] = {1, 4, 8, 16, 24, 32, 48};

// Destination and source are the same handle, so a successful call replaces the caller's pixels,
// depth and palette. Tests that need the picture as it was must read it before calling this. The
// size tag comes from the bitmap itself; tests of a foreign tag or a separate destination call
// krnBitmapConvertDepth directly.
int32_t convert(BitmapHandle* bitmap, int32_t bitsPerPixel)
{
    return krnBitmapConvertDepth(bitmap, bitmap, bitmap->sizeTag, bitsPerPixel, 6, 0, 0, 0, 0, 0);
}

// The colour of every pixel by the documented storage layout, read here on
// its own so that the tests do not lean on the code under test. 16-bit gray
// and 48-bit samples are rounded to 8 bits.
std::vector<Rgb> colours(const BitmapHandle& bitmap)
{
    // Filled row by row, so pixel (x, y) is at index y * width + x. Row padding is not read, which
    // lets results of different depths be compared directly.
    std::vector<Rgb> out;
    // Adding 32767, half of 65535, rounds to nearest: 0x1234 is 4660, and (4660 * 255 + 32767) /
    // 65535 gives 18. A byte widened by 257 comes back exactly, since 257 * 255 is 65535.
    const auto narrow = [](int v) { return (v * 255 + 32767) / 65535; };
    for (int32_t y = 0; y < bitmap.height; ++y) {
        const uint8_t* row = krnBitmapRow(&bitmap, y);
        for (int32_t x = 0; x < bitmap.width; ++x) {
            switch (bitmap.bitsPerPixel) {
            case 1:
            case 4:
            case 8: {
                // The leftmost pixel sits in the highest bits: the 4-bit byte 0x21 holds index 2,
                // then index 1, and in a 1-bit row pixel 0 is bit 7 of the first byte.
                int index = bitmap.bitsPerPixel == 8   ? row[x]
                            : bitmap.bitsPerPixel == 4 ? (x % 2 ? row[x / 2] & 15 : row[x / 2] >> 4)
                                                       : (row[x / 8] >> (7 - x % 8)) & 1;
                EXPECT_LT(index, bitmap.paletteColours) << "pixel " << x << ", " << y << " beyond the palette";
                // Palette entries are stored blue, green, red, so the subscripts run backwards to
                // give red, green, blue.
                out.push_back({bitmap.palette[index][2], bitmap.palette[index][1], bitmap.palette[index][0]});
                break;
            }
            case 16: {
                // Samples have the high byte first. Gray is returned as three equal channels so
                // that it compares with colour results.
                const int v = narrow(row[2 * x] << 8 | row[2 * x + 1]);
                out.push_back({v, v, v});
                break;
            }
            case 24:
            case 32: {
                // The step is 3 or 4 bytes. The fourth byte of a 32-bit pixel is skipped, so a
                // 24-bit picture and its 32-bit form yield equal lists whatever the alpha.
                const uint8_t* p = row + x * (bitmap.bitsPerPixel / 8);
                out.push_back({p[0], p[1], p[2]});
                break;
            }
            case 48: {
                const uint8_t* p = row + x * 6;
                out.push_back({narrow(p[0] << 8 | p[1]), narrow(p[2] << 8 | p[3]), narrow(p[4] << 8 | p[5])});
                break;
            }
            default:
                // Returning here reports an unexpected depth once rather than once per pixel, and
                // the short list then fails size or equality checks in the caller.
                ADD_FAILURE() << "depth " << bitmap.bitsPerPixel;
                return out;
            }
        }
    }
    return out;
}

// Flattens the first entries to red, green, blue triples, turning the stored blue-first order
// round so that the tables can be written in the same order as the pixels. Zero entries give an
// empty list, which is what cases without a palette expect.
Bytes palettePrefix(const BitmapHandle& bitmap, int entries)
{
    Bytes out;
    for (int i = 0; i < entries; ++i)
        out.insert(out.end(), {bitmap.palette[i][2], bitmap.palette[i][1], bitmap.palette[i][0]});
    return out;
}

// ---------------------------------------------------------------------------
// The layer path's bitmaps: 8-bit gray and 24-bit RGB, to every depth
// ---------------------------------------------------------------------------

struct Case {
    const char* name;
    int32_t sourceBits;  // 8: gray palette; 24: RGB
    int32_t width;
    Bytes pixels;        // one row
    int32_t targetBits;
    // Padding is left out. The length therefore also marks where the padding check starts.
    Bytes expected;      // the row's pixel bytes
    int32_t paletteColours;
    // May be shorter than paletteColours: Gray8To4StandardLevels lists 2 of its 16 entries, and
    // only those two are compared.
    Bytes palette;       // red, green, blue of the first entries
    // Compared only for targets of 8 bits or fewer; in the deeper cases the value has no effect.
    bool grayPalette;    // krnBitmapIsGray of the result
};

// GoogleTest finds this overload by the argument's namespace and prints the name instead of a byte
// dump of the struct.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class LayerDepths : public testing::TestWithParam<Case> {};

TEST_P(LayerDepths, ConvertsToTheTargetDepth)
{
    const Case& c = GetParam();
    // Taken outside the inner block, so that the bitmap has been destroyed by the time the counts
    // are compared again.
    const LiveCounts before = LiveCounts::now();
    {
        OwnedBitmap bitmap;
        ASSERT_TRUE(fixture::makeBitmap(bitmap, c.width, 1, c.sourceBits, c.pixels));
        // With the gray palette set, a pixel byte is its own gray level: byte 128 shows as gray
        // 128.
        if (c.sourceBits == 8)
            krnBitmapGrayPalette(bitmap.get());
        // Marker values for fields that a change of depth has no reason to touch; they are looked
        // for again after the conversion.
        bitmap->orientation = 4;
        bitmap->xResolution = 300;
        // The bitmap already owns one storage here. An equal count afterwards means the conversion
        // released the old storage when it put the new one in place.
        const int32_t storages = krnLiveBitmapStorages();
        ASSERT_EQ(convert(bitmap.get(), c.targetBits), FLT_SUCCESS);
        EXPECT_EQ(krnLiveBitmapStorages(), storages);
        EXPECT_EQ(bitmap->bitsPerPixel, c.targetBits);
        EXPECT_EQ(bitmap->width, c.width);
        EXPECT_EQ(bitmap->height, 1);
        // Rows are padded to whole 32-bit units. Three pixels at 24 bits are 72 bits, so (72 + 31)
        // / 32 = 3 units or 12 bytes; three pixels at 1 bit still take 4 bytes.
        EXPECT_EQ(bitmap->bytesPerLine, ((c.width * c.targetBits + 31) / 32) * 4);
        EXPECT_EQ(bitmap->orientation, 4);
        EXPECT_EQ(bitmap->xResolution, 300);
        EXPECT_EQ(fixture::pixelBytes(bitmap.bitmap), c.expected);
        EXPECT_EQ(bitmap->paletteColours, c.paletteColours);
        // Three bytes make one entry, hence the division by 3.
        EXPECT_EQ(palettePrefix(bitmap.bitmap, static_cast<int>(c.palette.size() / 3)), c.palette);
        if (c.targetBits <= 8) {
            EXPECT_EQ(krnBitmapIsGray(bitmap.get()), c.grayPalette ? 1 : 0);
        }
        // Row padding stays zero.
        const uint8_t* row = krnBitmapRow(bitmap.get(), 0);
        // For three pixels at 24 bits the 9 pixel bytes are followed by bytes 9 to 11 of a 12-byte
        // row.
        for (int32_t i = static_cast<int32_t>(c.expected.size()); i < bitmap->bytesPerLine; ++i)
            EXPECT_EQ(row[i], 0) << "padding byte " << i;
    }
    EXPECT_EQ(LiveCounts::now(), before);
}

// The level 128 is not a multiple of 17, so it is no standard 4-bit level and forces a palette of
// the image's own. At 1 bit it falls on the white side.
const Bytes kGray3 = {0, 128, 255};
// Red occurs twice, so three pixels need only two palette entries. Green sorts before red because
// its red channel is lower, which makes the indices 1, 0, 1.
const Bytes kRedGreenRed = {255, 0, 0, 0, 255, 0, 255, 0, 0};

// Packed bytes read from the high bits down. 0x60 is 0110 0000: black, white, white for levels 0,
// 128, 255. 0x01, 0x20 are the nibbles 0, 1, 2 and one unused zero nibble. 0xA0 is 1010 0000, the
// indices 1, 0, 1 of red, green, red. Scaling by 257 repeats the byte, so 128 becomes 0x8080.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayerDepths,
    testing::Values(
        // Gray to deeper gray and colour.
        Case{"Gray8To16ScalesBy257", 8, 3, kGray3, 16, {0, 0, 0x80, 0x80, 0xFF, 0xFF}, 0, {}, true},
        Case{"Gray8To48ScalesBy257", 8, 3, kGray3, 48,
             {0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, {}, true},
        Case{"Gray8To24Replicates", 8, 3, kGray3, 24, {0, 0, 0, 128, 128, 128, 255, 255, 255}, 0, {}, true},
        Case{"Gray8To32ReplicatesWithOpaqueAlpha", 8, 3, kGray3, 32,
             {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}, 0, {}, true},
        // Gray to fewer bits: the image's own levels when they fit and are not
        // all standard levels, else the standard gray palette.
        Case{"Gray8To4OwnLevels", 8, 3, kGray3, 4, {0x01, 0x20}, 3, {0, 0, 0, 128, 128, 128, 255, 255, 255}, false},
        Case{"Gray8To4StandardLevels", 8, 3, {0, 17, 255}, 4, {0x01, 0xF0}, 16, {0, 0, 0, 17, 17, 17}, true},
        Case{"Gray8To1Threshold", 8, 3, kGray3, 1, {0x60}, 2, {0, 0, 0, 255, 255, 255}, true},
        Case{"Gray8To1BlackAndWhite", 8, 4, {0, 255, 255, 0}, 1, {0x60}, 2, {0, 0, 0, 255, 255, 255}, true},
        Case{"Gray8To1TwoOwnLevels", 8, 2, {10, 200}, 1, {0x40}, 2, {10, 10, 10, 200, 200, 200}, false},
        // Colour to paletted depths: the image's own colours, ascending.
        Case{"Rgb24To8ExactPalette", 24, 3, kRedGreenRed, 8, {1, 0, 1}, 2, {0, 255, 0, 255, 0, 0}, false},
        Case{"Rgb24To4ExactPalette", 24, 3, kRedGreenRed, 4, {0x10, 0x10}, 2, {0, 255, 0, 255, 0, 0}, false},
        Case{"Rgb24To1ExactPalette", 24, 3, kRedGreenRed, 1, {0xA0}, 2, {0, 255, 0, 255, 0, 0}, false},
        // Colour to 16-bit gray: luminance 76 and 150, times 257.
        Case{"Rgb24To16Luminance", 24, 3, kRedGreenRed, 16, {0x4C, 0x4C, 0x96, 0x96, 0x4C, 0x4C}, 0, {}, true},
        Case{"Rgb24To32OpaqueAlpha", 24, 2, {1, 2, 3, 4, 5, 6}, 32, {1, 2, 3, 255, 4, 5, 6, 255}, 0, {}, false},
        Case{"Rgb24To48ScalesBy257", 24, 1, {0x12, 0x80, 0xFF}, 48, {0x12, 0x12, 0x80, 0x80, 0xFF, 0xFF}, 0, {},
             false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// `count` distinct colours (37 is odd, so red alone tells the first 256 apart).
Bytes manyColours(int count)
{
    // The uint8_t casts wrap, so red repeats after 256 colours. From there the (i >> 8) terms move
    // green and blue: colour 0 is (0, 0, 7) and colour 256 is (0, 17, 108).
    Bytes pixels;
    for (int i = 0; i < count; ++i)
        pixels.insert(pixels.end(),
                      {uint8_t(i * 37), uint8_t(i * 91 + (i >> 8) * 17), uint8_t(i * 13 + 7 + (i >> 8) * 101)});
    return pixels;
}

TEST(ConvertDepth, ManyColoursTo8BitsTakeTheNearestCubeColour)
{
    // 300 distinct colours do not fit 256 entries, which rules out an exact palette.
    const Bytes pixels = manyColours(300);
    OwnedBitmap bitmap;
    ASSERT_TRUE(fixture::makeBitmap(bitmap, 300, 1, 24, pixels));
    ASSERT_EQ(convert(bitmap.get(), 8), FLT_SUCCESS);
    // 252 is 6 * 7 * 6: steps of 51 give six levels of red and blue, and steps of 42.5 give seven
    // levels of green.
    EXPECT_EQ(bitmap->paletteColours, 252);
    const std::vector<Rgb> got = colours(bitmap.bitmap);
    // The loop below indexes the source by positions in this list, so the size has to be right
    // first. Its limits are the half steps 25.5 and 21.25 rounded up, to 26 for red and blue and
    // 22 for green.
    ASSERT_EQ(got.size(), 300u);
    // Cube steps are 51 (red, blue) and 42.5 (green): at most half a step off.
    for (size_t i = 0; i < got.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(std::abs(got[i][c] - pixels[3 * i + c]), c == 1 ? 22 : 26) << "pixel " << i << " channel " << c;
    // Black, white and the primaries are in the cube.
    OwnedBitmap primaries;
    // Five probe colours, black, white, red, green and blue, come first; their positions 0 to 4
    // are what the checks at the end rely on.
    Bytes corners = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    corners.resize(3 * 300, 128);
    // Only red varies here; green and blue keep the 128 from the resize. The cast wraps, so the
    // reds run 5 to 255 and then 0 to 43, which is all 256 values. With the five corners that
    // makes 261 colours.
    for (int i = 5; i < 300; ++i)
        corners[3 * i] = static_cast<uint8_t>(i);  // many colours, so the cube is used
    ASSERT_TRUE(fixture::makeBitmap(primaries, 300, 1, 24, corners));
    ASSERT_EQ(convert(primaries.get(), 8), FLT_SUCCESS);
    const std::vector<Rgb> exact = colours(primaries.bitmap);
    EXPECT_EQ(exact[0], (Rgb{0, 0, 0}));
    EXPECT_EQ(exact[1], (Rgb{255, 255, 255}));
    EXPECT_EQ(exact[2], (Rgb{255, 0, 0}));
    EXPECT_EQ(exact[3], (Rgb{0, 255, 0}));
    EXPECT_EQ(exact[4], (Rgb{0, 0, 255}));
}

TEST(ConvertDepth, ManyColoursTo4BitsTakeTheNearestVgaColour)
{
    // Each probe lies close to one of the 16 fixed colours. Only these five are checked, so they
    // must stay in front of the filler.
    Bytes pixels = {250, 5, 5, 190, 190, 190, 10, 10, 120, 0, 0, 0, 255, 255, 255};
    // Twenty further distinct colours push the picture past 16, otherwise it would get an exact
    // palette and keep the probes unchanged.
    const Bytes filler = manyColours(20);
    pixels.insert(pixels.end(), filler.begin(), filler.end());
    const int32_t width = static_cast<int32_t>(pixels.size() / 3);
    OwnedBitmap bitmap;
    ASSERT_TRUE(fixture::makeBitmap(bitmap, width, 1, 24, pixels));
    ASSERT_EQ(convert(bitmap.get(), 4), FLT_SUCCESS);
    EXPECT_EQ(bitmap->paletteColours, 16);
    const std::vector<Rgb> got = colours(bitmap.bitmap);
    // Red 250 moves up to 255 and the stray 5s drop to 0. In the same way gray 190 goes to 192,
    // and (10, 10, 120) to (0, 0, 128).
    EXPECT_EQ(got[0], (Rgb{255, 0, 0}));
    EXPECT_EQ(got[1], (Rgb{192, 192, 192}));
    EXPECT_EQ(got[2], (Rgb{0, 0, 128}));
    EXPECT_EQ(got[3], (Rgb{0, 0, 0}));
    EXPECT_EQ(got[4], (Rgb{255, 255, 255}));
}

TEST(ConvertDepth, ManyColoursTo1BitGoBlackOrWhiteByLuminance)
{
    // Luminance 226, 29, 60, 128, 127.
    const Bytes pixels = {255, 255, 0, 0, 0, 255, 200, 0, 0, 128, 128, 128, 127, 127, 127};
    OwnedBitmap bitmap;
    ASSERT_TRUE(fixture::makeBitmap(bitmap, 5, 1, 24, pixels));
    ASSERT_EQ(convert(bitmap.get(), 1), FLT_SUCCESS);
    // 0x90 is 1001 0000: pixels 0 and 3, with luminance 226 and 128, are white. Luminance 127 in
    // the last pixel stays black, which places the threshold between 127 and 128.
    EXPECT_EQ(fixture::pixelBytes(bitmap.bitmap), Bytes{0x90});
    EXPECT_EQ(bitmap->paletteColours, 2);
    EXPECT_EQ(palettePrefix(bitmap.bitmap, 2), (Bytes{0, 0, 0, 255, 255, 255}));
}

// 256 distinct colours still get an exact palette; 257 do not.
TEST(ConvertDepth, ExactPaletteUpToTheCapacity)
{
    // The counts sit on both sides of each capacity: 16 and 17 for 4 bits, 256 and 257 for 8 bits.
    for (int count : {16, 17, 256, 257}) {
        SCOPED_TRACE(count);
        const Bytes pixels = manyColours(count);
        for (int32_t bits : {4, 8}) {
            // A fresh bitmap for each depth, because the conversion works in place and the 4-bit
            // result may already have lost colours.
            OwnedBitmap bitmap;
            ASSERT_TRUE(fixture::makeBitmap(bitmap, count, 1, 24, pixels));
            ASSERT_EQ(convert(bitmap.get(), bits), FLT_SUCCESS);
            // At 4 bits only count 16 is exact; at 8 bits only 257 is not.
            const bool exact = count <= (1 << bits);
            const std::vector<Rgb> got = colours(bitmap.bitmap);
            bool same = true;
            for (int i = 0; i < count; ++i)
                same = same && got[i] == Rgb{pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]};
            // Checked in both directions: past the capacity at least one pixel has to differ from
            // its source.
            EXPECT_EQ(same, exact) << bits << " bits";
            if (exact) {
                EXPECT_EQ(bitmap->paletteColours, count);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Other sources
// ---------------------------------------------------------------------------

TEST(ConvertDepth, SixteenBitGrayGoesTo8BitGrayAndTo48BitReplicated)
{
    const Bytes pixels = {0x12, 0x34, 0xFF, 0xFF};
    // Three copies of one picture, since each conversion overwrites its source.
    OwnedBitmap to8, to48, to24;
    ASSERT_TRUE(fixture::makeBitmap(to8, 2, 1, 16, pixels));
    ASSERT_TRUE(fixture::makeBitmap(to48, 2, 1, 16, pixels));
    ASSERT_TRUE(fixture::makeBitmap(to24, 2, 1, 16, pixels));
    ASSERT_EQ(convert(to8.get(), 8), FLT_SUCCESS);
    // 0x1234 is 4660, and 4660 / 257 is about 18.1, hence 18.
    EXPECT_EQ(fixture::pixelBytes(to8.bitmap), (Bytes{18, 255}));
    EXPECT_EQ(krnBitmapIsGray(to8.get()), 1);
    // Gray results get the full 256-level palette even though only two levels occur, so each index
    // equals its level.
    EXPECT_EQ(to8->paletteColours, 256);
    ASSERT_EQ(convert(to48.get(), 48), FLT_SUCCESS);
    // The 16-bit sample is repeated unchanged in all three channels; passing through 8 bits would
    // have turned 0x1234 into 0x1212.
    EXPECT_EQ(fixture::pixelBytes(to48.bitmap),
              (Bytes{0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(convert(to24.get(), 24), FLT_SUCCESS);
    EXPECT_EQ(fixture::pixelBytes(to24.bitmap), (Bytes{18, 18, 18, 255, 255, 255}));
}

TEST(ConvertDepth, FortyEightBitColourTo16BitTakesSixteenBitLuminance)
{
    // 0.299 * 65535 = 19594.97
    OwnedBitmap bitmap;
    ASSERT_TRUE(fixture::makeBitmap(bitmap, 1, 1, 48, {0xFF, 0xFF, 0, 0, 0, 0}));
    ASSERT_EQ(convert(bitmap.get(), 16), FLT_SUCCESS);
    // 0x4C8B is 19595, the rounded value. Luminance taken at 8 bits and then widened would give
    // 0x4C4C, so this shows that the full sample depth is used.
    EXPECT_EQ(fixture::pixelBytes(bitmap.bitmap), (Bytes{0x4C, 0x8B}));
}

TEST(ConvertDepth, ThirtyTwoBitKeepsAlphaOnlyAt32Bits)
{
    OwnedBitmap bitmap;
    // Alpha bytes 4 and 8 are neither 0 nor 255, and neither may turn up in the 24-bit result.
    ASSERT_TRUE(fixture::makeBitmap(bitmap, 2, 1, 32, {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(convert(bitmap.get(), 24), FLT_SUCCESS);
    EXPECT_EQ(fixture::pixelBytes(bitmap.bitmap), (Bytes{1, 2, 3, 5, 6, 7}));
}

TEST(ConvertDepth, ColourPaletteToAWiderPalettedDepthKeepsIndicesAndPalette)
{
    OwnedBitmap bitmap;
    // The nibbles are 2, 1, 15 and an unused 0.
    ASSERT_TRUE(fixture::makeBitmap(bitmap, 3, 1, 4, {0x21, 0xF0}));
    // Four bytes per entry: blue, green, red, and a fourth that stays 0.
    uint8_t entries[16 * 4] = {};
    for (int i = 0; i < 16; ++i) {
        entries[4 * i] = static_cast<uint8_t>(i * 10);           // blue
        entries[4 * i + 1] = static_cast<uint8_t>(200 - i * 3);  // green
        entries[4 * i + 2] = static_cast<uint8_t>(i * 7 + 1);    // red
    }
    ASSERT_EQ(krnBitmapSetPalette(bitmap.get(), entries, 16), FLT_SUCCESS);
    const std::vector<Rgb> before = colours(bitmap.bitmap);
    ASSERT_EQ(convert(bitmap.get(), 8), FLT_SUCCESS);
    // The indices move from nibbles to bytes unchanged. A palette rebuilt from the colours in use
    // would have three entries and other indices.
    EXPECT_EQ(fixture::pixelBytes(bitmap.bitmap), (Bytes{2, 1, 15}));
    EXPECT_EQ(bitmap->paletteColours, 16);
    EXPECT_EQ(colours(bitmap.bitmap), before);
}

TEST(ConvertDepth, BitmapModePaletteBecomesGrayLevels)
{
    // Bitmap-mode palette: entry 0 white, entry 1 black.
    OwnedBitmap bitmap;
    ASSERT_TRUE(fixture::makeBitmap(bitmap, 3, 1, 1, {0x40}));
    // White comes first, the reverse of the usual order, so index and brightness run in opposite
    // directions.
    const uint8_t entries[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    ASSERT_EQ(krnBitmapSetPalette(bitmap.get(), entries, 2), FLT_SUCCESS);
    ASSERT_EQ(convert(bitmap.get(), 8), FLT_SUCCESS);
    // The source indices are 0, 1, 0. Looked up in the palette they become levels 255, 0, 255;
    // copying the indices would give nearly black pixels.
    EXPECT_EQ(fixture::pixelBytes(bitmap.bitmap), (Bytes{255, 0, 255}));
    EXPECT_EQ(krnBitmapIsGray(bitmap.get()), 1);
}

// Black and white, and two saturated colours, survive every depth to every
// depth (16 bits keeps the luminance only).
TEST(ConvertDepth, EveryDepthToEveryDepth)
{
    // Each picture has just two colours, so even a 1-bit palette holds it exactly and every route
    // that avoids 16 bits must be lossless.
    const std::vector<std::pair<const char*, Bytes>> images = {
        {"black and white", {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0}},
        {"red and blue", {255, 0, 0, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0, 255}},
    };
    const LiveCounts before = LiveCounts::now();
    for (const auto& [name, pixels] : images) {
        for (int32_t from : kDepths) {
            for (int32_t to : kDepths) {
                SCOPED_TRACE(std::string(name) + ": " + std::to_string(from) + " to " + std::to_string(to));
                OwnedBitmap bitmap;
                ASSERT_TRUE(fixture::makeBitmap(bitmap, 5, 2, 24, [&] {
                    Bytes twoRows = pixels;
                    // The reversal runs over bytes, not pixels, so red and blue also change
                    // places: the second row reads red, blue, blue, red, blue. The picture still
                    // has only two colours.
                    twoRows.insert(twoRows.end(), pixels.rbegin(), pixels.rend());  // second row mirrored
                    return twoRows;
                }()));
                // Read before the first conversion, since both conversions change this same
                // bitmap.
                const std::vector<Rgb> original = colours(bitmap.bitmap);
                ASSERT_EQ(convert(bitmap.get(), from), FLT_SUCCESS);
                const std::vector<Rgb> atFrom = colours(bitmap.bitmap);
                ASSERT_EQ(convert(bitmap.get(), to), FLT_SUCCESS);
                EXPECT_EQ(bitmap->bitsPerPixel, to);
                // A palette is present exactly when the target is below 16 bits.
                EXPECT_EQ(bitmap->paletteColours == 0, to >= 16);
                const std::vector<Rgb> got = colours(bitmap.bitmap);
                if (to == 16 || from == 16) {
                    // Gray at 16 bits: each pixel at its (rounded) luminance.
                    for (size_t i = 0; i < got.size(); ++i) {
                        const Rgb& o = original[i];
                        // Integer weights in thousandths, with 500 added to round: red gives (255
                        // * 299 + 500) / 1000 = 76 and blue gives 29. The tolerance of 1 below
                        // leaves room for a value rounded more than once on its way.
                        const int luminance = (o[0] * 299 + o[1] * 587 + o[2] * 114 + 500) / 1000;
                        EXPECT_NEAR(got[i][0], luminance, 1) << "pixel " << i;
                        EXPECT_EQ(got[i][0], got[i][1]);
                        EXPECT_EQ(got[i][1], got[i][2]);
                    }
                } else {
                    // Checking the halfway state as well shows which of the two conversions lost a
                    // colour.
                    EXPECT_EQ(atFrom, original);
                    EXPECT_EQ(got, original);
                }
            }
        }
    }
    EXPECT_EQ(LiveCounts::now(), before);
}

TEST(ConvertDepth, SameDepthLeavesTheBitmapAlone)
{
    OwnedBitmap bitmap;
    ASSERT_TRUE(fixture::makeBitmap(bitmap, 2, 1, 24, {1, 2, 3, 4, 5, 6}));
    uint8_t* storage = bitmap->pixels;
    ASSERT_EQ(convert(bitmap.get(), 24), FLT_SUCCESS);
    // The same pointer means that no new storage was made.
    EXPECT_EQ(bitmap->pixels, storage);
    EXPECT_EQ(fixture::pixelBytes(bitmap.bitmap), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(ConvertDepth, IntoAnotherBitmapLeavesTheSourceAlone)
{
    const LiveCounts before = LiveCounts::now();
    {
        OwnedBitmap source, destination;
        ASSERT_TRUE(fixture::makeBitmap(source, 2, 1, 24, {1, 2, 3, 4, 5, 6}));
        // The destination starts with another size, depth and its own storage. All of it must be
        // replaced, and the final count shows whether the old storage was released.
        ASSERT_TRUE(fixture::makeBitmap(destination, 9, 9, 8));
        ASSERT_EQ(krnBitmapConvertDepth(destination.get(), source.get(), FLT_BITMAP_SIZE_TAG, 48, 6, 0, 0, 0, 0, 0),
                  FLT_SUCCESS);
        EXPECT_EQ(source->bitsPerPixel, 24);
        EXPECT_EQ(fixture::pixelBytes(source.bitmap), (Bytes{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(destination->width, 2);
        EXPECT_EQ(destination->bitsPerPixel, 48);
        EXPECT_EQ(fixture::pixelBytes(destination.bitmap), (Bytes{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}));
    }
    EXPECT_EQ(LiveCounts::now(), before);
}

TEST(ConvertDepth, EmptyBitmapsConvert)
{
    for (int32_t to : kDepths) {
        OwnedBitmap bitmap;
        // No width but three rows: there are no pixels to convert, yet the depth field must still
        // change.
        ASSERT_TRUE(fixture::makeBitmap(bitmap, 0, 3, 24));
        EXPECT_EQ(convert(bitmap.get(), to), FLT_SUCCESS);
        EXPECT_EQ(bitmap->bitsPerPixel, to);
    }
}

TEST(ConvertDepth, RefusesBadRequestsAndLeavesTheBitmapAsItWas)
{
    OwnedBitmap bitmap, empty;
    ASSERT_TRUE(fixture::makeBitmap(bitmap, 2, 1, 24, {1, 2, 3, 4, 5, 6}));
    // Initialised but never allocated, so unlike a zero-width bitmap it has a size without any
    // pixels behind it.
    ASSERT_EQ(krnBitmapInit(empty.get(), FLT_BITMAP_SIZE_TAG, 2, 2, 24), FLT_SUCCESS);
    // Counted after both bitmaps are set up, so any difference at the end comes from the refused
    // calls.
    const LiveCounts before = LiveCounts::now();
    EXPECT_EQ(convert(bitmap.get(), 2), FLT_ERR_BITS_PER_PIXEL);
    EXPECT_EQ(convert(bitmap.get(), 64), FLT_ERR_BITS_PER_PIXEL);
    EXPECT_LT(krnBitmapConvertDepth(bitmap.get(), bitmap.get(), 163, 8, 6, 0, 0, 0, 0, 0), 0);
    EXPECT_LT(krnBitmapConvertDepth(nullptr, nullptr, FLT_BITMAP_SIZE_TAG, 8, 6, 0, 0, 0, 0, 0), 0);
    EXPECT_LT(convert(empty.get(), 8), 0);
    EXPECT_EQ(bitmap->bitsPerPixel, 24);
    EXPECT_EQ(fixture::pixelBytes(bitmap.bitmap), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(LiveCounts::now(), before);
}

TEST(ConvertDepth, AllocationFaultsLeaveTheBitmapAsItWas)
{
    struct Sweep {
        int32_t from;
        int32_t to;
    };
    for (const Sweep s : {Sweep{8, 24}, Sweep{8, 4}, Sweep{24, 8}, Sweep{24, 1}, Sweep{24, 16}, Sweep{8, 48}}) {
        SCOPED_TRACE(std::to_string(s.from) + " to " + std::to_string(s.to));
        OwnedBitmap bitmap;
        // Six distinct values: too many for 1 bit, so 24 to 1 cannot take an exact palette, while
        // 24 to 8 can.
        const Bytes pixels = s.from == 8 ? Bytes{0, 50, 100, 150, 200, 250} : manyColours(6);
        ASSERT_TRUE(fixture::makeBitmap(bitmap, 6, 1, s.from, pixels));
        if (s.from == 8)
            krnBitmapGrayPalette(bitmap.get());
        const Bytes bytes = fixture::pixelBytes(bitmap.bitmap);
        // The allocations of one conversion, counted on a copy.
        OwnedBitmap scratch;
        // Counting needs a conversion that succeeds, which would change the bitmap; the copy takes
        // that change and the original stays at its first depth for the sweep.
        ASSERT_EQ(krnBitmapCopy(scratch.get(), bitmap.get(), FLT_BITMAP_SIZE_TAG), FLT_SUCCESS);
        const int64_t total = fixture::countOperations(KRN_FAULT_ALLOC, [&] { return convert(scratch.get(), s.to); });
        // With at least two allocations, some round fails after an earlier allocation has
        // succeeded, so the release of partial work is exercised too.
        ASSERT_GE(total, 2);
        const LiveCounts before = LiveCounts::now();
        // Round n makes the n-th allocation fail, from the first to the last. Every round reuses
        // the same bitmap, which works only because a failed conversion leaves it untouched.
        for (int64_t n = 1; n <= total; ++n) {
            krnFaultReset();
            krnFaultSet(KRN_FAULT_ALLOC, n);
            EXPECT_EQ(convert(bitmap.get(), s.to), FLT_ERR_NO_MEMORY) << "fault at allocation " << n;
            // Cleared before the checks, so that their own allocations do not meet the fault.
            krnFaultReset();
            EXPECT_EQ(bitmap->bitsPerPixel, s.from);
            EXPECT_EQ(fixture::pixelBytes(bitmap.bitmap), bytes);
            EXPECT_EQ(LiveCounts::now(), before);
        }
    }
}

}  // namespace
