// The image library: merging planes into 24-bit bitmaps, splitting them back,
// inverting samples.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/kernel_sweep.h"
#include "tests/support/toolkit_bitmaps.h"
#include "toolkit/toolkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fixture::LiveCounts;
using fixture::OwnedBitmap;

// ---------------------------------------------------------------------------
// Merge
// ---------------------------------------------------------------------------

TEST(ImgMergePlanes, RgbSlotsGiveRedGreenBluePixels)
{
    // The snapshot is taken outside the inner scope, and the bitmaps are freed at that scope's
    // end, so the last check sees only what the merge leaked.
    const LiveCounts before = LiveCounts::now();
    {
        OwnedBitmap red, green, blue, merged;
        ASSERT_TRUE(fixture::makePlane(red, 3, 2, {10, 20, 30, 40, 50, 60}));
        ASSERT_TRUE(fixture::makePlane(green, 3, 2, {11, 21, 31, 41, 51, 61}));
        ASSERT_TRUE(fixture::makePlane(blue, 3, 2, {12, 22, 32, 42, 52, 62}));
        // The slot order decides the output order: slot 0 becomes the first byte of each pixel,
        // slot 1 the second and slot 2 the third.
        BitmapHandle* slots[3] = {red.get(), green.get(), blue.get()};
        ASSERT_EQ(imgMergePlanes(merged.get(), slots, FLT_BITMAP_SIZE_TAG, IMG_MERGE_RGB), FLT_SUCCESS);
        EXPECT_EQ(merged->bitsPerPixel, 24);
        EXPECT_EQ(merged->width, 3);
        EXPECT_EQ(merged->height, 2);
        // Three pixels take nine bytes, and the row is padded to 12.
        EXPECT_EQ(merged->bytesPerLine, 12);
        EXPECT_EQ(merged->orientation, 1);
        EXPECT_EQ(merged->paletteColours, 0);
        // `pixelBytes` leaves the row padding out, so two rows of nine bytes are expected and not
        // 24 bytes.
        EXPECT_EQ(fixture::pixelBytes(merged.bitmap),
                  (Bytes{10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62}));
    }
    EXPECT_EQ(LiveCounts::now(), before);
}

struct InkCase {
    const char* name;
    // Declared in slot order, which is not the usual cyan, magenta, yellow, black. Initialisers in
    // the table below must follow it.
    uint8_t yellow, magenta, cyan, black;
    std::array<uint8_t, 3> rgb;
};

// Lets gtest print the case by name when it fails.
void PrintTo(const InkCase& c, std::ostream* out)
{
    *out << c.name;
}

class MergeInk : public testing::TestWithParam<InkCase> {};

