// krnBitmapReorient: every TIFF orientation at every depth ends up stored
// with row 0 at the top and column 0 at the left, pixels where the TIFF
// definition puts them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/kernel_sweep.h"
#include "toolkit/toolkit.h"

namespace {

// Crossed with the eight orientations this gives 56 runs of each parameterised test.
constexpr int32_t kDepths[] = {1, 4, 8, 16, 24, 32, 48};

// A pixel value of a depth, from a small number: sub-byte depths take the
// number itself; multi-byte pixels get a different byte in every position so
// that a swapped or shifted byte shows.
std::vector<uint8_t> pixelBytes(int32_t depth, uint32_t v)
{
    // The casts wrap at 256: at 24 bits the value 200 gives 200, 45, 95. The offsets within a
    // pixel are all different and below 256, so no two bytes of one pixel are ever equal.
    switch (depth) {
    case 16: return {uint8_t(v), uint8_t(v + 101)};
    case 24: return {uint8_t(v), uint8_t(v + 101), uint8_t(v + 151)};
    case 32: return {uint8_t(v), uint8_t(v + 101), uint8_t(v + 151), uint8_t(v + 201)};
    case 48: return {uint8_t(v), uint8_t(v + 31), uint8_t(v + 61), uint8_t(v + 91), uint8_t(v + 121), uint8_t(v + 151)};
    default: return {uint8_t(v)};
    }
}

// Writes by stored position and ignores the orientation field. Sub-byte depths change only their
// own bits, so pixels can be set in any order.
void setPixel(BitmapHandle* b, int32_t x, int32_t y, uint32_t v)
{
    uint8_t* row = krnBitmapRow(b, y);
    // ASSERT needs a function returning void, and it leaves only this helper, not the test that
    // called it.
    ASSERT_NE(row, nullptr);
    if (b->bitsPerPixel == 1) {
        // Pixel 0 is the highest bit: x = 9 lands in byte 1 with mask 0x40.
        const uint8_t mask = uint8_t(0x80 >> (x % 8));
        row[x / 8] = (v & 1) ? uint8_t(row[x / 8] | mask) : uint8_t(row[x / 8] & ~mask);
    } else if (b->bitsPerPixel == 4) {
        uint8_t& byte = row[x / 2];
        // Even columns take the high nibble. Writing 5 at x = 3 over 0x21 gives 0x25 and leaves
        // the neighbour's 2 alone.
        byte = (x % 2) ? uint8_t((byte & 0xF0) | (v & 15)) : uint8_t((byte & 0x0F) | ((v & 15) << 4));
    } else {
        const std::vector<uint8_t> bytes = pixelBytes(b->bitsPerPixel, v);
        std::memcpy(row + size_t(x) * bytes.size(), bytes.data(), bytes.size());
    }
}

// The pixel's bytes, or for sub-byte depths its value as one byte.
std::vector<uint8_t> getPixel(const BitmapHandle* b, int32_t x, int32_t y)
{
    // A missing row gives an empty list. expectedPixel returns at least one byte, so the
    // comparison fails instead of reading through null.
    const uint8_t* row = krnBitmapRow(b, y);
    if (!row)
        return {};
    if (b->bitsPerPixel == 1)
        return {uint8_t((row[x / 8] >> (7 - x % 8)) & 1)};
    if (b->bitsPerPixel == 4)
        return {uint8_t((x % 2) ? (row[x / 2] & 15) : (row[x / 2] >> 4))};
    const size_t n = size_t(b->bitsPerPixel / 8);
    return std::vector<uint8_t>(row + size_t(x) * n, row + size_t(x + 1) * n);
}

// Cuts the value to the bits that setPixel keeps, in the form getPixel returns: 255 becomes 15 at
// 4 bits and 1 at 1 bit.
std::vector<uint8_t> expectedPixel(int32_t depth, uint32_t v)
{
    if (depth == 1)
        return {uint8_t(v & 1)};
    if (depth == 4)
        return {uint8_t(v & 15)};
    return pixelBytes(depth, v);
}

// Frees the bitmap when the scope ends, also when an ASSERT returns early, so the live counts
// taken around a block stay meaningful.
struct Owned {
    BitmapHandle b{};
    ~Owned() { krnBitmapFree(&b); }
};

void makeBitmap(BitmapHandle* b, int32_t width, int32_t height, int32_t depth, int32_t orientation)
{
    ASSERT_EQ(krnBitmapInit(b, FLT_BITMAP_SIZE_TAG, width, height, depth), FLT_SUCCESS);
    ASSERT_EQ(krnBitmapAllocate(b, 1), FLT_SUCCESS);
    // Only the field is set. It says how the pixels written afterwards are to be seen, and moves
    // nothing.
    b->orientation = orientation;
}

// ---------------------------------------------------------------------------
// The TIFF 6.0 definition, written out for a picture seen 3 wide and 2 high:
//
//     a b c
//     d e f
//
// Each entry is the stored rows, top storage row first.

struct StoredForm {
    int32_t orientation;
    // The number of strings is the stored height and their length the stored width, so forms 5 to
    // 8 are three rows of two.
    std::vector<std::string> rows;
};

// Orientation 6, for example, stores "cf" first: its row 0 is the right side of the seen picture,
// read from the top down.
const StoredForm kTiffForms[] = {
    {1, {"abc", "def"}},        // row 0 top, column 0 left
    {2, {"cba", "fed"}},        // row 0 top, column 0 right
    {3, {"fed", "cba"}},        // row 0 bottom, column 0 right
    {4, {"def", "abc"}},        // row 0 bottom, column 0 left
    {5, {"ad", "be", "cf"}},    // row 0 the left side, column 0 the top
    {6, {"cf", "be", "ad"}},    // row 0 the right side, column 0 the top
    {7, {"fc", "eb", "da"}},    // row 0 the right side, column 0 the bottom
    {8, {"da", "eb", "fc"}},    // row 0 the left side, column 0 the bottom
};

// Lets GoogleTest print the orientation number instead of the struct's raw bytes when a parameter
// is shown.
void PrintTo(const StoredForm& form, std::ostream* out)
{
    *out << "orientation " << form.orientation;
}

// The picture as a viewer sees it: the expected result of one test and the starting point of the
// opposite one.
const std::vector<std::string> kSeen = {"abc", "def"};

uint32_t letterValue(char letter)
{
    // Starting at 1 keeps every letter apart from a pixel that holds 0.
    return uint32_t(letter - 'a' + 1);  // 1..6: distinct at every depth but 1
}

class ReorientTiffForms : public ::testing::TestWithParam<std::tuple<StoredForm, int32_t>> {};

// Stores the picture as the table gives it, reorients it to 1 in place, and expects the seen
// picture back. Each pass starts with a new bitmap.
TEST_P(ReorientTiffForms, ComesOutAsSeenWithRowZeroAtTheTop)
{
    const auto& [form, depth] = GetParam();
    // Sizes come from the table: 3 by 2 for orientations 1 to 4, and 2 by 3 for 5 to 8.
    const int32_t storedWidth = int32_t(form.rows[0].size()), storedHeight = int32_t(form.rows.size());
    // At 1 bit per pixel six letters cannot differ: move one set pixel over
    // every position instead, so each letter is followed on its own.
    const std::string letters = "abcdef";
    const int passes = depth == 1 ? int(letters.size()) : 1;
    for (int pass = 0; pass < passes; ++pass) {
        // At 1 bit, pass 2 sets only the pixel of letter c; at other depths the pass plays no
        // part.
        auto value = [&](char letter) -> uint32_t {
            return depth == 1 ? (letter == letters[size_t(pass)] ? 1u : 0u) : letterValue(letter);
        };
        Owned bitmap;
        makeBitmap(&bitmap.b, storedWidth, storedHeight, depth, form.orientation);
        // Two different resolutions, so that an exchange of the axes shows.
        bitmap.b.xResolution = 300;
        bitmap.b.yResolution = 150;
        for (int32_t y = 0; y < storedHeight; ++y)
            for (int32_t x = 0; x < storedWidth; ++x)
                setPixel(&bitmap.b, x, y, value(form.rows[size_t(y)][size_t(x)]));

        ASSERT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 1), FLT_SUCCESS);
        EXPECT_EQ(bitmap.b.orientation, 1);
        // The size has to match before the loops read 3 by 2 pixels.
        ASSERT_EQ(bitmap.b.width, 3);
        ASSERT_EQ(bitmap.b.height, 2);
        // Rows are padded to 4 bytes: three pixels at 48 bits are 144 bits, giving (144 + 31) / 32
        // = 5 units or 20 bytes.
        EXPECT_EQ(bitmap.b.bytesPerLine, ((3 * depth + 31) / 32) * 4);
        // Orientations 5 to 8 swap rows and columns, so the horizontal and vertical resolutions
        // must swap with them.
        const bool exchanged = form.orientation >= 5;
        EXPECT_EQ(bitmap.b.xResolution, exchanged ? 150 : 300);
        EXPECT_EQ(bitmap.b.yResolution, exchanged ? 300 : 150);
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 3; ++x)
                EXPECT_EQ(getPixel(&bitmap.b, x, y), expectedPixel(depth, value(kSeen[size_t(y)][size_t(x)])))
                    << "orientation " << form.orientation << ", depth " << depth << ", seen (" << x << ", " << y
                    << ") should be " << kSeen[size_t(y)][size_t(x)] << " (pass " << pass << ")";
    }
}

