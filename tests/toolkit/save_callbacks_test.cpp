// The kernel's save callbacks: a readable 1-, 8- or 24-bit copy of any of our
// bitmaps, its rows, its palette, and a release that leaves nothing behind.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/kernel_sweep.h"
#include "toolkit/toolkit.h"

namespace {

using Rgb = std::array<uint8_t, 3>;

// A picture as seen: rows of colours, top row first.
struct Picture {
    int32_t width = 0, height = 0;
    // Holds width * height entries, row after row. Code that fills it by hand, without
    // makePicture, has to keep that count, since at() does no range check.
    std::vector<Rgb> pixels;
    Rgb at(int32_t x, int32_t y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// Fills the picture by stepping through the colours, 7 places per pixel and 3 per row, wrapping at
// the end of the list. With the 12 entries of kColours a row starts 0, 7, 2, 9; since 7 and 12
// share no factor, 12 pixels in a row meet every colour. With two colours the result is a
// checkerboard. The list must not be empty, as its size is the divisor.
Picture makePicture(int32_t width, int32_t height, const std::vector<Rgb>& colours)
{
    Picture picture{width, height, {}};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            picture.pixels.push_back(colours[size_t(x * 7 + y * 3) % colours.size()]);
    return picture;
}

// Owns one bitmap handle for a scope. The handle is zeroed at the start and freed at the end, also
// when a failed ASSERT returns from the test early. Declare it before any Prepared made from it:
// locals are destroyed in reverse order, so the save copy is released while its source still
// exists.
struct Owned {
    BitmapHandle b{};
    // Has to be spelled out, because declaring the copy constructor, even as deleted, suppresses
    // the implicit default constructor.
    Owned() = default;
    Owned(const Owned&) = delete;
    ~Owned() { krnBitmapFree(&b); }
};

// A bitmap of that depth holding the picture (storage top row first). Paletted
// depths get a palette of the picture's colours in the order first met; 16 bits
// takes the red sample as the gray level (scaled by 257); 32 bits gets alpha 77
// and 48 bits its samples scaled by 257.
void storePicture(BitmapHandle* b, const Picture& picture, int32_t depth)
{
    // A failed ASSERT returns only from this helper, which is why it returns void. The calling
    // test carries on with whatever was stored so far.
    ASSERT_EQ(krnBitmapInit(b, FLT_BITMAP_SIZE_TAG, picture.width, picture.height, depth), FLT_SUCCESS);
    ASSERT_EQ(krnBitmapAllocate(b, 1), FLT_SUCCESS);
    std::map<Rgb, int> indexes;
    std::vector<uint8_t> palette;
    for (int32_t y = 0; y < picture.height; ++y) {
        uint8_t* row = krnBitmapRow(b, y);
        for (int32_t x = 0; x < picture.width; ++x) {
            const Rgb c = picture.at(x, y);
            switch (depth) {
            case 1:
            case 4:
            case 8: {
                // The size is read before the insertion, so a new colour gets the count of colours
                // met earlier: the first gets 0, the second 1. That equals the position of its
                // palette entry, which is appended only when the colour is new.
                auto [it, added] = indexes.emplace(c, int(indexes.size()));
                // Palette entries are four bytes in the order blue, green, red, zero, the reverse
                // of Rgb.
                if (added)
                    palette.insert(palette.end(), {c[2], c[1], c[0], 0});
                const int index = it->second;
                // The limit is 2, 16 or 256 colours. An index beyond it would spill into the
                // neighbouring pixel's bits or be cut off by the cast.
                ASSERT_LT(index, 1 << depth) << "too many colours for the depth";
                // Depths 1 and 4 share a byte between pixels, so the index is ORed in and relies
                // on the storage starting out as zero. The leftmost pixel takes the highest bits:
                // at 1 bit, pixel 10 lands in byte 1 with a shift of 5, and at 4 bits, pixel 3 is
                // the low half of byte 1.
                if (depth == 1)
                    row[x / 8] = uint8_t(row[x / 8] | (index << (7 - x % 8)));
                else if (depth == 4)
                    row[x / 2] = uint8_t(row[x / 2] | (x % 2 ? index : index << 4));
                else
                    row[x] = uint8_t(index);
                break;
            }
            case 16: {
                // Multiplying by 257 repeats the byte: 200 becomes 51400, which is 0xC8C8.
                // Dividing by 257 gives back exactly 200, so the tests can expect the original
                // level without a rounding error.
                const uint32_t v = c[0] * 257u;
                row[2 * x] = uint8_t(v >> 8);
                row[2 * x + 1] = uint8_t(v);
                break;
            }
            case 24:
                std::memcpy(row + 3 * x, c.data(), 3);
                break;
            case 32:
                std::memcpy(row + 4 * x, c.data(), 3);
                row[4 * x + 3] = 77;
                break;
            case 48:
                // Writing the same byte twice is the scaling by 257, one 16-bit sample for each of
                // red, green and blue.
                for (int k = 0; k < 3; ++k) {
                    row[6 * x + 2 * k] = c[size_t(k)];
                    row[6 * x + 2 * k + 1] = c[size_t(k)];
                }
                break;
            }
        }
    }
    // Runs after the pixel loop because the palette is complete only once every pixel has been
    // met. The byte count is divided by four to give the number of entries.
    if (depth <= 8) {
        ASSERT_EQ(krnBitmapSetPalette(b, palette.data(), int32_t(palette.size() / 4)), FLT_SUCCESS);
    }
}

// What the save callbacks hand back, released when the object ends.
struct Prepared {
    // The three pointers start as null, then receive what krnSavePrepare hands back, and go by
    // address to krnSaveRelease in the destructor.
    BitmapHandle* bitmap = nullptr;
    uint8_t* rowBuffer = nullptr;
    SavePalette* palette = nullptr;
    uint32_t flags = 0;
    BitmapHandle* original = nullptr;
    // Kept for the test to check, since gtest's fatal assertions cannot be used in a constructor.
    // Check it before calling row() or colour(), which dereference the pointers without looking.
    int32_t result = 0;

    Prepared(BitmapHandle* source, int32_t bitsPerPixel, uint32_t flagsIn = 0) : flags(flagsIn), original(source)
    {
        result = krnSavePrepare(source, &bitmap, bitsPerPixel, &flags, &rowBuffer, 1, 0x1234, 0x5678, &palette);
    }
    // A copy would hold the same pointers and release them a second time.
    Prepared(const Prepared&) = delete;
    ~Prepared() { krnSaveRelease(original, &bitmap, &flags, &rowBuffer, &palette); }

    // Row r as the save driver gets it.
    std::vector<uint8_t> row(int32_t r) const
    {
        // Overwrites the buffer first, so bytes left from an earlier row cannot pass for the
        // output of this call. The method can be const because it changes what rowBuffer points
        // to, not the pointer itself.
        std::memset(rowBuffer, 0xEE, size_t(bitmap->bytesPerLine));
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
        // yields a value.
        EXPECT_EQ(krnSaveRow(original, bitmap, rowBuffer, r, 1, flags, 0x1234, 0x5678, palette), FLT_SUCCESS);
        // Returns a copy, so a fetched row stays valid when the next call overwrites the shared
        // buffer.
        return std::vector<uint8_t>(rowBuffer, rowBuffer + bitmap->bytesPerLine);
    }

    // The colour of pixel x of a fetched row, through the handed-back palette.
    Rgb colour(const std::vector<uint8_t>& row, int32_t x) const
    {
        // Turns the three save layouts into one Rgb so the tests can compare colours at any save
        // depth. 24-bit rows are already red, green, blue; palette entries are blue first and get
        // reversed. Anything other than 24 or 8 is read as 1 bit with the leftmost pixel in the
        // top bit: pixel 9 is byte 1, shift 6.
        switch (bitmap->bitsPerPixel) {
        case 24: return {row[3 * size_t(x)], row[3 * size_t(x) + 1], row[3 * size_t(x) + 2]};
        case 8: {
            const uint8_t* e = palette->entries[row[size_t(x)]];
            return {e[2], e[1], e[0]};
        }
        default: {
            const uint8_t* e = palette->entries[(row[size_t(x) / 8] >> (7 - x % 8)) & 1];
            return {e[2], e[1], e[0]};
        }
        }
    }
};

// The expected 1-bit result for a colour. The weights add up to 1000, so 128000 stands for a gray
// level of 128, and that level itself counts as white. Pure red gives 76245 and turns black, pure
// green gives 149685 and turns white, and {200, 100, 50} gives 124200 and just stays black.
Rgb threshold(const Rgb& c)
{
    const bool white = 299 * c[0] + 587 * c[1] + 114 * c[2] >= 128000;
    return white ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
}

// ---------------------------------------------------------------------------
// Every source depth to every save depth

const std::vector<Rgb> kBlackWhite = {{255, 255, 255}, {0, 0, 0}};
// Level 128 lies exactly on the limit in threshold(), so the 1-bit cases also check which side the
// boundary falls on.
const std::vector<Rgb> kGrays = {{0, 0, 0}, {17, 17, 17}, {128, 128, 128}, {200, 200, 200}, {255, 255, 255}};
// Twelve colours, few enough for a 4-bit palette. Black, white and {90, 90, 90} are gray, but the
// others keep a picture that uses them from counting as gray.
const std::vector<Rgb> kColours = {{255, 0, 0}, {0, 255, 0},    {0, 0, 255},     {255, 255, 0},
                                   {12, 34, 56}, {200, 100, 50}, {255, 255, 255}, {0, 0, 0},
                                   {90, 90, 90}, {1, 2, 3},      {250, 128, 7},   {64, 200, 180}};

struct DepthCase {
    int32_t sourceDepth;
    int32_t saveDepth;
};

// gtest finds this overload through the type's namespace and uses it to print the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const DepthCase& c, std::ostream* out)
{
    *out << c.sourceDepth << " -> " << c.saveDepth;
}

class SaveDepths : public ::testing::TestWithParam<DepthCase> {};

TEST_P(SaveDepths, RowsCarryThePictureAtTheSaveDepth)
{
    const auto [sourceDepth, saveDepth] = GetParam();
    // The richest picture each source depth can hold.
    const std::vector<Rgb>& colours = sourceDepth == 1 ? kBlackWhite : sourceDepth == 16 ? kGrays : kColours;
    const Picture picture = makePicture(13, 5, colours);
    // Counted before the source exists and compared after the inner block has destroyed both the
    // source and the prepared copy, so a leak in either one shows.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    {
        Owned source;
        storePicture(&source.b, picture, sourceDepth);
        // The two resolutions differ, so swapping them in the copy would fail the checks below.
        source.b.xResolution = 300;
        source.b.yResolution = 200;
        Prepared prepared(&source.b, saveDepth);
        // These are fatal because the lines below dereference the pointers.
        ASSERT_EQ(prepared.result, FLT_SUCCESS);
        ASSERT_NE(prepared.bitmap, nullptr);
        ASSERT_NE(prepared.rowBuffer, nullptr);
        ASSERT_NE(prepared.palette, nullptr);
        const BitmapHandle& p = *prepared.bitmap;
        EXPECT_EQ(p.bitsPerPixel, saveDepth);
        EXPECT_EQ(p.width, 13);
        EXPECT_EQ(p.height, 5);
        EXPECT_EQ(p.orientation, 1);
        // Rows are padded to whole 32-bit words. For 13 pixels that makes 4 bytes at 1 bit, 16 at
        // 8 bits (104 bits need four words) and 40 at 24 bits (312 bits need ten).
        EXPECT_EQ(p.bytesPerLine, ((13 * saveDepth + 31) / 32) * 4);
        EXPECT_EQ(p.xResolution, 300);
        EXPECT_EQ(p.yResolution, 200);
        EXPECT_NE(p.pixels, source.b.pixels) << "a copy of its own";
        EXPECT_EQ(std::memcmp(prepared.palette->entries, p.palette, sizeof p.palette), 0)
            << "the palette record is the prepared bitmap's palette";
        if (saveDepth == 1) {
            EXPECT_EQ(p.paletteColours, 2);
        }
        if (saveDepth == 24) {
            EXPECT_EQ(p.paletteColours, 0);
        }

        for (int32_t y = 0; y < 5; ++y) {
            const std::vector<uint8_t> row = prepared.row(y);
            for (int32_t x = 0; x < 13; ++x) {
                // At 1 bit the expectation is the thresholded colour; for the black-and-white
                // source that changes nothing. At 8 bits the picture must come back exactly, since
                // none of these pictures has more than 12 colours.
                const Rgb want = saveDepth == 1 ? threshold(picture.at(x, y)) : picture.at(x, y);
                EXPECT_EQ(prepared.colour(row, x), want) << "pixel (" << x << ", " << y << ")";
            }
        }
        if (saveDepth == 8) {
            EXPECT_EQ(krnBitmapIsGray(prepared.bitmap), sourceDepth == 16 || sourceDepth == 1 ? 1 : 0)
                << "black-and-white and 16-bit pictures are gray";
        }
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// Seven source depths times three save depths, 21 cases.
std::vector<DepthCase> allDepthCases()
{
    std::vector<DepthCase> cases;
    for (int32_t source : {1, 4, 8, 16, 24, 32, 48})
        for (int32_t save : {1, 8, 24})
            cases.push_back({source, save});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllPairs, SaveDepths, ::testing::ValuesIn(allDepthCases()),
                         [](const ::testing::TestParamInfo<DepthCase>& info) {
                             // gtest needs unique test names made of letters, digits and
                             // underscores, hence "from24to8" here and not the arrow that PrintTo
                             // writes.
                             return "from" + std::to_string(info.param.sourceDepth) + "to" +
                                    std::to_string(info.param.saveDepth);
                         });

// ---------------------------------------------------------------------------
// Palettes

TEST(SavePrepare, GrayPicturesGetTheGrayPaletteAtEightBits)
{
    // For depths 4 and 8 the stored index is not the gray level. storePicture numbers the levels
    // as row 0 meets them: 0, 128, 255, 17, 200. Row 2 starts with level 17, stored as index 3,
    // and the prepared row must hold 17 there, so a plain copy of the indices would fail.
    for (int32_t depth : {4, 8, 24, 32, 48}) {
        const Picture picture = makePicture(9, 4, kGrays);
        Owned source;
        storePicture(&source.b, picture, depth);
        Prepared prepared(&source.b, 8);
        ASSERT_EQ(prepared.result, FLT_SUCCESS) << depth;
        EXPECT_EQ(krnBitmapIsGray(prepared.bitmap), 1) << depth;
        EXPECT_EQ(prepared.bitmap->paletteColours, 256);
        const std::vector<uint8_t> row = prepared.row(2);
        for (int32_t x = 0; x < 9; ++x)
            EXPECT_EQ(row[size_t(x)], picture.at(x, 2)[0]) << "index = gray level; depth " << depth;
    }
}

TEST(SavePrepare, AColourPaletteStaysAsItIsAtEightBits)
{
    const Picture picture = makePicture(6, 3, kColours);
    Owned source;
    storePicture(&source.b, picture, 8);
    Prepared prepared(&source.b, 8);
    ASSERT_EQ(prepared.result, FLT_SUCCESS);
    EXPECT_EQ(krnBitmapIsGray(prepared.bitmap), 0);
    EXPECT_EQ(prepared.bitmap->paletteColours, source.b.paletteColours);
    // Compares the whole palette array, so the entries beyond the used ones have to match too.
    EXPECT_EQ(std::memcmp(prepared.palette->entries, source.b.palette, sizeof source.b.palette), 0);
    for (int32_t y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(prepared.row(y).data(), krnBitmapRow(&source.b, y), 6), 0) << "indices unchanged";
}

// No palette is set here, so the stored bytes are expected to count as gray levels and to pass
// through unchanged.
TEST(SavePrepare, AnEightBitBitmapWithoutPaletteEntriesIsGray)
{
    Owned source;
    ASSERT_EQ(krnBitmapInit(&source.b, FLT_BITMAP_SIZE_TAG, 4, 1, 8), FLT_SUCCESS);
    ASSERT_EQ(krnBitmapAllocate(&source.b, 1), FLT_SUCCESS);
    const uint8_t levels[] = {0, 60, 200, 255};
    std::memcpy(krnBitmapRow(&source.b, 0), levels, 4);
    Prepared prepared(&source.b, 8);
    ASSERT_EQ(prepared.result, FLT_SUCCESS);
    EXPECT_EQ(krnBitmapIsGray(prepared.bitmap), 1);
    EXPECT_EQ(std::memcmp(prepared.row(0).data(), levels, 4), 0);
}

// The largest picture that still needs no quantising. The red values 0 to 255 differ, so the 32 x
// 8 pixels hold exactly 256 colours, and each must come back unchanged.
TEST(SavePrepare, UpTo256ColoursAreKeptExactly)
{
    std::vector<Rgb> colours;
    for (int i = 0; i < 256; ++i)
        colours.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    Picture picture{32, 8, colours};  // every colour once
    Owned source;
    storePicture(&source.b, picture, 24);
    Prepared prepared(&source.b, 8);
    ASSERT_EQ(prepared.result, FLT_SUCCESS);
    EXPECT_EQ(krnBitmapIsGray(prepared.bitmap), 0);
    EXPECT_EQ(prepared.bitmap->paletteColours, 256);
    for (int32_t y = 0; y < 8; ++y) {
        const std::vector<uint8_t> row = prepared.row(y);
        for (int32_t x = 0; x < 32; ++x)
            ASSERT_EQ(prepared.colour(row, x), picture.at(x, y)) << x << ", " << y;
    }
}

// With 4096 colours for at most 256 entries an exact result is impossible, so the test bounds the
// error instead: the worst single sample and the mean over all samples.
TEST(SavePrepare, MoreThan256ColoursAreQuantisedClosely)
{
    // A smooth field of 64 × 64 colours (4096 of them).
    Picture picture{64, 64, {}};
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
            picture.pixels.push_back({uint8_t(x * 4), uint8_t(y * 4), uint8_t((x + y) * 2)});
    Owned source;
    storePicture(&source.b, picture, 24);
    // Taken after the source is stored, so the comparison at the end covers only what the prepared
    // copy allocated.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    {
        Prepared prepared(&source.b, 8);
        ASSERT_EQ(prepared.result, FLT_SUCCESS);
        EXPECT_LE(prepared.bitmap->paletteColours, 256);
        EXPECT_GE(prepared.bitmap->paletteColours, 200) << "the palette is put to use";
        EXPECT_EQ(krnBitmapIsGray(prepared.bitmap), 0);
        int worst = 0;
        long long total = 0;
        for (int32_t y = 0; y < 64; ++y) {
            const std::vector<uint8_t> row = prepared.row(y);
            for (int32_t x = 0; x < 64; ++x) {
                // Checked before the lookup: an index at or past paletteColours would read an
                // entry that is not in use.
                ASSERT_LT(row[size_t(x)], prepared.bitmap->paletteColours);
                const Rgb got = prepared.colour(row, x), want = picture.at(x, y);
                for (int k = 0; k < 3; ++k) {
                    const int error = std::abs(int(got[size_t(k)]) - int(want[size_t(k)]));
                    worst = std::max(worst, error);
                    total += error;
                }
            }
        }
        EXPECT_LE(worst, 16);
        // The divisor is the number of samples, 64 * 64 * 3 = 12288, so the summed error may reach
        // 61440.
        EXPECT_LE(double(total) / (64 * 64 * 3), 5.0) << "mean error per sample";
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// A 1-bit source is not normalised to black first. Pixel (0, 0) has the first colour of the list,
// so storePicture gives that colour index 0, and the order of the list decides which way round the
// palette is.
TEST(SavePrepare, OneBitKeepsItsBitsAndItsPaletteEitherWayRound)
{
    for (bool whiteFirst : {true, false}) {
        const std::vector<Rgb> colours =
            whiteFirst ? kBlackWhite : std::vector<Rgb>{{0, 0, 0}, {255, 255, 255}};
        const Picture picture = makePicture(11, 3, colours);
        Owned source;
        storePicture(&source.b, picture, 1);
        // Confirms the setup: byte 2 of an entry is red, which tells white from black.
        ASSERT_EQ(source.b.palette[0][2], whiteFirst ? 255 : 0);
        Prepared prepared(&source.b, 1);
        ASSERT_EQ(prepared.result, FLT_SUCCESS);
        EXPECT_EQ(prepared.palette->entries[0][2], whiteFirst ? 255 : 0) << "entry 0 as the image has it";
        EXPECT_EQ(prepared.palette->entries[1][2], whiteFirst ? 0 : 255);
        // Eleven pixels take two bytes. The comparison also covers the five unused bits at the end
        // of the second one.
        for (int32_t y = 0; y < 3; ++y)
            EXPECT_EQ(std::memcmp(prepared.row(y).data(), krnBitmapRow(&source.b, y), 2), 0) << "bits as stored";
    }
}

// Unlike a 1-bit source, a 24-bit one gets a fixed palette with black at 0 and white at 1. Of the
// four colours, 250 gray and green come out white, 10 gray and red black; row 0 contains all four.
TEST(SavePrepare, OtherPicturesBecomeBlackOnWhiteAtOneBit)
{
    const Picture picture = makePicture(10, 2, {{250, 250, 250}, {10, 10, 10}, {255, 0, 0}, {0, 255, 0}});
    Owned source;
    storePicture(&source.b, picture, 24);
    Prepared prepared(&source.b, 1);
    ASSERT_EQ(prepared.result, FLT_SUCCESS);
    EXPECT_EQ(prepared.bitmap->paletteColours, 2);
    EXPECT_EQ(prepared.palette->entries[0][2], 0) << "entry 0 black";
    EXPECT_EQ(prepared.palette->entries[1][2], 255) << "entry 1 white";
    const std::vector<uint8_t> row = prepared.row(0);
    for (int32_t x = 0; x < 10; ++x)
        EXPECT_EQ(prepared.colour(row, x), threshold(picture.at(x, 0))) << x;
}

TEST(SavePrepare, TwentyFourBitRowsAreRedGreenBlueAndFillTheBuffer)
{
    const Picture picture = makePicture(5, 2, kColours);
    Owned source;
    storePicture(&source.b, picture, 24);
    Prepared prepared(&source.b, 24);
    ASSERT_EQ(prepared.result, FLT_SUCCESS);
    ASSERT_GE(prepared.bitmap->bytesPerLine, 3 * 5);
    // Covers the padding as well: five pixels need 15 bytes, while bytesPerLine is at least that.
    std::memset(prepared.rowBuffer, 0, size_t(prepared.bitmap->bytesPerLine));  // the whole buffer is writable
    const std::vector<uint8_t> row = prepared.row(1);
    for (int32_t x = 0; x < 5; ++x) {
        EXPECT_EQ(row[size_t(3 * x)], picture.at(x, 1)[0]);
        EXPECT_EQ(row[size_t(3 * x + 1)], picture.at(x, 1)[1]);
        EXPECT_EQ(row[size_t(3 * x + 2)], picture.at(x, 1)[2]);
    }
}

// Samples are stored high byte first and expected as value / 257, rounded to nearest. 128 / 257 is
// just under a half and gives 0, 129 / 257 is just over and gives 1. Taking only the high byte
// would turn 129 into 0, so that sample tells the two methods apart.
TEST(SavePrepare, SixteenAndFortyEightBitSamplesRoundToEightBits)
{
    Owned gray, colour;
    ASSERT_EQ(krnBitmapInit(&gray.b, FLT_BITMAP_SIZE_TAG, 3, 1, 16), FLT_SUCCESS);
    ASSERT_EQ(krnBitmapAllocate(&gray.b, 1), FLT_SUCCESS);
    const uint8_t graySamples[] = {0x00, 0x80, 0x7F, 0xFF, 0xFF, 0xFF};  // 128, 32767, 65535
    std::memcpy(krnBitmapRow(&gray.b, 0), graySamples, sizeof graySamples);
    Prepared fromGray(&gray.b, 24);
    ASSERT_EQ(fromGray.result, FLT_SUCCESS);
    const std::vector<uint8_t> grayRow = fromGray.row(0);
    EXPECT_EQ((std::vector<uint8_t>(grayRow.begin(), grayRow.begin() + 9)),
              (std::vector<uint8_t>{0, 0, 0, 127, 127, 127, 255, 255, 255}));

    ASSERT_EQ(krnBitmapInit(&colour.b, FLT_BITMAP_SIZE_TAG, 1, 1, 48), FLT_SUCCESS);
    ASSERT_EQ(krnBitmapAllocate(&colour.b, 1), FLT_SUCCESS);
    const uint8_t samples[] = {0xFF, 0xFF, 0x80, 0x80, 0x00, 0x81};  // 65535, 32896, 129
    std::memcpy(krnBitmapRow(&colour.b, 0), samples, sizeof samples);
    Prepared fromColour(&colour.b, 24);
    ASSERT_EQ(fromColour.result, FLT_SUCCESS);
    const std::vector<uint8_t> row = fromColour.row(0);
    EXPECT_EQ((std::vector<uint8_t>(row.begin(), row.begin() + 3)), (std::vector<uint8_t>{255, 128, 1}));
}

// ---------------------------------------------------------------------------
// Row order and orientation

TEST(SavePrepare, BottomUpBitmapsKeepTheirStorageOrder)
{
    // Orientation 4: storage row 0 is the bottom of the picture; the save
    // driver asks for row height - 1 first.
    const Picture picture = makePicture(4, 3, kColours);
    Owned source;
    storePicture(&source.b, picture, 24);
    source.b.orientation = 4;
    Prepared prepared(&source.b, 24);
    ASSERT_EQ(prepared.result, FLT_SUCCESS);
    EXPECT_EQ(prepared.bitmap->orientation, 4);
    // Row y must equal storage row y, with no flip: the order is passed on through the orientation
    // field instead. The 12 bytes are four pixels of three bytes, without any padding.
    for (int32_t y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(prepared.row(y).data(), krnBitmapRow(&source.b, y), 12), 0) << y;
}

struct OrientationCase {
    int32_t orientation;
    std::vector<std::string> storedRows;  // the picture "abc / def" as that orientation stores it
};

TEST(SavePrepare, MirroredTurnedAndTransposedBitmapsComeOutTopRowFirst)
{
    const std::map<char, Rgb> letters = {{'a', {255, 0, 0}},   {'b', {0, 255, 0}},   {'c', {0, 0, 255}},
                                         {'d', {255, 255, 0}}, {'e', {0, 255, 255}}, {'f', {255, 0, 255}}};
    const std::vector<std::string> seen = {"abc", "def"};
    // Orientations 1 and 4 are missing because they keep their storage order. Take 6, stored as
    // "cf", "be", "ad": reading the first column from the bottom up gives "abc" and the second
    // "def". Orientations 5 to 8 store the 3 x 2 picture as 2 x 3, so width and height must swap.
    const OrientationCase cases[] = {
        {2, {"cba", "fed"}}, {3, {"fed", "cba"}},      {5, {"ad", "be", "cf"}},
        {6, {"cf", "be", "ad"}}, {7, {"fc", "eb", "da"}}, {8, {"da", "eb", "fc"}},
    };
    for (const OrientationCase& c : cases) {
        for (int32_t saveDepth : {8, 24}) {
            // The size comes from the stored rows, not from the picture as seen. The rows of one
            // case must be equally long, as only the first is measured.
            Picture stored{int32_t(c.storedRows[0].size()), int32_t(c.storedRows.size()), {}};
            for (const std::string& row : c.storedRows)
                for (char letter : row)
                    stored.pixels.push_back(letters.at(letter));
            Owned source;
            storePicture(&source.b, stored, 24);
            source.b.orientation = c.orientation;
            const fixture::LiveCounts before = fixture::LiveCounts::now();
            {
                Prepared prepared(&source.b, saveDepth);
                ASSERT_EQ(prepared.result, FLT_SUCCESS) << c.orientation;
                EXPECT_EQ(prepared.bitmap->orientation, 1);
                ASSERT_EQ(prepared.bitmap->width, 3) << "the picture's width, orientation " << c.orientation;
                ASSERT_EQ(prepared.bitmap->height, 2);
                for (int32_t y = 0; y < 2; ++y) {
                    const std::vector<uint8_t> row = prepared.row(y);
                    for (int32_t x = 0; x < 3; ++x)
                        EXPECT_EQ(prepared.colour(row, x), letters.at(seen[size_t(y)][size_t(x)]))
                            << "orientation " << c.orientation << ", depth " << saveDepth << ", (" << x << ", "
                            << y << ")";
                }
                EXPECT_EQ(source.b.orientation, c.orientation) << "the original is left alone";
            }
            EXPECT_EQ(fixture::LiveCounts::now(), before);
        }
    }
}

// Orientation 6 swaps the sides, so a 4 x 0 source becomes 0 wide and 4 high and still has four
// rows to fetch, each without pixels. A 0 x 3 source turned the same way has no rows, and the
// inner loop does nothing.
TEST(SavePrepare, EmptyBitmapsPrepare)
{
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    for (auto [width, height] : {std::array<int32_t, 2>{0, 3}, {4, 0}, {0, 0}}) {
        for (int32_t orientation : {1, 6}) {
            for (int32_t saveDepth : {1, 8, 24}) {
                Owned source;
                ASSERT_EQ(krnBitmapInit(&source.b, FLT_BITMAP_SIZE_TAG, width, height, 24), FLT_SUCCESS);
                ASSERT_EQ(krnBitmapAllocate(&source.b, 1), FLT_SUCCESS);
                source.b.orientation = orientation;
                Prepared prepared(&source.b, saveDepth);
                ASSERT_EQ(prepared.result, FLT_SUCCESS) << width << " x " << height;
                EXPECT_EQ(prepared.bitmap->width, orientation == 6 ? height : width);
                EXPECT_EQ(prepared.bitmap->height, orientation == 6 ? width : height);
                for (int32_t r = 0; r < prepared.bitmap->height; ++r)
                    prepared.row(r);
            }
        }
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// ---------------------------------------------------------------------------
// Rows, failures and release

TEST(SaveRow, RefusesRowsThatAreNotThere)
{
    const Picture picture = makePicture(3, 2, kColours);
    Owned source;
    storePicture(&source.b, picture, 24);
    Prepared prepared(&source.b, 24);
    ASSERT_EQ(prepared.result, FLT_SUCCESS);
    for (int32_t r : {-1, 2, 1000})
        EXPECT_LT(krnSaveRow(&source.b, prepared.bitmap, prepared.rowBuffer, r, 1, 0, 0, 0, prepared.palette), 0)
            << r;
    EXPECT_LT(krnSaveRow(&source.b, prepared.bitmap, nullptr, 0, 1, 0, 0, 0, prepared.palette), 0);
    EXPECT_LT(krnSaveRow(&source.b, nullptr, prepared.rowBuffer, 0, 1, 0, 0, 0, prepared.palette), 0);
}

TEST(SavePrepare, RefusesWhatItCannotPrepareAndHandsBackNothing)
{
    Owned source;
    storePicture(&source.b, makePicture(3, 2, kColours), 24);
    Owned empty;
    ASSERT_EQ(krnBitmapInit(&empty.b, FLT_BITMAP_SIZE_TAG, 3, 2, 24), FLT_SUCCESS);  // no storage
    struct Bad {
        BitmapHandle* bitmap;
        int32_t bitsPerPixel;
        int32_t expected;
    };
    const Bad cases[] = {
        {&source.b, 32, FLT_ERR_BITS_PER_PIXEL}, {&source.b, 4, FLT_ERR_BITS_PER_PIXEL},
        {&source.b, 16, FLT_ERR_BITS_PER_PIXEL}, {&empty.b, 24, FLT_ERR_FORMAT},
        {nullptr, 24, FLT_ERR_FORMAT},
    };
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    for (const Bad& bad : cases) {
        // The outputs start as non-null junk, so the checks prove that a failing call writes null
        // to them itself. That matters for the release below, which would otherwise be handed
        // these values as real pointers.
        BitmapHandle* prepared = reinterpret_cast<BitmapHandle*>(0x1);
        uint8_t* rowBuffer = reinterpret_cast<uint8_t*>(0x1);
        SavePalette* palette = reinterpret_cast<SavePalette*>(0x1);
        uint32_t flags = 0;
        EXPECT_EQ(krnSavePrepare(bad.bitmap, &prepared, bad.bitsPerPixel, &flags, &rowBuffer, 1, 0, 0, &palette),
                  bad.expected)
            << bad.bitsPerPixel;
        EXPECT_EQ(prepared, nullptr);
        EXPECT_EQ(rowBuffer, nullptr);
        EXPECT_EQ(palette, nullptr);
        krnSaveRelease(bad.bitmap, &prepared, &flags, &rowBuffer, &palette);
    }
    // Three pixels need 9 bytes, so a row of 4 cannot hold them and the call has to refuse before
    // reading past a row.
    source.b.bytesPerLine = 4;  // shorter than three 24-bit pixels
    BitmapHandle* prepared = nullptr;
    uint8_t* rowBuffer = nullptr;
    SavePalette* palette = nullptr;
    EXPECT_EQ(krnSavePrepare(&source.b, &prepared, 24, nullptr, &rowBuffer, 1, 0, 0, &palette), FLT_ERR_FORMAT);
    // Puts back the real row size for three 24-bit pixels, 72 bits padded to 12 bytes, before the
    // source is freed.
    source.b.bytesPerLine = 12;
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// Goes from null arguments to pointers that hold null, then to a real release, then to the same
// release again. The second one finds nothing to free because the first has set the three pointers
// to null.
TEST(SaveRelease, IsSafeOnNullPointersAndOnASecondCall)
{
    krnSaveRelease(nullptr, nullptr, nullptr, nullptr, nullptr);
    BitmapHandle* prepared = nullptr;
    uint8_t* rowBuffer = nullptr;
    SavePalette* palette = nullptr;
    uint32_t flags = 0;
    krnSaveRelease(nullptr, &prepared, &flags, &rowBuffer, &palette);

    Owned source;
    storePicture(&source.b, makePicture(3, 2, kColours), 8);
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    ASSERT_EQ(krnSavePrepare(&source.b, &prepared, 8, &flags, &rowBuffer, 1, 0, 0, &palette), FLT_SUCCESS);
    krnSaveRelease(&source.b, &prepared, &flags, &rowBuffer, &palette);
    EXPECT_EQ(prepared, nullptr);
    EXPECT_EQ(rowBuffer, nullptr);
    EXPECT_EQ(palette, nullptr);
    krnSaveRelease(&source.b, &prepared, &flags, &rowBuffer, &palette);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

TEST(SavePrepare, EveryAllocationFailureIsReportedAndLeavesNothingBehind)
{
    // Cases that between them reach every allocation: the copy, the colour
    // row, the quantiser's tables, the transposition, the buffer, the palette.
    Picture many{40, 30, {}};
    // The fixed seed gives the same 1200 colours on every run. They are far more than 256, so
    // saving at 8 bits has to quantise.
    std::mt19937 random(7);
    for (int i = 0; i < 40 * 30; ++i)
        many.pixels.push_back({uint8_t(random()), uint8_t(random()), uint8_t(random())});
    struct Case {
        int32_t sourceDepth, orientation, saveDepth;
    };
    const Case cases[] = {{24, 1, 8}, {24, 6, 24}, {8, 5, 8}, {1, 1, 1}, {48, 3, 1}, {16, 8, 8}};
    for (const Case& c : cases) {
        Owned source;
        // The random picture has too many colours for a palette and would fail the index check in
        // storePicture, so depths up to 8 get a small picture with few colours. Depth 16 keeps
        // only the red sample and therefore gets grays.
        if (c.sourceDepth <= 8)
            storePicture(&source.b, makePicture(7, 5, c.sourceDepth == 1 ? kBlackWhite : kColours), c.sourceDepth);
        else if (c.sourceDepth == 16)
            storePicture(&source.b, makePicture(7, 5, kGrays), 16);
        else
            storePicture(&source.b, many, c.sourceDepth);
        source.b.orientation = c.orientation;
        // Taken once the source is complete, so the source's own storage does not count as a leak.
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        int64_t failures = 0;
        fixture::sweepFaults(
            KRN_FAULT_ALLOC,
            [&] {
                // The outputs are local and released before the lambda returns, so each run starts
                // from the same state whether the one before succeeded or failed.
                BitmapHandle* prepared = nullptr;
                uint8_t* rowBuffer = nullptr;
                SavePalette* palette = nullptr;
                uint32_t flags = 0;
                const int32_t result =
                    krnSavePrepare(&source.b, &prepared, c.saveDepth, &flags, &rowBuffer, 1, 0, 0, &palette);
                if (result != FLT_SUCCESS) {
                    EXPECT_EQ(prepared, nullptr);
                    EXPECT_EQ(rowBuffer, nullptr);
                    EXPECT_EQ(palette, nullptr);
                }
                // Called after a failure too, where it receives the null outputs checked above, so
                // the pointer must be null afterwards on either path.
                krnSaveRelease(&source.b, &prepared, &flags, &rowBuffer, &palette);
                EXPECT_EQ(prepared, nullptr);
                return result;
            },
            [&](auto result, int64_t n) {
                ++failures;
                EXPECT_EQ(result, FLT_ERR_NO_MEMORY)
                    << "allocation " << n << ", " << c.sourceDepth << "/" << c.orientation << " -> " << c.saveDepth;
                // Compared at each failure, not just at the end, so the message names the
                // allocation after which something was left behind.
                EXPECT_EQ(fixture::LiveCounts::now(), before) << "allocation " << n;
            });
        // Keeps the test from passing without having tested anything: if no allocation had been
        // made to fail, the checks in the second lambda would never have run.
        EXPECT_GE(failures, 4) << "handle, copy, row buffer and palette at least";
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
}

}  // namespace