// Slot 2 holds cyan and drives red, slot 1 holds magenta and drives green, and slot 0 holds yellow
// and drives blue; slot 3 darkens all three. Swapping slots 0 and 2 would exchange red and blue in
// the result.
TEST_P(MergeInk, ColourIsWhatInkAndBlackLeaveOfThePaper)
{
    const InkCase& c = GetParam();
    OwnedBitmap y, m, cy, k, merged;
    ASSERT_TRUE(fixture::makePlane(y, 1, 1, {c.yellow}));
    ASSERT_TRUE(fixture::makePlane(m, 1, 1, {c.magenta}));
    ASSERT_TRUE(fixture::makePlane(cy, 1, 1, {c.cyan}));
    ASSERT_TRUE(fixture::makePlane(k, 1, 1, {c.black}));
    BitmapHandle* slots[4] = {y.get(), m.get(), cy.get(), k.get()};
    ASSERT_EQ(imgMergePlanes(merged.get(), slots, FLT_BITMAP_SIZE_TAG, IMG_MERGE_CMYK_INK), FLT_SUCCESS);
    ASSERT_EQ(merged->bitsPerPixel, 24);
    EXPECT_EQ(fixture::pixelBytes(merged.bitmap), Bytes(c.rgb.begin(), c.rgb.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Colours, MergeInk,
    testing::Values(InkCase{"NoInk", 0, 0, 0, 0, {255, 255, 255}},
                    InkCase{"FullBlack", 0, 0, 0, 255, {0, 0, 0}},
                    InkCase{"Cyan", 0, 0, 255, 0, {0, 255, 255}},
                    InkCase{"Magenta", 0, 255, 0, 0, {255, 0, 255}},
                    InkCase{"Yellow", 255, 0, 0, 0, {255, 255, 0}},
                    InkCase{"RedIsMagentaAndYellow", 255, 255, 0, 0, {255, 0, 0}},
                    // (255 - 128)(255 - 128) / 255 = 63.25, 127 * 255 / 255 = 127
                    InkCase{"HalfCyanHalfBlack", 0, 0, 128, 128, {63, 127, 127}},
                    // 155 * 205 / 255 = 124.6, 255 * 205 / 255 = 205
                    InkCase{"RoundsToNearest", 0, 0, 100, 50, {125, 205, 205}},
                    InkCase{"AllInkIsBlack", 255, 255, 255, 0, {0, 0, 0}}),
    [](const testing::TestParamInfo<InkCase>& info) { return std::string(info.param.name); });

// The layer extractor inverts the file's CMYK planes (stored as 255 - ink)
// and puts channels 2, 1, 0, 3 into slots 0..3: the merged layer must have
// the colours the file describes.
TEST(ImgMergePlanes, CmykLayerPlanesComeOutWithTheFileColours)
{
    // Channel values as stored in a CMYK file (255 = no ink) for red, green,
    // blue, white and black pixels.
    const std::array<Bytes, 4> stored = {
        Bytes{255, 0, 0, 255, 255},  // cyan
        Bytes{0, 255, 0, 255, 255},  // magenta
        Bytes{0, 0, 255, 255, 255},  // yellow
        Bytes{255, 255, 255, 255, 0},  // black
    };
    const LiveCounts before = LiveCounts::now();
    {
        OwnedBitmap planes[4], merged;
        for (int c = 0; c < 4; ++c) {
            ASSERT_TRUE(fixture::makePlane(planes[c], 5, 1, stored[c]));
            // Inverting turns stored values into ink amounts. The first pixel is stored as 255, 0,
            // 0, 255, becomes ink 0, 255, 255, 0, and so merges to red (255, 0, 0).
            ASSERT_EQ(imgInvert(planes[c].get()), FLT_SUCCESS);
        }
        BitmapHandle* slots[4] = {planes[2].get(), planes[1].get(), planes[0].get(), planes[3].get()};
        ASSERT_EQ(imgMergePlanes(merged.get(), slots, FLT_BITMAP_SIZE_TAG, IMG_MERGE_CMYK_INK), FLT_SUCCESS);
        // Read in threes, this is red, green, blue, white and black, the order of the columns in
        // `stored`.
        EXPECT_EQ(fixture::pixelBytes(merged.bitmap),
                  (Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0}));
    }
    EXPECT_EQ(LiveCounts::now(), before);
}

// A CMYK layer and the merged image of the same file read the same: the ink
// merge gives what the colour library's CMYK converter gives for those inks.
TEST(ImgMergePlanes, InkMergeAgreesWithTheColourLibrary)
{
    // 1024 pixels, each with four independent ink values.
    const int32_t width = 64, height = 16;
    std::array<Bytes, 4> ink;  // cyan, magenta, yellow, black
    Bytes interleaved;
    // The fixed seed makes the inks, and so any mismatch, the same on every run.
    uint32_t state = 99;
    for (int32_t i = 0; i < width * height; ++i)
        for (int c = 0; c < 4; ++c) {
            state = state * 1103515245u + 12345u;
            ink[c].push_back(static_cast<uint8_t>(state >> 24));
            // The same byte goes into the separate plane and into the interleaved row, which keeps
            // cyan, magenta, yellow, black order for the converter.
            interleaved.push_back(ink[c].back());
        }
    OwnedBitmap planes[4], merged;
    for (int c = 0; c < 4; ++c)
        ASSERT_TRUE(fixture::makePlane(planes[c], width, height, ink[c]));
    // The planes are indexed in file order, but the merge wants yellow first, hence 2, 1, 0, 3.
    BitmapHandle* slots[4] = {planes[2].get(), planes[1].get(), planes[0].get(), planes[3].get()};
    ASSERT_EQ(imgMergePlanes(merged.get(), slots, FLT_BITMAP_SIZE_TAG, IMG_MERGE_CMYK_INK), FLT_SUCCESS);

    // The converter is refused unless the size, both kinds, the block and the bit depth agree, so
    // the record is filled in completely.
    ClrGeneralBlock general{50, {}};
    ClrCmykBlock cmyk{12, 250, 1};
    ClrParameters parameters{};
    parameters.size = 820;
    parameters.sourceKind = parameters.sourceKindAgain = CLR_KIND_CMYK;
    parameters.general = &general;
    parameters.cmyk = &cmyk;
    parameters.bitsPerSample = 8;
    ClrConverter* converter = nullptr;
    ASSERT_EQ(clrConverterCreate(&converter, CLR_SPACE_CMYK, CLR_SPACE_RGB, &parameters), FLT_SUCCESS);
    Bytes converted(static_cast<size_t>(width) * height * 3);
    // EXPECT is used so that a failure still reaches the `clrConverterFree` below; an ASSERT would
    // return and leak the converter.
    EXPECT_EQ(clrConvert(converter, interleaved.data(), converted.data(), width * height, 1, 0, 0), FLT_SUCCESS);
    clrConverterFree(converter);
    // The whole image was converted as one run of 1024 pixels. The two results can be compared
    // directly because `pixelBytes` drops any padding between rows.
    EXPECT_EQ(fixture::pixelBytes(merged.bitmap), converted);
}

TEST(ImgMergePlanes, ReplacesTheStorageTheDestinationHeld)
{
    const LiveCounts before = LiveCounts::now();
    {
        OwnedBitmap red, green, blue, merged;
        ASSERT_TRUE(fixture::makePlane(red, 2, 2, {1, 2, 3, 4}));
        ASSERT_TRUE(fixture::makePlane(green, 2, 2, {5, 6, 7, 8}));
        ASSERT_TRUE(fixture::makePlane(blue, 2, 2, {9, 10, 11, 12}));
        // The destination starts with another size and depth than the merge result, so its old
        // storage cannot simply be reused as it is.
        ASSERT_TRUE(fixture::makeBitmap(merged, 7, 5, 8));
        // This count includes the destination's old storage. An equal count after the merge means
        // that the old one was released when the new one was taken.
        const int32_t storagesWithDestination = krnLiveBitmapStorages();
        BitmapHandle* slots[3] = {red.get(), green.get(), blue.get()};
        ASSERT_EQ(imgMergePlanes(merged.get(), slots, FLT_BITMAP_SIZE_TAG, IMG_MERGE_RGB), FLT_SUCCESS);
        EXPECT_EQ(krnLiveBitmapStorages(), storagesWithDestination);
        EXPECT_EQ(merged->width, 2);
        EXPECT_EQ(merged->bitsPerPixel, 24);
        EXPECT_EQ(fixture::pixelBytes(merged.bitmap), (Bytes{1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12}));
    }
    EXPECT_EQ(LiveCounts::now(), before);
}

TEST(ImgMergePlanes, RefusesBadArgumentsAndLeavesTheDestinationAsItWas)
{
    // `a` to `d` are good planes; each of the others is wrong in a single respect, so that a case
    // has only one reason to be refused.
    OwnedBitmap a, b, c, d, narrow, shorter, wide, empty, destination;
    ASSERT_TRUE(fixture::makePlane(a, 2, 2, {}));
    ASSERT_TRUE(fixture::makePlane(b, 2, 2, {}));
    ASSERT_TRUE(fixture::makePlane(c, 2, 2, {}));
    ASSERT_TRUE(fixture::makePlane(d, 2, 2, {}));
    ASSERT_TRUE(fixture::makePlane(narrow, 1, 2, {}));
    ASSERT_TRUE(fixture::makePlane(shorter, 2, 1, {}));
    ASSERT_TRUE(fixture::makeBitmap(wide, 2, 2, 24));
    // Initialised but never allocated: the size and depth match the good planes, and only the
    // pixel storage is absent.
    ASSERT_EQ(krnBitmapInit(empty.get(), FLT_BITMAP_SIZE_TAG, 2, 2, 8), FLT_SUCCESS);
    // Nine bytes of 77 make any write to the destination visible.
    ASSERT_TRUE(fixture::makeBitmap(destination, 3, 3, 8, Bytes(9, 77)));

    struct Case {
        const char* what;
        std::vector<BitmapHandle*> slots;  // empty: a null slot array
        int32_t sizeTag;
        int32_t mode;
        bool nullDestination;
    };
    // CMYK ink mode needs all four slots, while RGB mode is given arrays of three. The case for
    // the unknown mode passes four good planes, so only the mode itself can cause the refusal.
    const std::vector<Case> cases = {
        {"null destination", {a.get(), b.get(), c.get()}, FLT_BITMAP_SIZE_TAG, IMG_MERGE_RGB, true},
        {"null slot array", {}, FLT_BITMAP_SIZE_TAG, IMG_MERGE_RGB, false},
        {"null slot", {a.get(), nullptr, c.get()}, FLT_BITMAP_SIZE_TAG, IMG_MERGE_RGB, false},
        {"black slot missing", {a.get(), b.get(), c.get(), nullptr}, FLT_BITMAP_SIZE_TAG, IMG_MERGE_CMYK_INK, false},
        {"narrower plane", {a.get(), narrow.get(), c.get()}, FLT_BITMAP_SIZE_TAG, IMG_MERGE_RGB, false},
        {"shorter plane", {a.get(), b.get(), c.get(), shorter.get()}, FLT_BITMAP_SIZE_TAG, IMG_MERGE_CMYK_INK, false},
        {"24-bit plane", {a.get(), wide.get(), c.get()}, FLT_BITMAP_SIZE_TAG, IMG_MERGE_RGB, false},
        {"plane without storage", {empty.get(), b.get(), c.get()}, FLT_BITMAP_SIZE_TAG, IMG_MERGE_RGB, false},
        {"size tag", {a.get(), b.get(), c.get()}, 163, IMG_MERGE_RGB, false},
        {"mode", {a.get(), b.get(), c.get(), d.get()}, FLT_BITMAP_SIZE_TAG, 2, false},
    };
    const Bytes destinationBytes = fixture::pixelBytes(destination.bitmap);
    const LiveCounts before = LiveCounts::now();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // An empty slot list is passed as a null array; `data()` of an empty vector need not be
        // null.
        EXPECT_LT(imgMergePlanes(k.nullDestination ? nullptr : destination.get(),
                                 k.slots.empty() ? nullptr : k.slots.data(), k.sizeTag, k.mode),
                  0);
        // Checked after each case, so the first one that disturbs the destination is named by the
        // trace.
        EXPECT_EQ(destination->bitsPerPixel, 8);
        EXPECT_EQ(fixture::pixelBytes(destination.bitmap), destinationBytes);
        EXPECT_EQ(LiveCounts::now(), before);
    }
}