// The opposite direction: the seen picture is stored with row 0 at the top and is then rearranged
// into the table's form. A reorientation that was right only when going to 1 would fail here.
TEST_P(ReorientTiffForms, TheSeenPictureIsStoredAsTheOrientationAsks)
{
    const auto& [form, depth] = GetParam();
    const std::string letters = "abcdef";
    const int passes = depth == 1 ? int(letters.size()) : 1;
    for (int pass = 0; pass < passes; ++pass) {
        auto value = [&](char letter) -> uint32_t {
            return depth == 1 ? (letter == letters[size_t(pass)] ? 1u : 0u) : letterValue(letter);
        };
        Owned bitmap;
        makeBitmap(&bitmap.b, 3, 2, depth, 1);
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 3; ++x)
                setPixel(&bitmap.b, x, y, value(kSeen[size_t(y)][size_t(x)]));
        ASSERT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, form.orientation), FLT_SUCCESS);
        EXPECT_EQ(bitmap.b.orientation, form.orientation);
        // The expected strings are indexed by the bitmap's own size below, so a wrong size has to
        // stop the test first.
        ASSERT_EQ(bitmap.b.width, int32_t(form.rows[0].size()));
        ASSERT_EQ(bitmap.b.height, int32_t(form.rows.size()));
        for (int32_t y = 0; y < bitmap.b.height; ++y)
            for (int32_t x = 0; x < bitmap.b.width; ++x)
                EXPECT_EQ(getPixel(&bitmap.b, x, y), expectedPixel(depth, value(form.rows[size_t(y)][size_t(x)])))
                    << "orientation " << form.orientation << ", depth " << depth << ", stored (" << x << ", " << y
                    << ") (pass " << pass << ")";
    }
}

std::string formName(const ::testing::TestParamInfo<ReorientTiffForms::ParamType>& info)
{
    // Test names must be unique and use only letters, digits and underscores; this gives, for
    // example, orientation6_24bit.
    return "orientation" + std::to_string(std::get<0>(info.param).orientation) + "_" +
           std::to_string(std::get<1>(info.param)) + "bit";
}

INSTANTIATE_TEST_SUITE_P(AllOrientationsAndDepths, ReorientTiffForms,
                         ::testing::Combine(::testing::ValuesIn(kTiffForms), ::testing::ValuesIn(kDepths)),
                         formName);

// ---------------------------------------------------------------------------
// Larger pictures: between every pair of orientations, at every depth, the
// picture as seen stays the same. Sizes go past the 64-pixel tiles of the
// transposition and leave odd bits in the last byte of sub-byte rows.

// Where stored pixel (x, y) of a w × h bitmap shows (the TIFF table again, as
// formulas).
std::array<int32_t, 2> seenAt(int32_t orientation, int32_t x, int32_t y, int32_t w, int32_t h)
{
    // Here w and h are the stored sizes; for orientations 5 to 8 the seen picture is h wide and w
    // high. With orientation 6 and a 2 by 3 bitmap, stored (0, 0) shows at (2, 0), the letter c in
    // the table above.
    switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {h - 1 - y, x};
    case 7: return {h - 1 - y, w - 1 - x};
    case 8: return {y, w - 1 - x};
    default: return {x, y};
    }
}