TEST(ImgMergePlanes, AllocationFaultsLeaveNothingBehind)
{
    OwnedBitmap planes[4];
    for (OwnedBitmap& plane : planes)
        ASSERT_TRUE(fixture::makePlane(plane, 4, 3, Bytes(12, 90)));
    // Four slots are supplied for both modes; the other tests show that RGB needs only the first
    // three.
    BitmapHandle* slots[4] = {planes[0].get(), planes[1].get(), planes[2].get(), planes[3].get()};
    for (int32_t mode : {IMG_MERGE_RGB, IMG_MERGE_CMYK_INK}) {
        SCOPED_TRACE(mode);
        OwnedBitmap destination;
        ASSERT_TRUE(fixture::makeBitmap(destination, 1, 1, 8, {33}));
        // The snapshots are declared outside because the first callback fills them and the second
        // compares against them.
        int32_t bitsBefore = 0;
        Bytes bytesBefore;
        LiveCounts before;
        int64_t runs = 0;
        fixture::sweepFaults(
            KRN_FAULT_ALLOC,
            [&] {
                // Taken again before each run, since a merge that succeeds replaces the
                // destination and makes older snapshots useless.
                bitsBefore = destination->bitsPerPixel;
                bytesBefore = fixture::pixelBytes(destination.bitmap);
                before = LiveCounts::now();
                return imgMergePlanes(destination.get(), slots, FLT_BITMAP_SIZE_TAG, mode);
            },
            [&](auto result, int64_t n) {
                ++runs;
                // A fault must be reported as out of memory, and the destination must keep its old
                // depth, pixels and storage. The merge therefore cannot give up the old storage
                // before the new one is ready.
                EXPECT_EQ(result, FLT_ERR_NO_MEMORY) << "fault at allocation " << n;
                EXPECT_EQ(destination->bitsPerPixel, bitsBefore);
                EXPECT_EQ(fixture::pixelBytes(destination.bitmap), bytesBefore);
                EXPECT_EQ(LiveCounts::now(), before);
            });
        // Without at least one faulted run the checks above would never have been made.
        EXPECT_GE(runs, 1);
    }
}