uint32_t maxValue(int32_t depth)
{
    // For multi-byte pixels the value is only the seed of pixelBytes, so one byte's range is
    // enough at every such depth.
    return depth == 1 ? 1 : depth == 4 ? 15 : 255;
}

TEST(Reorient, EveryPairOfOrientationsKeepsThePictureAtEveryDepth)
{
    // Both sides pass 64. At 1 bit a row of 70 leaves 6 pixels in its last byte and a row of 67
    // leaves 3; at 4 bits a row of 67 ends in half a byte.
    constexpr int32_t seenWidth = 70, seenHeight = 67;
    // A fixed seed gives the same pictures in every run, so a reported pixel can be looked up
    // again.
    std::mt19937 random(20261222);
    for (int32_t depth : kDepths) {
        // Held in seen coordinates, row by row. Both the filling and the checking go through
        // seenAt to this one picture, so it is the common reference for all 64 pairs.
        std::vector<uint32_t> seen(size_t(seenWidth) * seenHeight);
        for (uint32_t& v : seen)
            v = random() % (maxValue(depth) + 1);
        for (int32_t from = 1; from <= 8; ++from) {
            for (int32_t to = 1; to <= 8; ++to) {
                const bool fromExchanged = from >= 5;
                // An exchanged orientation stores the seen height as its width.
                const int32_t w = fromExchanged ? seenHeight : seenWidth, h = fromExchanged ? seenWidth : seenHeight;
                Owned bitmap;
                makeBitmap(&bitmap.b, w, h, depth, from);
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x) {
                        // Asks where this stored pixel will show and takes the value from there,
                        // so the bitmap depicts the same picture whatever its orientation.
                        const auto [vx, vy] = seenAt(from, x, y, w, h);
                        setPixel(&bitmap.b, x, y, seen[size_t(vy) * seenWidth + size_t(vx)]);
                    }
                ASSERT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, to), FLT_SUCCESS);
                const int32_t tw = to >= 5 ? seenHeight : seenWidth, th = to >= 5 ? seenWidth : seenHeight;
                ASSERT_EQ(bitmap.b.width, tw);
                ASSERT_EQ(bitmap.b.height, th);
                ASSERT_EQ(bitmap.b.orientation, to);
                // One mismatch ends the check of this pair: the break leaves the row and the outer
                // condition stops the remaining rows. Otherwise one wrong pair could report
                // thousands of pixels.
                int mismatches = 0;
                for (int32_t y = 0; y < th && mismatches == 0; ++y)
                    for (int32_t x = 0; x < tw; ++x) {
                        // Uses the target orientation and target sizes; the source's would map to
                        // the wrong pixels.
                        const auto [vx, vy] = seenAt(to, x, y, tw, th);
                        if (getPixel(&bitmap.b, x, y) !=
                            expectedPixel(depth, seen[size_t(vy) * seenWidth + size_t(vx)])) {
                            ADD_FAILURE() << "depth " << depth << ", " << from << " -> " << to << ", stored (" << x
                                          << ", " << y << ")";
                            ++mismatches;
                            break;
                        }
                    }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Fields, memory and failures

TEST(Reorient, OrientationOneAndPureFlipsNeedNoMemory)
{
    for (int32_t orientation = 1; orientation <= 8; ++orientation) {
        Owned bitmap;
        makeBitmap(&bitmap.b, 5, 4, 8, orientation);
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        // Stays within the same group, 1 to 4 or 5 to 8, so rows and columns never swap. Going
        // from 6 to 5, for example, only turns the order of the rows round.
        const int32_t target = orientation >= 5 ? 5 : 1;
        // Restarts the count, so that the allocations made while building the bitmap are not
        // included.
        krnFaultReset();
        EXPECT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, target), FLT_SUCCESS);
        EXPECT_EQ(krnFaultCount(KRN_FAULT_ALLOC), 0) << orientation << " -> " << target;
        krnFaultReset();
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
}

TEST(Reorient, AFailedAllocationLeavesTheBitmapAsItWas)
{
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    {
        Owned bitmap;
        // Going from 6 to 1 swaps rows and columns, which needs new storage and so gives the fault
        // something to hit.
        makeBitmap(&bitmap.b, 7, 3, 24, 6);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 7; ++x)
                setPixel(&bitmap.b, x, y, uint32_t(y * 7 + x));
        bitmap.b.paletteColours = 0;
        // Holds the same pixels pointer, for comparison only. It is a plain handle, not an Owned,
        // so it does not free the storage a second time.
        const BitmapHandle saved = bitmap.b;
        // A copy of the bytes themselves, padding included: an equal pointer alone would not show
        // that the pixels had been overwritten.
        const std::vector<uint8_t> storage(bitmap.b.pixels, bitmap.b.pixels + size_t(bitmap.b.bytesPerLine) * 3);
        auto unchanged = [&](const char* how) {
            EXPECT_EQ(bitmap.b.pixels, saved.pixels) << how;
            EXPECT_EQ(bitmap.b.width, 7) << how;
            EXPECT_EQ(bitmap.b.height, 3) << how;
            EXPECT_EQ(bitmap.b.bytesPerLine, saved.bytesPerLine) << how;
            EXPECT_EQ(bitmap.b.orientation, 6) << how;
            EXPECT_EQ(std::memcmp(bitmap.b.pixels, storage.data(), storage.size()), 0) << how;
        };
        krnFaultReset();
        // Makes the very first allocation of the next call fail.
        krnFaultSet(KRN_FAULT_ALLOC, 1);
        EXPECT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 1), FLT_ERR_NO_MEMORY);
        krnFaultReset();
        unchanged("allocation fault");

        // The result is 3 wide and 7 high, 12 bytes a row and 84 in all, which is more than this
        // limit allows.
        const size_t oldLimit = krnMemSetLimit(16);
        EXPECT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 1), FLT_ERR_NO_MEMORY);
        // Put back before the checks, and needed for the last call to succeed.
        krnMemSetLimit(oldLimit);
        unchanged("allocation limit");

        // Neither failure may leave anything behind that stops a later attempt on the same bitmap.
        EXPECT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 1), FLT_SUCCESS) << "and then it works";
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

TEST(Reorient, ATransposeReplacesTheStorageWithoutLeaking)
{
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    {
        Owned bitmap;
        // Nine pixels at 1 bit use two bytes a row. After the swap there are nine rows of two
        // pixels, each padded to 4 bytes.
        makeBitmap(&bitmap.b, 9, 2, 1, 8);
        ASSERT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 1), FLT_SUCCESS);
        EXPECT_EQ(bitmap.b.width, 2);
        EXPECT_EQ(bitmap.b.height, 9);
        EXPECT_EQ(bitmap.b.bytesPerLine, 4);
        // The flag must still be set on the replaced storage; the live counts after the block then
        // show that both the old and the new storage were released.
        EXPECT_NE(bitmap.b.flags & FLT_BITMAP_HAS_STORAGE, 0u);
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

TEST(Reorient, KeepsThePaletteAndTheOtherFields)
{
    Owned bitmap;
    // Orientation 7 takes the path that swaps rows and columns, where the storage is replaced and
    // the other fields have to be carried across.
    makeBitmap(&bitmap.b, 4, 3, 8, 7);
    // Two entries of four bytes each, compared as a block afterwards.
    const uint8_t entries[] = {10, 20, 30, 0, 40, 50, 60, 0};
    ASSERT_EQ(krnBitmapSetPalette(&bitmap.b, entries, 2), FLT_SUCCESS);
    bitmap.b.lowBit = 0;
    bitmap.b.highBit = 15;
    ASSERT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 1), FLT_SUCCESS);
    EXPECT_EQ(bitmap.b.paletteColours, 2);
    EXPECT_EQ(std::memcmp(bitmap.b.palette, entries, sizeof entries), 0);
    EXPECT_EQ(bitmap.b.highBit, 15);
    EXPECT_EQ(bitmap.b.sizeTag, FLT_BITMAP_SIZE_TAG);
}

TEST(Reorient, ABitmapWithoutStorageChangesItsShapeOnly)
{
    // A plain handle is enough here, since no pixels are allocated and there is nothing to free.
    BitmapHandle bitmap{};
    ASSERT_EQ(krnBitmapInit(&bitmap, FLT_BITMAP_SIZE_TAG, 10, 3, 24), FLT_SUCCESS);
    bitmap.orientation = 5;
    ASSERT_EQ(krnBitmapReorient(&bitmap, &bitmap, FLT_BITMAP_SIZE_TAG, 1), FLT_SUCCESS);
    EXPECT_EQ(bitmap.width, 3);
    EXPECT_EQ(bitmap.height, 10);
    // Three pixels at 24 bits are 72 bits, padded to 12 bytes. The row length follows the new
    // width even with no pixels behind it.
    EXPECT_EQ(bitmap.bytesPerLine, 12);
    EXPECT_EQ(bitmap.orientation, 1);
    EXPECT_EQ(bitmap.pixels, nullptr);
}