// ---------------------------------------------------------------------------
// Split
// ---------------------------------------------------------------------------

TEST(ImgSplitPlanes, GivesGrayPlanesInTheOrderBlueGreenRed)
{
    const LiveCounts before = LiveCounts::now();
    {
        OwnedBitmap source;
        ASSERT_TRUE(fixture::makeBitmap(source, 2, 2, 24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
        // Set to 6, unlike the 1 that a merged bitmap gets, so the check below shows that the
        // planes take the source's orientation.
        source->orientation = 6;
        // The split fills an array of plain handles, which nothing frees automatically; each plane
        // is released by hand in the loop below.
        BitmapHandle planes[3]{};
        ASSERT_EQ(imgSplitPlanes(source.get(), planes, FLT_BITMAP_SIZE_TAG, 0), FLT_SUCCESS);
        // Plane 0 takes the third byte of each pixel, plane 1 the second and plane 2 the first: 3,
        // 6, 9, 12 is blue.
        const std::array<Bytes, 3> expected = {Bytes{3, 6, 9, 12}, Bytes{2, 5, 8, 11}, Bytes{1, 4, 7, 10}};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(planes[i].bitsPerPixel, 8);
            EXPECT_EQ(planes[i].width, 2);
            EXPECT_EQ(planes[i].height, 2);
            EXPECT_EQ(planes[i].orientation, 6);
            // An 8-bit plane needs a palette to be shown as gray, so each one must come with all
            // 256 entries.
            EXPECT_EQ(planes[i].paletteColours, 256);
            EXPECT_EQ(krnBitmapIsGray(&planes[i]), 1);
            EXPECT_EQ(fixture::pixelBytes(planes[i]), expected[i]);
            krnBitmapFree(&planes[i]);
        }
    }
    EXPECT_EQ(LiveCounts::now(), before);
}

// The layer writer splits into slots 1..3 and exchanges slots 1 and 3, so its
// channels carry red, green and blue; merging them again gives the bitmap.
TEST(ImgSplitPlanes, WriterOrderMergesBackToTheSameBitmap)
{
    const Bytes pixels = {200, 10, 30, 0, 255, 128, 17, 34, 51, 99, 98, 97, 1, 2, 3, 250, 251, 252};
    OwnedBitmap source, merged;
    ASSERT_TRUE(fixture::makeBitmap(source, 3, 2, 24, pixels));
    // Slot 0 is never handed to the split and stays zero-initialised.
    BitmapHandle slots[4]{};
    ASSERT_EQ(imgSplitPlanes(source.get(), &slots[1], FLT_BITMAP_SIZE_TAG, 0), FLT_SUCCESS);
    // The split leaves blue, green, red in slots 1 to 3, and the swap makes that red, green, blue.
    // Whole handles are exchanged, so each storage still belongs to exactly one slot.
    std::swap(slots[1], slots[3]);
    BitmapHandle* rgb[3] = {&slots[1], &slots[2], &slots[3]};
    ASSERT_EQ(imgMergePlanes(merged.get(), rgb, FLT_BITMAP_SIZE_TAG, IMG_MERGE_RGB), FLT_SUCCESS);
    EXPECT_EQ(fixture::pixelBytes(merged.bitmap), pixels);
    // Includes the unused slot 0, so `krnBitmapFree` is also given a handle that never had
    // storage.
    for (BitmapHandle& plane : slots)
        krnBitmapFree(&plane);
}

struct SplitCase {
    const char* name;
    int32_t bitsPerPixel;
    Bytes pixels;  // one row of two pixels
    // In the order the split returns them, not in the order of the pixel bytes.
    std::array<Bytes, 3> planes;  // blue, green, red
};

void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.name;
}

class SplitDepths : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitDepths, TakesTheColoursOfEveryDepth)
{
    const SplitCase& c = GetParam();
    OwnedBitmap source;
    ASSERT_TRUE(fixture::makeBitmap(source, 2, 1, c.bitsPerPixel, c.pixels));
    // Only depths up to 8 bits look their colours up in a palette. An entry is stored as blue,
    // green, red and a fourth byte, so 30, 20, 10, 0 stands for red 10, green 20, blue 30.
    if (c.bitsPerPixel <= 8) {
        // A colour palette: entry 0 is (red 10, green 20, blue 30), entry 1 (40, 50, 60).
        const uint8_t entries[8] = {30, 20, 10, 0, 60, 50, 40, 0};
        ASSERT_EQ(krnBitmapSetPalette(source.get(), entries, 2), FLT_SUCCESS);
    }
    BitmapHandle planes[3]{};
    ASSERT_EQ(imgSplitPlanes(source.get(), planes, FLT_BITMAP_SIZE_TAG, 0), FLT_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fixture::pixelBytes(planes[i]), c.planes[i]) << "plane " << i;
        krnBitmapFree(&planes[i]);
    }
}

// 16-bit samples are read high byte first and divided by 257: 0x1234 is 4660, or 18.1, giving
// 0x12, and 0x0080 is 128, or 0.498, giving 0. In the 1-bit case the highest bit is the leftmost
// pixel, so 0x40 selects entry 0 and then entry 1.
INSTANTIATE_TEST_SUITE_P(
    Depths, SplitDepths,
    testing::Values(
        SplitCase{"Rgba32IgnoresAlpha", 32, {1, 2, 3, 4, 5, 6, 7, 8}, {Bytes{3, 7}, Bytes{2, 6}, Bytes{1, 5}}},
        SplitCase{"Rgb48TakesNearest8Bit",
                  48,
                  {0x12, 0x34, 0xFF, 0xFF, 0x00, 0x80, 0x80, 0x7F, 0x01, 0x01, 0x00, 0x00},
                  {Bytes{0, 0}, Bytes{255, 1}, Bytes{0x12, 0x80}}},
        SplitCase{"Gray16", 16, {0x80, 0x80, 0xFF, 0xFF}, {Bytes{128, 255}, Bytes{128, 255}, Bytes{128, 255}}},
        SplitCase{"Palette8", 8, {1, 0}, {Bytes{60, 30}, Bytes{50, 20}, Bytes{40, 10}}},
        SplitCase{"Palette1", 1, {0x40}, {Bytes{30, 60}, Bytes{20, 50}, Bytes{10, 40}}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(ImgSplitPlanes, ReplacesWhatThePlanesHeld)
{
    const LiveCounts before = LiveCounts::now();
    {
        OwnedBitmap source;
        ASSERT_TRUE(fixture::makeBitmap(source, 2, 1, 24, {1, 2, 3, 4, 5, 6}));
        BitmapHandle planes[3]{};
        // Each plane gets storage of its own in a size that does not fit the source, which the
        // split has to release.
        for (BitmapHandle& plane : planes) {
            ASSERT_EQ(krnBitmapInit(&plane, FLT_BITMAP_SIZE_TAG, 9, 9, 8), FLT_SUCCESS);
            ASSERT_EQ(krnBitmapAllocate(&plane, 1), FLT_SUCCESS);
        }
        const int32_t storages = krnLiveBitmapStorages();
        EXPECT_EQ(imgSplitPlanes(source.get(), planes, FLT_BITMAP_SIZE_TAG, 0), FLT_SUCCESS);
        // Three old storages are gone and three new ones exist, so the number is unchanged; a leak
        // would raise it.
        EXPECT_EQ(krnLiveBitmapStorages(), storages);
        // Plane 2 is red, the first byte of each of the two pixels.
        EXPECT_EQ(fixture::pixelBytes(planes[2]), (Bytes{1, 4}));
        for (BitmapHandle& plane : planes)
            krnBitmapFree(&plane);
    }
    EXPECT_EQ(LiveCounts::now(), before);
}

TEST(ImgSplitPlanes, RefusesBadArguments)
{
    OwnedBitmap source, empty;
    ASSERT_TRUE(fixture::makeBitmap(source, 2, 2, 24));
    // Has a valid size and depth but no pixels, so the refusal can only come from the absent
    // storage.
    ASSERT_EQ(krnBitmapInit(empty.get(), FLT_BITMAP_SIZE_TAG, 2, 2, 24), FLT_SUCCESS);
    BitmapHandle planes[3]{};
    const LiveCounts before = LiveCounts::now();
    EXPECT_LT(imgSplitPlanes(nullptr, planes, FLT_BITMAP_SIZE_TAG, 0), 0);
    EXPECT_LT(imgSplitPlanes(source.get(), nullptr, FLT_BITMAP_SIZE_TAG, 0), 0);
    EXPECT_LT(imgSplitPlanes(source.get(), planes, 163, 0), 0);
    // The last argument is 0 in every accepted call of these tests; 1 is refused.
    EXPECT_LT(imgSplitPlanes(source.get(), planes, FLT_BITMAP_SIZE_TAG, 1), 0);
    EXPECT_LT(imgSplitPlanes(empty.get(), planes, FLT_BITMAP_SIZE_TAG, 0), 0);
    EXPECT_EQ(LiveCounts::now(), before);
    // The handles started out zeroed, and a refused call must not leave a pixel pointer in them
    // that the caller would have to free.
    for (const BitmapHandle& plane : planes)
        EXPECT_EQ(plane.pixels, nullptr);
}

TEST(ImgSplitPlanes, AllocationFaultsLeaveNothingBehind)
{
    // Covers a depth whose bytes are copied as they are and one whose samples must be reduced to 8
    // bits.
    for (int32_t bitsPerPixel : {24, 48}) {
        SCOPED_TRACE(bitsPerPixel);
        OwnedBitmap source;
        ASSERT_TRUE(fixture::makeBitmap(source, 3, 2, bitsPerPixel));
        const LiveCounts before = LiveCounts::now();
        BitmapHandle planes[3]{};
        int64_t runs = 0;
        fixture::sweepFaults(
            KRN_FAULT_ALLOC,
            [&] {
                const int32_t result = imgSplitPlanes(source.get(), planes, FLT_BITMAP_SIZE_TAG, 0);
                // Freed inside the run, so the counts return to `before` after a success as well
                // as after a fault, and the next run starts without old planes.
                for (BitmapHandle& plane : planes)
                    krnBitmapFree(&plane);
                return result;
            },
            [&](auto result, int64_t n) {
                ++runs;
                // The fault may strike after some planes were already made; the result must still
                // be the out-of-memory error.
                EXPECT_EQ(result, FLT_ERR_NO_MEMORY) << "fault at allocation " << n;
                EXPECT_EQ(LiveCounts::now(), before);
            });
        // Each of the three planes needs storage of its own, so at least three different
        // allocations must have been made to fail.
        EXPECT_GE(runs, 3);
    }
}

// ---------------------------------------------------------------------------
// Invert
// ---------------------------------------------------------------------------

struct InvertCase {
    const char* name;
    int32_t width;
    int32_t bitsPerPixel;
    // Given without padding; the test checks the padding bytes separately.
    Bytes before;  // one row, pixel bytes only
    Bytes after;
};

void PrintTo(const InvertCase& c, std::ostream* out)
{
    *out << c.name;
}

class Invert : public testing::TestWithParam<InvertCase> {};

// Inverts a single row in place and compares the pixel bytes, then reads the raw row to see what
// happened beyond them.
TEST_P(Invert, ComplementsEverySample)
{
    const InvertCase& c = GetParam();
    OwnedBitmap bitmap;
    ASSERT_TRUE(fixture::makeBitmap(bitmap, c.width, 1, c.bitsPerPixel, c.before));
    ASSERT_EQ(imgInvert(bitmap.get()), FLT_SUCCESS);
    EXPECT_EQ(fixture::pixelBytes(bitmap.bitmap), c.after);
    // The row's padding stays zero.
    const uint8_t* row = krnBitmapRow(bitmap.get(), 0);
    // Starts at the first byte after the pixels and runs to the full row length. Unused bits
    // inside the last pixel byte are covered by `after` instead.
    for (int32_t i = static_cast<int32_t>(c.after.size()); i < bitmap->bytesPerLine; ++i)
        EXPECT_EQ(row[i], 0) << "padding byte " << i;
}

// For Bits1, 0xA0 holds the pixels 1, 0, 1 and becomes 0, 1, 0, or 0x40, with the low five bits
// still zero. For Nibbles4 the pixels 1, F, 3 become E, 0, C, and the unused last nibble stays 0.
// A plain complement of whole bytes would fail both cases.
INSTANTIATE_TEST_SUITE_P(
    Depths, Invert,
    testing::Values(InvertCase{"Gray8", 3, 8, {0, 128, 255}, {255, 127, 0}},
                    // 1 bit, 3 pixels: the five bits after them are padding.
                    InvertCase{"Bits1", 3, 1, {0xA0}, {0x40}},
                    InvertCase{"Nibbles4", 3, 4, {0x1F, 0x30}, {0xE0, 0xC0}},
                    InvertCase{"Gray16", 2, 16, {0x00, 0x01, 0xFF, 0x00}, {0xFF, 0xFE, 0x00, 0xFF}},
                    InvertCase{"Rgb24", 1, 24, {0, 100, 255}, {255, 155, 0}},
                    InvertCase{"Rgba32KeepsAlpha", 1, 32, {0, 100, 255, 77}, {255, 155, 0, 77}},
                    InvertCase{"Rgb48", 1, 48, {0, 1, 2, 3, 4, 5}, {255, 254, 253, 252, 251, 250}}),
    [](const testing::TestParamInfo<InvertCase>& info) { return std::string(info.param.name); });

TEST(ImgInvert, TwiceGivesTheSamplesBack)
{
    // An odd width of 7 with several rows makes the inversion step from row to row correctly and
    // not treat the storage as one run.
    Bytes samples(7 * 5);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint8_t>(i * 37);
    OwnedBitmap plane;
    ASSERT_TRUE(fixture::makePlane(plane, 7, 5, samples));
    ASSERT_EQ(imgInvert(plane.get()), FLT_SUCCESS);
    // 255 - (255 - v) is v again, so a second call must restore each sample without any loss.
    ASSERT_EQ(imgInvert(plane.get()), FLT_SUCCESS);
    EXPECT_EQ(fixture::pixelBytes(plane.bitmap), samples);
}

TEST(ImgInvert, RefusesABitmapWithoutStorage)
{
    OwnedBitmap empty;
    // Initialising sets the size and depth only, so there is no storage to invert and the call
    // must fail instead of reading through a null pointer.
    ASSERT_EQ(krnBitmapInit(empty.get(), FLT_BITMAP_SIZE_TAG, 2, 2, 8), FLT_SUCCESS);
    EXPECT_LT(imgInvert(nullptr), 0);
    EXPECT_LT(imgInvert(empty.get()), 0);
}

}  // namespace