TEST(Reorient, EmptyBitmapsReorient)
{
    // Covers no width, no height and neither. Orientation 6 must still exchange the two sizes.
    for (auto [w, h] : {std::array<int32_t, 2>{0, 5}, {5, 0}, {0, 0}}) {
        Owned bitmap;
        makeBitmap(&bitmap.b, w, h, 8, 6);
        ASSERT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 1), FLT_SUCCESS);
        EXPECT_EQ(bitmap.b.width, h);
        EXPECT_EQ(bitmap.b.height, w);
    }
}

TEST(Reorient, AZeroedOrientationCountsAsTopRowFirst)
{
    Owned bitmap;
    // A stored 0 is read as 1, so the pixel stays where it is and the field comes out as 1. As a
    // requested target, 0 is refused, as the last test shows.
    makeBitmap(&bitmap.b, 3, 2, 8, 0);
    setPixel(&bitmap.b, 0, 0, 7);
    ASSERT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 1), FLT_SUCCESS);
    EXPECT_EQ(bitmap.b.orientation, 1);
    EXPECT_EQ(getPixel(&bitmap.b, 0, 0), std::vector<uint8_t>{7});
}

TEST(Reorient, IntoAnotherBitmapLeavesTheSourceAlone)
{
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    {
        Owned source, destination;
        makeBitmap(&source.b, 3, 2, 8, 6);
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 3; ++x)
                setPixel(&source.b, x, y, uint32_t(1 + y * 3 + x));
        makeBitmap(&destination.b, 1, 1, 24, 1);  // its old storage is released
        ASSERT_EQ(krnBitmapReorient(&destination.b, &source.b, FLT_BITMAP_SIZE_TAG, 1), FLT_SUCCESS);
        EXPECT_EQ(source.b.orientation, 6);
        EXPECT_EQ(source.b.width, 3);
        EXPECT_EQ(destination.b.orientation, 1);
        EXPECT_EQ(destination.b.width, 2);
        EXPECT_EQ(destination.b.height, 3);
        // Each bitmap must have its own storage, since both are freed when the block ends.
        EXPECT_NE(destination.b.pixels, source.b.pixels);
        // Stored row 0 (1 2 3) is the right-hand column, read top to bottom.
        EXPECT_EQ(getPixel(&destination.b, 1, 0), std::vector<uint8_t>{1});
        EXPECT_EQ(getPixel(&destination.b, 1, 2), std::vector<uint8_t>{3});
        // The second stored row, 4 5 6, becomes the left-hand column, so 4 is at its top.
        EXPECT_EQ(getPixel(&destination.b, 0, 0), std::vector<uint8_t>{4});
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

TEST(Reorient, RefusesWhatItCannotReorient)
{
    Owned bitmap;
    makeBitmap(&bitmap.b, 3, 2, 8, 1);
    EXPECT_EQ(krnBitmapReorient(nullptr, nullptr, FLT_BITMAP_SIZE_TAG, 1), FLT_ERR_FORMAT);
    EXPECT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, 163, 1), FLT_ERR_FORMAT);
    EXPECT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 0), FLT_ERR_FORMAT);
    EXPECT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 9), FLT_ERR_FORMAT);
    // The target is valid again here; now the bitmap's own orientation is out of range.
    bitmap.b.orientation = 9;
    EXPECT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 1), FLT_ERR_FORMAT);
    // A valid orientation goes back in first, so that the short row is the only reason left to
    // refuse.
    bitmap.b.orientation = 6;
    bitmap.b.bytesPerLine = 2;  // shorter than three 8-bit pixels
    EXPECT_EQ(krnBitmapReorient(&bitmap.b, &bitmap.b, FLT_BITMAP_SIZE_TAG, 1), FLT_ERR_FORMAT);
    // The true row length for three 8-bit pixels, restored before the destructor frees the bitmap.
    bitmap.b.bytesPerLine = 4;
}

}  // namespace
