// The merged-image decoder on files built in the test: placement of every
// channel into the delivered row, raw and packed data, 16-bit samples, CMYK
// and Lab conversion, row delivery, the targets it accepts and refuses, sizes
// that do not fit, short reads and kernel faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "filter/load/composite.h"
#include "filter/load/load_driver.h"
#include "psd/colour_converter.h"
#include "tests/support/composite_decode.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"

namespace {

using fixture::Bytes;
using fixture::DecodedRows;
using fixture::DecodeOptions;
using fixture::LiveCounts;
using fixture::Psd;

// Decodes the built file and checks that the decode leaves nothing live.
DecodedRows decode(const Bytes& bytes, const DecodeOptions& options)
{
    // The file object stays in scope until the rows are returned, so the path is valid for the
    // whole decode.
    fixture::TempFile file(bytes);
    // Counted once the temporary file exists, so the comparison after the decode covers only what
    // the decode itself acquired and released.
    const LiveCounts before = LiveCounts::now();
    DecodedRows rows = fixture::decodeComposite(file.path(), options);
    // These are EXPECT checks because a fatal ASSERT needs a function returning void, and this one
    // has to hand back the rows. A leak therefore marks the test as failed while the caller's own
    // checks still run.
    EXPECT_EQ(LiveCounts::now(), before);
    EXPECT_TRUE(rows.argumentsPassedThrough);
    return rows;
}

DecodedRows decode(const Psd& psd, int32_t bitsPerPixel)
{
    // Only the depth is set. With width and height left unset, the target takes the file's own
    // size, so every row of the file is delivered.
    DecodeOptions options;
    options.bitsPerPixel = bitsPerPixel;
    return decode(psd.build(), options);
}

// Samples with runs and literals, different for every channel.
Bytes patternPlane(size_t bytes, uint32_t seed)
{
    // The content depends only on the length and the seed, so a test can build the same plane
    // again and compute the expected rows from it.
    Bytes plane(bytes);
    // The unsigned arithmetic wraps modulo 2^32 by definition, which keeps the sequence the same
    // on every platform.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        // Each group of seven bytes holds three equal ones and then four generated ones, so a
        // packed row needs both repeat and literal packets. The repeated value is the low byte of
        // seed * 37: 37 for seed 1, 74 for seed 2, 79 for seed 99.
        if (i % 7 < 3) {
            plane[i] = static_cast<uint8_t>(seed * 37);  // short runs
        } else {
            state = state * 1103515245u + 12345u;
            // Bits 16 to 23 are taken because the lowest bits of a generator modulo 2^32 repeat
            // after very few steps.
            plane[i] = static_cast<uint8_t>(state >> 16);
        }
    }
    return plane;
}

Psd withPatternPlanes(Psd psd)
{
    // Call this after mode, channels, size and depth are set, since the plane sizes are derived
    // from them. A channel added afterwards gets no plane, which FourthChannelIsNeverReadFor24Bits
    // uses on purpose.
    psd.planes.clear();
    // Channel c uses seed c + 1, so no two channels are filled from the same seed and a swapped
    // channel shows up in the rows.
    for (int c = 0; c < psd.channels; ++c)
        psd.planes.push_back(patternPlane(psd.planeRowBytes() * psd.height, static_cast<uint32_t>(c + 1)));
    return psd;
}

Psd packed(Psd psd)
{
    // The argument is a copy, so the caller can still decode the raw original. The planes stay
    // unpacked here; build() does the packing, and expectedRows gives the same answer for both
    // forms.
    psd.compression = 1;
    return psd;
}

// The rows a target of `bitsPerPixel` must get from a file of a mode
// that is not converted: its first channels interleaved, samples as stored.
std::vector<Bytes> expectedRows(const Psd& psd, int32_t bitsPerPixel)
{
    // The bitmap header is set up only to learn the length of a target row, so the expected rows
    // follow the kernel's own padding rule. Three 24-bit pixels take 9 bytes and give a row of 12.
    BitmapHandle shape{};
    krnBitmapInit(&shape, FLT_BITMAP_SIZE_TAG, static_cast<int32_t>(psd.width), 1, bitsPerPixel);
    const size_t rowBytes = psd.planeRowBytes();
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < psd.height; ++y) {
        // The row starts as zeros, so comparing whole rows also demands that the decoder leave the
        // padding bytes zero.
        Bytes row(static_cast<size_t>(shape.bytesPerLine), 0);
        // One-bit samples are already packed eight to a byte, so the stored row is copied as it
        // is: 21 pixels are 3 bytes in a row of 4.
        if (psd.depth == 1) {
            std::copy_n(psd.planes[0].begin() + static_cast<long>(y * rowBytes), rowBytes, row.begin());
        } else {
            const size_t sampleBytes = psd.depth / 8;
            const size_t pixelBytes = static_cast<size_t>(bitsPerPixel) / 8;
            // The target's depth decides how many channels are expected, not the file: 24 bits of
            // 8-bit samples give 3 even when the file has 4 or 5. In a 48-bit row, the first byte
            // of pixel 1, channel 2 lands at 1 * 6 + 2 * 2 = 10.
            const size_t channels = pixelBytes / sampleBytes;
            for (size_t c = 0; c < channels; ++c)
                for (uint32_t x = 0; x < psd.width; ++x)
                    for (size_t b = 0; b < sampleBytes; ++b)
                        row[x * pixelBytes + c * sampleBytes + b] =
                            psd.planes[c][y * rowBytes + x * sampleBytes + b];
        }
        rows.push_back(row);
    }
    return rows;
}

// ---------------------------------------------------------------------------
// Placement, raw and packed

struct PlacementCase {
    // Used for SCOPED_TRACE, so that a failure inside the loop names its case.
    const char* name;
    Psd psd;
    int32_t bitsPerPixel;
};

// Shared by the tests of the decoder and of fltLoad. Add only modes that are delivered without
// conversion, because expectedRows knows nothing of CMYK, Lab or float samples.
std::vector<PlacementCase> placementCases()
{
    auto mode = [](uint16_t m, int16_t channels, uint32_t w, uint32_t h, uint16_t depth) {
        Psd psd = withPatternPlanes(Psd::withMode(m, channels, w, h, depth));
        // Indexed files carry 3 x 256 palette bytes. The rows must still be the stored indexes, as
        // expectedRows never looks at this data.
        if (m == 2)
            psd.colourModeData = patternPlane(768, 99);  // the palette
        return psd;
    };
    // Apart from the two 32-bit targets, the widths leave padding at the end of the row: 21
    // one-bit pixels fill 3 bytes of 4, and 11 RGB pixels fill 33 of 36. Extra channels, such as
    // alpha into 8 or 24 bits, must be passed over.
    return {
        {"bitmap 1-bit into 1", mode(0, 1, 21, 5, 1), 1},
        {"gray 8 into 8", mode(1, 1, 7, 4, 8), 8},
        {"gray and alpha 8 into 8", mode(1, 2, 7, 4, 8), 8},
        {"duotone 8 into 8", mode(8, 1, 5, 3, 8), 8},
        {"indexed 8 into 8", mode(2, 1, 9, 3, 8), 8},
        {"gray 16 into 16", mode(1, 1, 7, 4, 16), 16},
        {"gray and alpha 16 into 16", mode(1, 2, 7, 4, 16), 16},
        {"RGB 8 into 24", mode(3, 3, 11, 4, 8), 24},
        {"RGBA 8 into 24", mode(3, 4, 11, 4, 8), 24},
        {"RGBA 8 into 32", mode(3, 4, 11, 4, 8), 32},
        {"RGB with 5 channels into 32", mode(3, 5, 6, 3, 8), 32},
        {"RGB 16 into 48", mode(3, 3, 5, 4, 16), 48},
        {"RGBA 16 into 48", mode(3, 4, 5, 4, 16), 48},
    };
}

TEST(CompositePlacement, RawAndPackedDeliverTheStoredSamplesAtEveryAcceptedDepth)
{
    for (const PlacementCase& c : placementCases()) {
        SCOPED_TRACE(c.name);
        const DecodedRows raw = decode(c.psd, c.bitsPerPixel);
        const DecodedRows rle = decode(packed(c.psd), c.bitsPerPixel);
        ASSERT_EQ(raw.result, FLT_SUCCESS);
        ASSERT_EQ(rle.result, FLT_SUCCESS);
        // Raw rows are checked against rows computed without the decoder, and the packed rows then
        // against the raw ones. An error common to both forms is caught by the first comparison.
        EXPECT_EQ(raw.rows, expectedRows(c.psd, c.bitsPerPixel));
        EXPECT_EQ(rle.rows, raw.rows);
    }
}

TEST(CompositePlacement, RgbWithFourChannelsInto24And32)
{
    // In these samples the tens digit tells the channel and the units digit the position: 23 is
    // the fourth sample of the second channel, so it belongs to the first pixel of row 1.
    Psd psd = Psd::rgb(3, 2);
    psd.channels = 4;
    psd.planes = {{10, 11, 12, 13, 14, 15}, {20, 21, 22, 23, 24, 25}, {30, 31, 32, 33, 34, 35},
                  {40, 41, 42, 43, 44, 45}};
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        psd.compression = compression;
        // A 24-bit row holds 9 sample bytes and 3 of padding. The 32-bit rows below fill their 12
        // bytes exactly and need none.
        const DecodedRows rgb = decode(psd, 24);
        ASSERT_EQ(rgb.result, FLT_SUCCESS);
        ASSERT_EQ(rgb.rows.size(), 2u);
        EXPECT_EQ(rgb.rows[0], (Bytes{10, 20, 30, 11, 21, 31, 12, 22, 32, 0, 0, 0}));
        EXPECT_EQ(rgb.rows[1], (Bytes{13, 23, 33, 14, 24, 34, 15, 25, 35, 0, 0, 0}));
        const DecodedRows rgba = decode(psd, 32);
        ASSERT_EQ(rgba.result, FLT_SUCCESS);
        EXPECT_EQ(rgba.rows[0], (Bytes{10, 20, 30, 40, 11, 21, 31, 41, 12, 22, 32, 42}));
        EXPECT_EQ(rgba.rows[1], (Bytes{13, 23, 33, 43, 14, 24, 34, 44, 15, 25, 35, 45}));
    }
}

TEST(CompositePlacement, FourthChannelIsNeverReadFor24Bits)
{
    // The fourth channel's rows are missing from the file: a 24-bit target
    // does not notice, a 32-bit one reads short.
    Psd psd = withPatternPlanes(Psd::rgb(4, 3));
    // Raised after the planes were made: the header says four channels while only three planes
    // exist. expectedRows(psd, 24) stays valid because it touches just the first three.
    psd.channels = 4;
    Bytes raw;
    for (const Bytes& plane : psd.planes)
        raw.insert(raw.end(), plane.begin(), plane.end());
    Psd cut = psd;
    // rawImageData replaces what follows the compression word. Here it is 3 planes of 12 bytes, so
    // the fourth channel would begin at byte 36, exactly where the file ends.
    cut.rawImageData = raw;
    // Brings the number of planes up to the channel count. Its bytes do not reach the file, which
    // takes its image data from rawImageData.
    cut.planes.push_back(Bytes(12, 99));
    DecodeOptions options;
    options.bitsPerPixel = 24;
    const DecodedRows rgb = decode(cut.build(), options);
    ASSERT_EQ(rgb.result, FLT_SUCCESS);
    EXPECT_EQ(rgb.rows, expectedRows(psd, 24));
    options.bitsPerPixel = 32;
    EXPECT_EQ(decode(cut.build(), options).result, FLT_ERR_READ);

    // Packed: four byte-count tables, packed rows of three channels only.
    fixture::ByteWriter image;
    Bytes data;
    // All byte counts come before any packed row, so the fourth channel's counts must be present
    // for the first channel's data to be found: 4 channels x 3 rows x 2 bytes is a table of 24
    // bytes.
    for (int c = 0; c < 4; ++c) {
        fixture::PackedRows rows = fixture::packRows(c < 3 ? psd.planes[c] : Bytes(12, 7), 4, 3);
        image.bytes(rows.counts);
        if (c < 3)
            data.insert(data.end(), rows.data.begin(), rows.data.end());
    }
    image.bytes(data);
    Psd packedCut = packed(psd);
    packedCut.rawImageData = image.data;
    options.bitsPerPixel = 24;
    const DecodedRows rle = decode(packedCut.build(), options);
    ASSERT_EQ(rle.result, FLT_SUCCESS);
    EXPECT_EQ(rle.rows, expectedRows(psd, 24));
}

TEST(CompositePacked, FiveChannelTableWithFourDecodedFindsEveryChannelAfterAllTables)
{
    // The table holds 5 x 2 rows x 2 bytes = 20 bytes. Skipping only the four decoded channels' 16
    // bytes would start the packed data 4 bytes early, in the fifth channel's counts.
    Psd psd = Psd::rgb(2, 2);
    psd.channels = 5;  // clamped to 4
    psd.compression = 1;
    // The fifth plane has values of 200 and up, which none of the others use, so a row that picked
    // it up would be recognised at once.
    psd.planes = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {200, 201, 202, 203}};
    const DecodedRows rows = decode(psd, 32);
    ASSERT_EQ(rows.result, FLT_SUCCESS);
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0], (Bytes{1, 5, 9, 13, 2, 6, 10, 14}));
    EXPECT_EQ(rows.rows[1], (Bytes{3, 7, 11, 15, 4, 8, 12, 16}));
}

TEST(CompositePlacement, SixteenBitRgbInto48HighByteFirstFourthChannelPassedOver)
{
    Psd psd = Psd::rgb(2, 1, 16);
    psd.channels = 4;
    // The 0xEE bytes of the fourth channel occur nowhere else, so any of them in the delivered row
    // would mean that it was not passed over. Sample 0x1234 must come out as 0x12, 0x34, in the
    // file's own byte order.
    psd.planes = {{0x12, 0x34, 0xAB, 0xCD}, {0x01, 0x02, 0x03, 0x04}, {0xF0, 0x0F, 0x55, 0xAA},
                  {0xEE, 0xEE, 0xEE, 0xEE}};
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        psd.compression = compression;
        const DecodedRows rows = decode(psd, 48);
        ASSERT_EQ(rows.result, FLT_SUCCESS);
        ASSERT_EQ(rows.rows.size(), 1u);
        EXPECT_EQ(rows.rows[0], (Bytes{0x12, 0x34, 0x01, 0x02, 0xF0, 0x0F, 0xAB, 0xCD, 0x03, 0x04, 0x55, 0xAA}));
    }
}

TEST(CompositePlacement, PackedAndRawSixteenBitGrayGiveIdenticalRows)
{
    Psd psd = Psd::gray(3, 2, 16);
    // PackBits works on bytes, not on samples: row 1 repeats one sample three times, yet no two
    // neighbouring bytes are equal. Each row is 6 bytes, delivered in a row of 8.
    psd.planes = {{0x00, 0x01, 0x80, 0x00, 0xFF, 0xFE, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34}};
    const DecodedRows raw = decode(psd, 16);
    const DecodedRows rle = decode(packed(psd), 16);
    ASSERT_EQ(raw.result, FLT_SUCCESS);
    ASSERT_EQ(rle.result, FLT_SUCCESS);
    EXPECT_EQ(raw.rows[0], (Bytes{0x00, 0x01, 0x80, 0x00, 0xFF, 0xFE, 0, 0}));
    EXPECT_EQ(raw.rows[1], (Bytes{0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0, 0}));
    EXPECT_EQ(rle.rows, raw.rows);
}

TEST(CompositePacked, ThreePixelWideOneBitImage)
{
    // L = 1, so the packed rows (a literal header and one byte, or a repeat
    // of one) take the whole 2-byte packed-row limit.
    Psd psd = Psd::bitmap(3, 3);
    psd.compression = 1;
    // The three pixels sit in the top bits: 0xA0 is 101, 0x40 is 010 and 0xE0 is 111. The five
    // bits below them are unused and zero here.
    psd.planes = {{0xA0, 0x40, 0xE0}};
    const Bytes built = psd.build();
    // imageData is the offset of the 2-byte compression word, so the byte-count table begins 2
    // bytes later. The other tests that look into built files count the same way.
    const size_t table = psd.offsets().imageData + 2;
    EXPECT_EQ(Bytes(built.begin() + static_cast<long>(table), built.begin() + static_cast<long>(table) + 6),
              (Bytes{0, 2, 0, 2, 0, 2}));
    DecodeOptions options;
    options.bitsPerPixel = 1;
    const DecodedRows rows = decode(built, options);
    ASSERT_EQ(rows.result, FLT_SUCCESS);
    EXPECT_EQ(rows.rows, (std::vector<Bytes>{{0xA0, 0, 0, 0}, {0x40, 0, 0, 0}, {0xE0, 0, 0, 0}}));
}

TEST(CompositePacked, ByteCountsAboveHalfASixteenBitRangeAreUnsigned)
{
    // Rows of 34,000 noisy bytes pack to more than 32,767 bytes: the sums
    // that locate the next channel's rows take the counts as unsigned.
    Psd psd = Psd::rgb(17000, 1, 16);
    psd.planes.clear();
    for (int c = 0; c < 3; ++c) {
        Bytes plane(34000);
        uint32_t state = 77u + static_cast<uint32_t>(c);
        for (uint8_t& b : plane) {
            // Noise offers PackBits next to nothing to shorten. As literals of at most 128 bytes,
            // a row of 34,000 bytes needs about 266 header bytes on top.
            state = state * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(state >> 24);
        }
        psd.planes.push_back(plane);
    }
    const Psd rlePsd = packed(psd);
    const Bytes built = rlePsd.build();
    const size_t table = rlePsd.offsets().imageData + 2;
    // Makes sure the file really contains the case: with a smaller count the comparison below
    // would pass without testing anything. A count of 34,266 taken as signed 16-bit would be
    // -31,270 and move the next channel's start backwards.
    ASSERT_GE((built[table] << 8) | built[table + 1], 32768);
    const DecodedRows raw = decode(psd, 48);
    DecodeOptions options;
    options.bitsPerPixel = 48;
    const DecodedRows rle = decode(built, options);
    ASSERT_EQ(raw.result, FLT_SUCCESS);
    ASSERT_EQ(rle.result, FLT_SUCCESS);
    EXPECT_EQ(raw.rows, expectedRows(psd, 48));
    EXPECT_EQ(rle.rows, raw.rows);
}

// Words 2 and 3 are ZIP; a word the format does not define is read as
// PackBits, as every non-zero word was before ZIP was read.
TEST(CompositePacked, UnknownCompressionWordsArePackBits)
{
    Psd psd = withPatternPlanes(Psd::rgb(5, 3));
    const DecodedRows raw = decode(psd, 24);
    // 4 is the first word after the defined ones. 0x0102 has the low byte of ZIP, so it shows that
    // both bytes of the word are looked at.
    for (uint16_t word : {4, 0x0102, 0xFFFF}) {
        SCOPED_TRACE(word);
        Psd other = packed(psd);
        Bytes built = other.build();
        // The file is built as proper PackBits first and only its compression word is changed,
        // high byte first. Everything after the word stays valid packed data.
        built[other.offsets().imageData] = static_cast<uint8_t>(word >> 8);
        built[other.offsets().imageData + 1] = static_cast<uint8_t>(word);
        DecodeOptions options;
        options.bitsPerPixel = 24;
        const DecodedRows rle = decode(built, options);
        ASSERT_EQ(rle.result, FLT_SUCCESS);
        EXPECT_EQ(rle.rows, raw.rows);
    }
}

// ---------------------------------------------------------------------------
// Row delivery

TEST(CompositeDelivery, RowFlagsMarkTheFirstAndLastRow)
{
    // Every row carries 3, the first adds 4 and the last adds 8. A single row is both first and
    // last, so it gets 3 + 4 + 8 = 15.
    EXPECT_EQ(decode(Psd::gray(2, 1).flatPlanes(5), 8).flags, (std::vector<int32_t>{15}));
    const DecodedRows three = decode(Psd::gray(2, 3).flatPlanes(5), 8);
    EXPECT_EQ(three.flags, (std::vector<int32_t>{7, 3, 11}));
    EXPECT_EQ(three.rowNumbers, (std::vector<int32_t>{0, 1, 2}));
}

TEST(CompositeDelivery, CallbackResultOtherThanOneEndsTheDecode)
{
    for (uint16_t compression : {0, 1}) {
        Psd psd = withPatternPlanes(Psd::rgb(4, 6));
        psd.compression = compression;
        DecodeOptions options;
        options.bitsPerPixel = 24;
        // The row whose callback returns 0 has already been handed over, so rows 0 to 3 are
        // recorded and the count is 4. The callback's value becomes the decode's result, whether
        // it is 0 or a negative number.
        options.answer = [](int32_t row) { return row == 3 ? 0 : 1; };
        const DecodedRows rows = decode(psd.build(), options);
        EXPECT_EQ(rows.result, 0);
        EXPECT_EQ(rows.rows.size(), 4u);
        options.answer = [](int32_t row) { return row == 1 ? -1234 : 1; };
        EXPECT_EQ(decode(psd.build(), options).result, -1234);
    }
}

TEST(CompositeDelivery, TargetHeightZeroDeliversNothingAndSucceeds)
{
    Psd psd = withPatternPlanes(Psd::rgb(4, 6));
    DecodeOptions options;
    options.bitsPerPixel = 24;
    // An explicit 0 is not the same as leaving the height unset, which would ask for all six rows.
    options.height = 0;
    const DecodedRows rows = decode(psd.build(), options);
    EXPECT_EQ(rows.result, FLT_SUCCESS);
    EXPECT_TRUE(rows.rows.empty());
    Psd empty = psd;
    // With no rows wanted, the decoder must not try to read the table. A read here would run off
    // the end of the file and turn success into a read error.
    empty.compression = 1;
    empty.rawImageData = Bytes{};  // not even a byte-count table
    EXPECT_EQ(decode(empty.build(), options).result, FLT_SUCCESS);
}

TEST(CompositeDelivery, ShorterTargetGetsTheFirstRows)
{
    const Psd psd = withPatternPlanes(Psd::rgb(4, 6));
    for (uint16_t compression : {0, 1}) {
        Psd file = psd;
        file.compression = compression;
        DecodeOptions options;
        options.bitsPerPixel = 24;
        // The packed file still lists the counts of all six rows per channel. The second channel's
        // data starts after the first channel's six rows, so the rows that are not delivered must
        // be counted in as well.
        options.height = 2;
        const DecodedRows rows = decode(file.build(), options);
        ASSERT_EQ(rows.result, FLT_SUCCESS);
        std::vector<Bytes> expected = expectedRows(psd, 24);
        expected.resize(2);
        EXPECT_EQ(rows.rows, expected);
    }
}

TEST(CompositeDelivery, WiderTargetKeepsTheExtraPixelsZero)
{
    Psd psd = Psd::gray(3, 2);
    psd.planes = {{1, 2, 3, 4, 5, 6}};
    DecodeOptions options;
    options.bitsPerPixel = 8;
    // The file supplies three pixels for a target of six. Bytes 3 to 5 are the missing pixels and
    // bytes 6 and 7 the row's padding, and all of them must be zero.
    options.width = 6;
    const DecodedRows rows = decode(psd.build(), options);
    ASSERT_EQ(rows.result, FLT_SUCCESS);
    EXPECT_EQ(rows.rows, (std::vector<Bytes>{{1, 2, 3, 0, 0, 0, 0, 0}, {4, 5, 6, 0, 0, 0, 0, 0}}));
}

// ---------------------------------------------------------------------------
// Targets that cannot hold the file's samples

struct RefusedCase {
    const char* name;
    Psd psd;
    int32_t bitsPerPixel;
    // Left empty, the target takes the size of the file, which is 4 x 3 in every case. Only the
    // two size cases set a value: width 3, one too few, and height 4, one too many.
    std::optional<int32_t> width;
    std::optional<int32_t> height;
};

TEST(CompositeTargets, TargetsThatCannotHoldTheSamplesAreRefusedBeforeAnyRow)
{
    auto file = [](uint16_t mode, int16_t channels, uint16_t depth) {
        return withPatternPlanes(Psd::withMode(mode, channels, 4, 3, depth));
    };
    // It is not enough that the bits of a pixel add up. Gray with alpha has 2 x 8 bits, but a
    // 16-bit target stands for one 16-bit gray sample, so it is refused. Likewise 32 bits need a
    // fourth channel in the file and do not take one 32-bit sample.
    const std::vector<RefusedCase> cases = {
        {"8-bit gray into 16", file(1, 1, 8), 16, {}, {}},
        {"8-bit gray and alpha into 16", file(1, 2, 8), 16, {}, {}},
        {"8-bit gray into 24", file(1, 1, 8), 24, {}, {}},
        {"8-bit gray into 32", file(1, 1, 8), 32, {}, {}},
        {"8-bit gray into 4", file(1, 1, 8), 4, {}, {}},
        {"8-bit gray into 1", file(1, 1, 8), 1, {}, {}},
        {"16-bit gray into 8", file(1, 1, 16), 8, {}, {}},
        {"32-bit gray into 24", file(1, 1, 32), 24, {}, {}},
        {"32-bit gray into 1", file(1, 1, 32), 1, {}, {}},
        {"1-bit gray into 8", file(1, 1, 1), 8, {}, {}},
        {"bitmap into 8", file(0, 1, 1), 8, {}, {}},
        {"RGB 8 into 8", file(3, 3, 8), 8, {}, {}},
        {"RGB 8 into 16", file(3, 3, 8), 16, {}, {}},
        {"RGB 8 into 48", file(3, 3, 8), 48, {}, {}},
        {"RGB 8 without alpha into 32", file(3, 3, 8), 32, {}, {}},
        {"RGB 16 into 24", file(3, 3, 16), 24, {}, {}},
        {"RGB 32 without alpha into 32", file(3, 3, 32), 32, {}, {}},
        {"RGB 32 into 8", file(3, 3, 32), 8, {}, {}},
        {"RGB 8 into a narrower target", file(3, 3, 8), 24, 3, {}},
        {"RGB 8 into a taller target", file(3, 3, 8), 24, {}, 4},
        {"CMYK 8 into 32", file(4, 4, 8), 32, {}, {}},
        {"CMYK 8 into 48", file(4, 4, 8), 48, {}, {}},
        {"CMYK with 3 channels into 24", file(4, 3, 8), 24, {}, {}},
        {"CMYK 1-bit into 24", file(4, 4, 1), 24, {}, {}},
        {"Lab 8 into 32 without a fourth channel", file(9, 3, 8), 32, {}, {}},
        {"Lab 8 into 8", file(9, 1, 8), 8, {}, {}},
        {"Lab 32 into 24", file(9, 3, 32), 24, {}, {}},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint16_t compression : {0, 1}) {
            Psd psd = c.psd;
            psd.compression = compression;
            DecodeOptions options;
            options.bitsPerPixel = c.bitsPerPixel;
            options.width = c.width;
            options.height = c.height;
            int64_t reads = -1;
            // The counters restart just before the decoder runs, so the zero reads expected below
            // leave out whatever was read to get that far.
            options.beforeDecode = [] { krnFaultReset(); };
            fixture::TempFile temp(psd.build());
            const LiveCounts before = LiveCounts::now();
            const DecodedRows rows = fixture::decodeComposite(temp.path(), options);
            // The count has to be fetched before krnFaultReset clears it.
            reads = krnFaultCount(KRN_FAULT_READ);
            krnFaultReset();
            EXPECT_EQ(LiveCounts::now(), before);
            // Targets of the wrong size are refused with the same code as targets of the wrong
            // depth.
            EXPECT_EQ(rows.result, FLT_ERR_BITS_PER_PIXEL);
            EXPECT_TRUE(rows.rows.empty());
            EXPECT_EQ(reads, 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Sizes from the file

TEST(CompositeSizes, ByteCountAboveWhatTheRowUsesIsPassedOver)
{
    // Gray 4 x 3: L = 4, so a packed row uses at most 8 bytes. Row 1 claims
    // 9: its packets fill the row and the byte after them is passed over,
    // as the shared codec reads every such row.
    Psd psd = Psd::gray(4, 3);
    psd.compression = 1;
    fixture::ByteWriter image;
    // The byte counts of the three rows. Only the middle one is larger than the 8 bytes that four
    // one-byte literals can take.
    image.u16(2).u16(9).u16(2);
    // 0xFD is -3 as a signed byte, which PackBits reads as 1 + 3 = 4 copies of the byte after it.
    image.u8(0xFD).u8(1);                                       // row 0: four 1s
    // Four packets of header 0 and one sample give 8 bytes, and the 9 at the end is the surplus.
    // Row 2 must be looked for after all 9 bytes; starting one byte early would take that 9 as the
    // header of a 10-byte literal.
    image.u8(0).u8(1).u8(0).u8(2).u8(0).u8(3).u8(0).u8(4).u8(9);  // row 1: 9 bytes
    image.u8(0xFD).u8(3);
    psd.rawImageData = image.data;
    DecodeOptions options;
    options.bitsPerPixel = 8;
    const DecodedRows rows = decode(psd.build(), options);
    EXPECT_EQ(rows.result, FLT_SUCCESS);
    EXPECT_EQ(rows.rows, (std::vector<Bytes>{{1, 1, 1, 1}, {1, 2, 3, 4}, {3, 3, 3, 3}}));
}

TEST(CompositeSizes, SectionLengthsThatLeaveTheFileAreRefusedAsFltLoadRefusesThem)
{
    // A length read as a signed offset would seek backwards into the file
    // and find a compression word there; the image data is not there.
    struct SectionCase {
        const char* name;
        std::function<void(Psd&)> damage;
    };
    // Read as signed 32-bit numbers, 0xFFFFFFF0 is -16, 0xFFFFFFFC is -4 and 0x80000000 is -2^31.
    // The last case is an ordinary positive length that is simply longer than this small file.
    const std::vector<SectionCase> cases = {
        {"colour-mode data 0xFFFFFFF0", [](Psd& p) { p.colourModeLengthOverride = 0xFFFFFFF0u; }},
        {"resources 0xFFFFFFFC", [](Psd& p) { p.resourcesLengthOverride = 0xFFFFFFFCu; }},
        {"resources 0x80000000", [](Psd& p) { p.resourcesLengthOverride = 0x80000000u; }},
        {"layer section 0xFFFFFFFC", [](Psd& p) { p.sectionLengthOverride = 0xFFFFFFFCu; }},
        {"layer section past the end", [](Psd& p) { p.sectionLengthOverride = 4096; }},
    };
    for (const SectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Psd psd = withPatternPlanes(Psd::rgb(4, 3));
        c.damage(psd);
        // One file serves both calls below, the decoder on its own and the whole fltLoad, and both
        // must end with the same code and deliver no row.
        fixture::TempFile file(psd.build());
        DecodeOptions options;
        options.bitsPerPixel = 24;
        const DecodedRows rows = fixture::decodeComposite(file.path(), options);
        EXPECT_EQ(rows.result, FLT_ERR_READ);
        EXPECT_TRUE(rows.rows.empty());
        fixture::LoadOptions load;
        load.bitsPerPixel = 24;
        const fixture::LoadedImage loaded = fixture::loadWithFltLoad(file.path(), load);
        EXPECT_EQ(loaded.rows.result, rows.result);
        EXPECT_TRUE(loaded.rows.rows.empty());
    }
}

// Sides beyond 30,000 are refused by the front end; the decoder's own guards
// are given such headers by hand.
DecodedRows decodeWithSides(Psd psd, DecodeOptions options, uint32_t width, uint32_t height)
{
    // First confirms that a file whose header really has these sides is turned away as a format
    // error. The second decode then uses a small valid file and changes the header only after it
    // has been parsed.
    Psd refused = psd;
    refused.width = width;
    refused.height = height;
    EXPECT_EQ(decode(refused.build(), options).result, FLT_ERR_FORMAT);
    // Replaces the sides in memory only; the file on disk keeps its real, small size. The lambda
    // copies width and height because it runs later, inside the decode.
    options.editHeader = [=](filter::FileHeader& header) {
        header.width = width;
        header.height = height;
    };
    return decode(psd.build(), options);
}

TEST(CompositeSizes, PositionsBeyondThirtyTwoBitsAreRefusedBeforeAnyRow)
{
    DecodeOptions options;
    options.bitsPerPixel = 24;
    // Only one row is asked for, so a refusal comes from the positions computed with the header's
    // height and not from the size of the target.
    options.height = 1;

    // Raw: the second channel would start 2^32 - 1 rows in.
    Psd raw = Psd::rgb(1, 1);
    raw.rawImageData = Bytes(16, 1);
    EXPECT_EQ(decodeWithSides(raw, options, 1, 0xFFFFFFFFu).result, FLT_ERR_READ);

    // Packed: the byte-count table alone (2 x height x channels) passes 2^31.
    Psd table = Psd::rgb(1, 1);
    table.compression = 1;
    table.rawImageData = Bytes(16, 0);
    EXPECT_EQ(decodeWithSides(table, options, 1, 0x7FFFFFFFu).result, FLT_ERR_READ);

    // Packed: the first channel's counts add up past 2^31.
    Psd sums = Psd::rgb(1, 1);
    sums.compression = 1;
    // The complete table is there, 2 bytes x 3 channels x 33,000 rows, with every count 65,535.
    // The first channel's sum is 2,162,655,000, above 2^31 = 2,147,483,648; 32,768 rows would
    // still have stayed just below it.
    sums.rawImageData = Bytes(2 * 3 * 33000, 0xFF);
    const DecodedRows rows = decodeWithSides(sums, options, 1, 33000);
    EXPECT_EQ(rows.result, FLT_ERR_READ);
    EXPECT_TRUE(rows.rows.empty());
}

TEST(CompositeSizes, RowsThatDoNotFitMemoryAreRefused)
{
    // 16-bit gray 2^31 - 1 pixels wide: L is almost 4 GiB.
    Psd psd = Psd::gray(1, 1, 16);
    // Sixteen bytes could never fill such a row either. The expected code is nevertheless the
    // memory one, so the row size has to be refused before any row data is read.
    psd.rawImageData = Bytes(16, 0);
    DecodeOptions options;
    options.bitsPerPixel = 16;
    EXPECT_EQ(decodeWithSides(psd, options, 0x7FFFFFFFu, 1).result, FLT_ERR_NO_MEMORY);
    psd.compression = 1;
    EXPECT_EQ(decodeWithSides(psd, options, 0x7FFFFFFFu, 1).result, FLT_ERR_NO_MEMORY);
}

// ---------------------------------------------------------------------------
// Short files and kernel faults

TEST(CompositeShortReads, EveryKindOfShortReadGivesReadErrorAfterTheRowsBeforeIt)
{
    // Each row is 6 stored bytes, and the table of the packed form has 4 counts of 2 bytes. The
    // cuts below are worked out from these sizes.
    const Psd gray = withPatternPlanes(Psd::gray(6, 4));
    const std::vector<Bytes> expected = expectedRows(gray, 8);
    DecodeOptions options;
    options.bitsPerPixel = 8;
    auto cut = [](Bytes bytes, size_t keep) {
        bytes.resize(keep);
        return bytes;
    };

    // Raw plane rows: the file ends inside row 2.
    const Bytes raw = gray.build();
    const size_t rawData = gray.offsets().imageData + 2;
    // Keeps rows 0 and 1, which are 12 bytes, and 3 bytes of row 2. Rows completed before the
    // short read must still have been delivered.
    DecodedRows rows = decode(cut(raw, rawData + 2 * 6 + 3), options);
    EXPECT_EQ(rows.result, FLT_ERR_READ);
    EXPECT_EQ(rows.rows, std::vector<Bytes>(expected.begin(), expected.begin() + 2));

    // Byte-count table: ends inside it.
    const Psd rle = packed(gray);
    const Bytes built = rle.build();
    const size_t table = rle.offsets().imageData + 2;
    // Five of the table's eight bytes remain. No packed row can be located without the whole
    // table, so not even the first row comes out.
    rows = decode(cut(built, table + 5), options);
    EXPECT_EQ(rows.result, FLT_ERR_READ);
    EXPECT_TRUE(rows.rows.empty());

    // Packed rows: the file ends inside row 2's packed bytes.
    const size_t counts[] = {size_t(built[table] << 8 | built[table + 1]),
                             size_t(built[table + 2] << 8 | built[table + 3])};
    // Keeps the 8 table bytes, the packed rows 0 and 1 at the lengths the table gives, and one
    // byte of row 2.
    rows = decode(cut(built, table + 8 + counts[0] + counts[1] + 1), options);
    EXPECT_EQ(rows.result, FLT_ERR_READ);
    EXPECT_EQ(rows.rows, std::vector<Bytes>(expected.begin(), expected.begin() + 2));
}

TEST(CompositeShortReads, DamagedImageDataIsDecodedOrRefusedWithoutHarm)
{
    // Bytes of the image data (compression word, byte counts, packed rows)
    // and of the header's shape changed at random: every decode ends with
    // success or a negative code and leaves nothing live.
    const Psd base = packed(withPatternPlanes(Psd::withMode(3, 4, 13, 6, 8)));
    const Bytes original = base.build();
    const size_t image = base.offsets().imageData;
    // A fixed start value makes every run damage the same bytes, so the trial number printed on
    // failure is enough to reproduce it.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int trial = 0; trial < 400; ++trial) {
        Bytes bytes = original;
        // Between one and four bytes are changed. They may fall on the same place or receive the
        // value they already had, so a trial can also leave the file intact and succeed.
        const int changes = 1 + int(next() % 4);
        for (int k = 0; k < changes; ++k) {
            const bool inHeader = next() % 5 == 0;
            // One change in five goes to header bytes 12 to 25, which hold the channel count,
            // height, width, depth and mode. The rest go anywhere from the compression word to the
            // end of the file.
            const size_t at = inHeader ? 12 + next() % 14 : image + next() % (bytes.size() - image);
            bytes[at] = static_cast<uint8_t>(next());
        }
        // About a quarter of the trials also cut the file somewhere in the image data, possibly
        // before the end of the compression word.
        if (next() % 4 == 0)
            bytes.resize(image + next() % (bytes.size() - image));
        for (int32_t bits : {24, 32}) {
            DecodeOptions options;
            options.bitsPerPixel = bits;
            // The target is fixed at the undamaged size, so a header damaged into huge sides does
            // not change how large the target is.
            options.height = 6;
            options.width = 13;
            const DecodedRows rows = decode(bytes, options);
            EXPECT_TRUE(rows.result == FLT_SUCCESS || rows.result < 0) << trial;
        }
    }
}

// Runs the decoder once per kernel operation of `kind` it performs, with that
// one failing: each run gives `expected` and leaves nothing live.
void sweepDecoder(const Bytes& bytes, int32_t bitsPerPixel, int32_t kind, int32_t expected)
{
    // Written once and used for every run, so all decodes of the sweep see the same bytes and
    // perform the same operations up to the failing one.
    fixture::TempFile file(bytes);
    DecodeOptions options;
    options.bitsPerPixel = bitsPerPixel;
    // Resetting here limits the count to what happens from the start of the decoder on. The sweep
    // then numbers exactly those operations.
    options.beforeDecode = [] { krnFaultReset(); };
    const DecodedRows clean = fixture::decodeComposite(file.path(), options);
    // A fatal check leaves only this function, so a file that does not decode ends its own sweep
    // and the calling test carries on with the next one.
    ASSERT_EQ(clean.result, FLT_SUCCESS);
    // The number of operations of this kind in a run without faults, which is how many failing
    // runs the loop makes. It must be read before the reset that follows.
    const int64_t total = krnFaultCount(kind);
    krnFaultReset();
    // With a count of zero the loop would not run at all and the sweep would pass without having
    // checked anything.
    EXPECT_GT(total, 0) << fixture::faultKindName(kind);
    for (int64_t n = 1; n <= total; ++n) {
        // Operations are numbered from 1. The reset before arming starts the count over, so the
        // n-th operation is the n-th of this decode and not of the program. kind and n are
        // captured by value.
        options.beforeDecode = [kind, n] {
            krnFaultReset();
            krnFaultSet(kind, n);
        };
        const LiveCounts before = LiveCounts::now();
        const DecodedRows rows = fixture::decodeComposite(file.path(), options);
        // Disarms the fault before anything else runs, so that an unused one cannot strike the
        // checks or the next decode.
        krnFaultReset();
        EXPECT_EQ(rows.result, expected) << fixture::faultKindName(kind) << " " << n << " of " << total;
        EXPECT_EQ(LiveCounts::now(), before) << fixture::faultKindName(kind) << " " << n;
    }
}

TEST(CompositeFaults, EveryAllocationReadAndSeekFailureEndsTheDecodeCleanly)
{
    struct SweepCase {
        const char* name;
        Psd psd;
        int32_t bitsPerPixel;
    };
    // Together these reach raw and packed reading, 1-, 8- and 16-bit samples, and one, three and
    // four channels, none of them with colour conversion. The CMYK path has its own sweep in
    // FiveChannelCmykDropsTheFifthAndSweepsCleanly.
    const std::vector<SweepCase> cases = {
        {"raw RGB", withPatternPlanes(Psd::rgb(9, 5)), 24},
        {"packed RGB", packed(withPatternPlanes(Psd::rgb(9, 5))), 24},
        {"packed RGBA into 32", packed(withPatternPlanes(Psd::withMode(3, 4, 9, 5, 8))), 32},
        {"raw 16-bit gray", withPatternPlanes(Psd::gray(9, 5, 16)), 16},
        {"packed 16-bit RGB", packed(withPatternPlanes(Psd::rgb(9, 5, 16))), 48},
        {"packed bitmap", packed(withPatternPlanes(Psd::bitmap(20, 5))), 1},
    };
    for (const SweepCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.psd.build();
        // The result must name the kind of operation that failed, whichever one of the decode it
        // was.
        sweepDecoder(bytes, c.bitsPerPixel, KRN_FAULT_ALLOC, FLT_ERR_NO_MEMORY);
        sweepDecoder(bytes, c.bitsPerPixel, KRN_FAULT_READ, FLT_ERR_READ);
        sweepDecoder(bytes, c.bitsPerPixel, KRN_FAULT_SEEK, FLT_ERR_SEEK);
    }
}

TEST(CompositeFaults, TallImagesCostNoMoreAllocationsAndFewReads)
{
    // The rows of a channel come through a window of many rows, and nothing
    // is allocated per row: 400 rows take the allocations of 4, and far
    // fewer reads than rows.
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        // The counts come back through pointers because the ASSERT in the body requires a lambda
        // that returns void. If it fires, the counts keep their starting value of 0.
        auto operations = [compression](uint32_t height, int64_t* reads, int64_t* allocations) {
            Psd psd = withPatternPlanes(Psd::rgb(50, height));
            psd.compression = compression;
            fixture::TempFile file(psd.build());
            DecodeOptions options;
            options.bitsPerPixel = 24;
            options.beforeDecode = [] { krnFaultReset(); };
            ASSERT_EQ(fixture::decodeComposite(file.path(), options).result, FLT_SUCCESS);
            *reads = krnFaultCount(KRN_FAULT_READ);
            *allocations = krnFaultCount(KRN_FAULT_ALLOC);
            krnFaultReset();
        };
        int64_t shortReads = 0, shortAllocations = 0, tallReads = 0, tallAllocations = 0;
        operations(4, &shortReads, &shortAllocations);
        operations(400, &tallReads, &tallAllocations);
        EXPECT_EQ(tallAllocations, shortAllocations);
        // 400 rows of three channels are 1,200 channel rows, so 12 reads leave at least 100 rows
        // for each read. Reading row by row would miss this limit by far.
        EXPECT_LE(tallReads, 12);
    }
}

// ---------------------------------------------------------------------------
// CMYK and Lab through the colour converter

class CompositeConversion : public ::testing::Test {
protected:
    // What the load's converter makes of one row of source pixels.
    static Bytes convert(uint16_t mode, const Bytes& source, int32_t pixels)
    {
        // The source must already be in the form the converter takes: interleaved 8-bit samples,
        // CMYK as amounts of ink with 0 for none. The tests prepare it by hand, so the decoder's
        // own preparation is what gets checked.
        psd::ColourConverter converter;
        EXPECT_EQ(converter.create(mode), FLT_SUCCESS);
        // The buffer is 4 bytes longer than the pixels need, so callers must compare only the
        // first 3 x pixels bytes.
        Bytes rgb(static_cast<size_t>(pixels) * 3 + 4, 0);
        EXPECT_EQ(clrConvert(converter.get(), source.data(), rgb.data(), pixels, 1, 0, 0), FLT_SUCCESS);
        return rgb;
    }

    static Bytes padded(Bytes row, size_t length)
    {
        // Appends the zeros expected as row padding. A row longer than the given length would be
        // cut, so pass at least the row's own size.
        row.resize(length, 0);
        return row;
    }
};

TEST_F(CompositeConversion, CmykIsComplementedBeforeConversionLabIsNot)
{
    // Stored CMYK: 255 is no ink. Pixels: no ink, full ink, and a mix.
    Psd cmyk = Psd::withMode(4, 4, 3, 1, 8);
    // Each inner list is one channel and each column one pixel. The third pixel is stored as 200,
    // 100, 30, 250 and becomes the inks 55, 155, 225, 5.
    cmyk.planes = {{255, 0, 200}, {255, 0, 100}, {255, 0, 30}, {255, 0, 250}};
    Bytes inks;
    for (size_t x = 0; x < 3; ++x)
        for (size_t c = 0; c < 4; ++c)
            inks.push_back(static_cast<uint8_t>(255 - cmyk.planes[c][x]));
    const Bytes converted = convert(4, inks, 3);
    for (uint16_t compression : {0, 1}) {
        cmyk.compression = compression;
        const DecodedRows rows = decode(cmyk, 24);
        ASSERT_EQ(rows.result, FLT_SUCCESS);
        ASSERT_EQ(rows.rows.size(), 1u);
        EXPECT_EQ(rows.rows[0], padded(Bytes(converted.begin(), converted.begin() + 9), 12));
        // Equality with the converter alone would also hold if test and decoder had the direction
        // of the inks wrong together. These bounds tie the result to the actual colours.
        EXPECT_GE(rows.rows[0][0], 240);  // no ink is white
        EXPECT_LE(rows.rows[0][3], 80);   // full ink is dark
    }

    Psd lab = Psd::withMode(9, 3, 3, 1, 8);
    // The first two pixels have 128 in both colour channels, which is neutral, so they must come
    // out white and black. The source is interleaved without complementing, unlike the inks above.
    lab.planes = {{255, 0, 128}, {128, 128, 200}, {128, 128, 40}};
    Bytes source;
    for (size_t x = 0; x < 3; ++x)
        for (size_t c = 0; c < 3; ++c)
            source.push_back(lab.planes[c][x]);
    for (uint16_t compression : {0, 1}) {
        lab.compression = compression;
        const DecodedRows rows = decode(lab, 24);
        ASSERT_EQ(rows.result, FLT_SUCCESS);
        const Bytes rgb = convert(9, source, 3);
        EXPECT_EQ(rows.rows[0], padded(Bytes(rgb.begin(), rgb.begin() + 9), 12));
        EXPECT_GE(rows.rows[0][0], 240);  // L 100 is white
        EXPECT_LE(rows.rows[0][3], 20);   // L 0 is black
    }
}

TEST_F(CompositeConversion, SixteenBitCmykSamplesAreScaledThenComplemented)
{
    // Samples 0xFFFF, 0x8000, 256, 257 become 255, 127, 0, 1, and then the
    // inks 0, 128, 255, 254.
    const uint16_t samples[] = {0xFFFF, 0x8000, 256, 257};
    // The scaling divides by 257 and drops the fraction: 0x8000 / 257 is 127.5 and gives 127, and
    // 256 gives 0. Taking just the high byte would give 128 and 1, so these two samples tell the
    // methods apart.
    const uint8_t scaled[] = {255, 127, 0, 1};
    Psd cmyk = Psd::withMode(4, 4, 4, 1, 16);
    cmyk.planes.assign(4, Bytes{});
    Bytes inks(16);
    for (size_t c = 0; c < 4; ++c) {
        for (size_t x = 0; x < 4; ++x) {
            // Shifts the list by one for each channel, so the four inks of a pixel differ. Pixel 0
            // gets 0, 128, 255, 254 and pixel 1 gets 128, 255, 254, 0.
            const size_t k = (x + c) % 4;  // every channel sees every sample
            cmyk.planes[c].push_back(static_cast<uint8_t>(samples[k] >> 8));
            cmyk.planes[c].push_back(static_cast<uint8_t>(samples[k]));
            inks[x * 4 + c] = static_cast<uint8_t>(255 - scaled[k]);
        }
    }
    const Bytes rgb = convert(4, inks, 4);
    for (uint16_t compression : {0, 1}) {
        cmyk.compression = compression;
        const DecodedRows rows = decode(cmyk, 24);
        ASSERT_EQ(rows.result, FLT_SUCCESS);
        // Four pixels of 3 bytes fill the 12-byte row, so there is no padding to add.
        EXPECT_EQ(rows.rows[0], Bytes(rgb.begin(), rgb.begin() + 12));
    }
}

TEST_F(CompositeConversion, LabWithAlphaInto32TakesRgbFromTheConverterAndScaledAlpha)
{
    Psd lab = Psd::withMode(9, 4, 4, 1, 16);
    lab.planes = {Bytes{0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00},
                  Bytes{0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x20, 0x00},
                  Bytes{0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0xF0, 0x00},
                  Bytes{0xFF, 0xFF, 0x80, 0x00, 0x01, 0x00, 0x01, 0x01}};
    // The Lab samples after division by 257, one pixel after another and without the alpha. The
    // last pixel is 0x4000, 0x2000, 0xF000, which gives 63, 31, 239.
    const Bytes source = {255, 127, 127, 127, 127, 127, 0, 127, 127, 63, 31, 239};
    const Bytes rgb = convert(9, source, 4);
    for (uint16_t compression : {0, 1}) {
        lab.compression = compression;
        const DecodedRows rows = decode(lab, 32);
        ASSERT_EQ(rows.result, FLT_SUCCESS);
        Bytes expected;
        // Alpha is scaled like the other samples but neither converted nor complemented: 0xFFFF,
        // 0x8000, 0x0100 and 0x0101 become 255, 127, 0 and 1.
        const uint8_t alpha[] = {255, 127, 0, 1};
        for (size_t x = 0; x < 4; ++x) {
            expected.insert(expected.end(), rgb.begin() + static_cast<long>(3 * x),
                            rgb.begin() + static_cast<long>(3 * x + 3));
            expected.push_back(alpha[x]);
        }
        EXPECT_EQ(rows.rows[0], expected);
    }
}

TEST_F(CompositeConversion, FiveChannelCmykDropsTheFifthAndSweepsCleanly)
{
    Psd cmyk = packed(withPatternPlanes(Psd::withMode(4, 5, 6, 3, 8)));
    // The same picture without its fifth plane. Equal rows show that the extra channel changes
    // neither the colours nor where the other channels are found.
    Psd four = cmyk;
    four.channels = 4;
    four.planes.resize(4);
    const DecodedRows rows = decode(cmyk, 24);
    ASSERT_EQ(rows.result, FLT_SUCCESS);
    EXPECT_EQ(rows.rows, decode(four, 24).rows);
    const Bytes bytes = cmyk.build();
    // These sweeps also fail the operations that belong to the conversion, which the unconverted
    // files of CompositeFaults do not reach.
    sweepDecoder(bytes, 24, KRN_FAULT_ALLOC, FLT_ERR_NO_MEMORY);
    sweepDecoder(bytes, 24, KRN_FAULT_READ, FLT_ERR_READ);
    sweepDecoder(bytes, 24, KRN_FAULT_SEEK, FLT_ERR_SEEK);
}

// ---------------------------------------------------------------------------
// ZIP, 32-bit floats, large documents

Psd withCompression(Psd psd, uint16_t compression)
{
    // The general form of packed(): 0 is raw, 1 PackBits, 2 ZIP and 3 ZIP with prediction. The
    // caller's Psd is not changed.
    psd.compression = compression;
    return psd;
}

// Floats that cover the range and beyond it, different for every channel.
Psd floatPlanes(Psd psd)
{
    psd.planes.clear();
    for (int c = 0; c < psd.channels; ++c) {
        // Widening the width before the multiplication keeps the sample count from being computed
        // in 32 bits.
        std::vector<float> samples(size_t{psd.width} * psd.height);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(int((i * 37 + size_t(c) * 11) % 130) - 10) / 100.0f;  // -0.1 .. 1.19
        // For channel 0 the samples start -0.10, 0.27, 0.64, 1.01, 0.08, so values below 0 and
        // above 1 turn up early. The remainder is made an int before 10 is subtracted, since in
        // size_t the result would wrap instead of going negative.
        psd.planes.push_back(fixture::floatPlane(samples));
    }
    return psd;
}

TEST(CompositeZip, ZipAndPredictionDeliverWhatRawDelivers)
{
    struct Case {
        const char* name;
        Psd psd;
        int32_t bitsPerPixel;
    };
    const std::vector<Case> cases = {
        {"RGB 8 into 24", withPatternPlanes(Psd::rgb(37, 9)), 24},
        {"RGBA 8 into 32", withPatternPlanes(Psd::withMode(3, 4, 37, 9, 8)), 32},
        {"gray 16 into 16", withPatternPlanes(Psd::gray(21, 7, 16)), 16},
        {"RGB 16 into 48", withPatternPlanes(Psd::rgb(21, 7, 16)), 48},
        {"gray 32 into 8", floatPlanes(Psd::gray(19, 5, 32)), 8},
        {"RGB 32 into 48", floatPlanes(Psd::rgb(19, 5, 32)), 48},
        {"CMYK 8 into 24", withPatternPlanes(Psd::withMode(4, 4, 13, 5, 8)), 24},
        {"Lab 16 into 24", withPatternPlanes(Psd::withMode(9, 3, 13, 5, 16)), 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The raw decode is the reference here. That allows float, CMYK and Lab files in the list,
        // for which expectedRows has no answer.
        const DecodedRows raw = decode(c.psd, c.bitsPerPixel);
        ASSERT_EQ(raw.result, FLT_SUCCESS);
        for (uint16_t compression : {2, 3}) {
            SCOPED_TRACE(compression);
            const DecodedRows zip = decode(withCompression(c.psd, compression), c.bitsPerPixel);
            ASSERT_EQ(zip.result, FLT_SUCCESS);
            EXPECT_EQ(zip.rows, raw.rows);
        }
    }
}

TEST(CompositeZip, DamagedStreamsEndTheDecodeWithTheCodecsCodes)
{
    const Psd psd = withCompression(withPatternPlanes(Psd::rgb(40, 30)), 3);
    const Bytes built = psd.build();
    const size_t stream = psd.offsets().imageData + 2;
    DecodeOptions options;
    options.bitsPerPixel = 24;
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t result;
    };
    Bytes corrupt = built;
    // Byte 40 lies beyond the 2-byte zlib header, so the stream starts normally and the damage is
    // met while inflating.
    corrupt[stream + 40] ^= 0x5A;
    Bytes cut = built;
    cut.resize(stream + (built.size() - stream) / 2);
    // A stream of more than the image: the planes and a row more.
    Psd longer = psd;
    // Four planes of 40 x 30 samples inflate to 4,800 bytes, while the three channels in the
    // header need 3,600. The stream itself is well formed, hence the format code and not the read
    // one.
    longer.rawImageData = fixture::encodePlanes({psd.planes[0], psd.planes[1], psd.planes[2], psd.planes[0]}, 40, 30, 8,
                                                3);
    Bytes empty = built;
    // Keeps everything up to and including the compression word, so the decoder still chooses ZIP
    // and then finds nothing to inflate.
    empty.resize(stream);
    const std::vector<Case> cases = {
        {"a corrupt stream", corrupt, FLT_ERR_READ},
        {"a stream cut in half", cut, FLT_ERR_READ},
        {"a stream of more than the image", longer.build(), FLT_ERR_FORMAT},
        {"no stream at all", empty, FLT_ERR_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DecodedRows rows = decode(c.bytes, options);
        // Only the code is compared. How many rows were delivered before the damage was noticed is
        // left open.
        EXPECT_EQ(rows.result, c.result);
    }
    // Prediction has no meaning for 1-bit samples.
    Psd bits = withCompression(Psd::bitmap(16, 4), 3);
    // 16 x 4 one-bit samples are 8 bytes, so the stream has exactly the right length and only the
    // pairing of prediction with this depth can cause the refusal.
    bits.rawImageData = fixture::zlibCompress(Bytes(8, 0x0F));
    options.bitsPerPixel = 1;
    EXPECT_EQ(decode(bits.build(), options).result, FLT_ERR_FORMAT);
}

TEST(CompositeFloats, SamplesAreScaledClampedAndNaNIsZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Psd gray = Psd::gray(7, 1, 32);
    // Besides plain values the row has one below 0, one above 1 and a NaN, which must become the
    // smallest, the largest and the smallest sample in turn.
    gray.planes = {fixture::floatPlane({0.0f, 1.0f, 0.5f, -2.0f, 7.0f, nan, 0.25f})};
    for (uint16_t compression : {0, 1, 3}) {
        SCOPED_TRACE(compression);
        gray.compression = compression;
        const DecodedRows eight = decode(gray, 8);
        ASSERT_EQ(eight.result, FLT_SUCCESS);
        // Scaling drops the fraction: 0.5 x 255 = 127.5 gives 127 and 0.25 x 255 = 63.75 gives 63.
        // The eighth byte is padding.
        EXPECT_EQ(eight.rows[0], (Bytes{0, 255, 127, 0, 255, 0, 63, 0}));
        const DecodedRows sixteen = decode(gray, 16);
        ASSERT_EQ(sixteen.result, FLT_SUCCESS);
        // The same rule with 65,535: 0.5 gives 32,767, stored as 0x7F, 0xFF, and 0.25 gives
        // 16,383, stored as 0x3F, 0xFF. Seven samples take 14 bytes of the 16.
        EXPECT_EQ(sixteen.rows[0], (Bytes{0, 0, 0xFF, 0xFF, 0x7F, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0x3F, 0xFF, 0, 0}));
    }
    // RGB into 24 and 48, and with a fourth channel into 32.
    Psd rgba = Psd::withMode(3, 4, 2, 1, 32);
    rgba.planes = {fixture::floatPlane({1.0f, 0.0f}), fixture::floatPlane({0.5f, 2.0f}),
                   fixture::floatPlane({-1.0f, 0.25f}), fixture::floatPlane({1.0f, 0.5f})};
    // Pixel 0 is 1.0, 0.5, -1.0 and pixel 1 is 0.0, 2.0, 0.25. For 32 bits the fourth channel's
    // 1.0 and 0.5 are added as 255 and 127.
    EXPECT_EQ(decode(rgba, 24).rows[0], (Bytes{255, 127, 0, 0, 255, 63, 0, 0}));
    EXPECT_EQ(decode(rgba, 32).rows[0], (Bytes{255, 127, 0, 255, 0, 255, 63, 127}));
    EXPECT_EQ(decode(rgba, 48).rows[0],
              (Bytes{0xFF, 0xFF, 0x7F, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0x3F, 0xFF}));
}

TEST(CompositeLargeDocuments, VersionTwoFilesDeliverTheirRowsUpToThreeHundredThousandPixelsASide)
{
    // 40,000 pixels wide: beyond version 1, packed with 4-byte byte counts.
    Psd psd = Psd::gray(40000, 3);
    psd.version = 2;
    psd.planes = {Bytes(size_t{40000} * 3)};
    // Runs of 700 equal bytes do not divide a row of 40,000 evenly: the run from 39,900 to 40,599
    // crosses into row 1. The rows therefore differ, and one delivered in the wrong place is
    // noticed.
    for (size_t i = 0; i < psd.planes[0].size(); ++i)
        psd.planes[0][i] = static_cast<uint8_t>((i / 700) * 13);
    for (uint16_t compression : {0, 1, 2, 3}) {
        SCOPED_TRACE(compression);
        psd.compression = compression;
        const DecodedRows rows = decode(psd, 8);
        ASSERT_EQ(rows.result, FLT_SUCCESS);
        ASSERT_EQ(rows.rows.size(), 3u);
        for (uint32_t y = 0; y < 3; ++y)
            EXPECT_TRUE(std::equal(psd.planes[0].begin() + long(y) * 40000, psd.planes[0].begin() + long(y + 1) * 40000,
                                   rows.rows[y].begin()));
    }
    // Past 300,000 a side no file of the format exists; nor past 30,000 in
    // version 1.
    Psd tooWide = Psd::gray(300001, 1);
    tooWide.version = 2;
    // A few bytes of image data are enough, as the header alone must lead to the refusal. Going on
    // to the data would give a read error instead of the format code.
    tooWide.rawImageData = Bytes(16, 0);
    DecodeOptions options;
    options.bitsPerPixel = 8;
    EXPECT_EQ(decode(tooWide.build(), options).result, FLT_ERR_FORMAT);
    Psd versionOne = Psd::gray(30001, 1);
    versionOne.rawImageData = Bytes(16, 0);
    EXPECT_EQ(decode(versionOne.build(), options).result, FLT_ERR_FORMAT);
}

// ---------------------------------------------------------------------------
// Threads

// The rows and result of a decode on `threads` threads.
DecodedRows decodeOn(const Bytes& bytes, int32_t bitsPerPixel, uint32_t threads)
{
    DecodeOptions options;
    options.bitsPerPixel = bitsPerPixel;
    options.threads = threads;
    // Goes through decode(), so every thread count is also checked for anything left live.
    return decode(bytes, options);
}

TEST(CompositeThreads, EveryThreadCountDeliversTheSameRowsAndResult)
{
    struct Case {
        const char* name;
        Psd psd;
        int32_t bitsPerPixel;
    };
    const std::vector<Case> cases = {
        {"raw RGB", withPatternPlanes(Psd::rgb(300, 70)), 24},
        {"PackBits RGB", packed(withPatternPlanes(Psd::rgb(300, 70))), 24},
        {"PackBits RGBA into 32", packed(withPatternPlanes(Psd::withMode(3, 4, 300, 70, 8))), 32},
        {"PackBits 16-bit RGB into 48", packed(withPatternPlanes(Psd::rgb(150, 70, 16))), 48},
        {"PackBits CMYK", packed(withPatternPlanes(Psd::withMode(4, 4, 200, 70, 8))), 24},
        {"raw Lab", withPatternPlanes(Psd::withMode(9, 3, 200, 70, 8)), 24},
        {"ZIP with prediction, 16-bit RGB", withCompression(withPatternPlanes(Psd::rgb(150, 70, 16)), 3), 48},
        {"ZIP, 32-bit gray into 16", withCompression(floatPlanes(Psd::gray(150, 70, 32)), 2), 16},
        {"PackBits bitmap", packed(withPatternPlanes(Psd::bitmap(333, 70))), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built once per case, so the cut files are prefixes of the very same bytes.
        const Bytes whole = c.psd.build();
        const size_t image = c.psd.offsets().imageData;
        // The file whole, and cut at places inside the image data.
        for (const size_t keep : {whole.size(), image + (whole.size() - image) / 3, whole.size() - 7}) {
            SCOPED_TRACE(keep);
            const Bytes bytes(whole.begin(), whole.begin() + static_cast<long>(keep));
            // One thread sets the reference, for the cut files too: their result may be an error,
            // and the other thread counts must then give the same error after the same rows.
            const DecodedRows one = decodeOn(bytes, c.bitsPerPixel, 1);
            if (keep == whole.size()) {
                ASSERT_EQ(one.result, FLT_SUCCESS);
            }
            for (uint32_t threads : {2u, 4u, 8u}) {
                SCOPED_TRACE(threads);
                const DecodedRows many = decodeOn(bytes, c.bitsPerPixel, threads);
                // Result, row content, row numbers and flags are all compared, so rows delivered
                // out of order or past the point of failure are caught as well.
                EXPECT_EQ(many.result, one.result);
                EXPECT_EQ(many.rows, one.rows);
                EXPECT_EQ(many.rowNumbers, one.rowNumbers);
                EXPECT_EQ(many.flags, one.flags);
            }
        }
    }
}

TEST(CompositeThreads, CallbackResultsEndTheDecodeAtTheirRow)
{
    const Bytes bytes = packed(withPatternPlanes(Psd::rgb(300, 100))).build();
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        DecodeOptions options;
        options.bitsPerPixel = 24;
        options.threads = threads;
        // Row 57 lies well inside the image of 100 rows, so with four threads later rows may
        // already be decoded when the callback stops the load.
        options.answer = [](int32_t row) { return row == 57 ? -4321 : 1; };
        const DecodedRows rows = decode(bytes, options);
        EXPECT_EQ(rows.result, -4321);
        // Rows 0 to 57 make 58. None after the refused row may reach the callback, even if a
        // worker has finished it.
        EXPECT_EQ(rows.rows.size(), 58u);
    }
}

TEST(CompositeThreads, FltLoadDecodesOnTheHostsWorkerThreads)
{
    fixture::TempFile file(packed(withPatternPlanes(Psd::rgb(300, 90))).build());
    fixture::LoadOptions options;
    options.bitsPerPixel = 24;
    // Loaded with the worker setting as the test found it, as the reference for the load on four
    // workers.
    const fixture::LoadedImage one = fixture::loadWithFltLoad(file.path(), options);
    ASSERT_EQ(one.rows.result, FLT_SUCCESS);
    // The setting outlives the test, so the previous value is kept and put back below.
    const int32_t previous = krnSetWorkerThreads(4);
    // Counted after the workers are set and compared before the setting is undone, so only the
    // load itself can make a difference.
    const LiveCounts before = LiveCounts::now();
    const fixture::LoadedImage four = fixture::loadWithFltLoad(file.path(), options);
    EXPECT_EQ(LiveCounts::now(), before);
    // Restored before the next ASSERT, which could leave the test and pass four workers on to
    // those that run after it.
    krnSetWorkerThreads(previous);
    ASSERT_EQ(four.rows.result, FLT_SUCCESS);
    EXPECT_EQ(four.rows.rows, one.rows.rows);
}

// ---------------------------------------------------------------------------
// Through fltLoad

TEST(CompositeFltLoad, DeliversTheDecodersRowsAndKeepsTheTargetOnSuccess)
{
    for (const PlacementCase& c : placementCases()) {
        SCOPED_TRACE(c.name);
        for (uint16_t compression : {0, 1}) {
            // A copy, so that the compression can vary while the expected rows are still computed
            // from the untouched case.
            Psd psd = c.psd;
            psd.compression = compression;
            fixture::TempFile file(psd.build());
            fixture::LoadOptions options;
            options.bitsPerPixel = c.bitsPerPixel;
            options.storeRows = true;
            const LiveCounts before = LiveCounts::now();
            const fixture::LoadedImage loaded = fixture::loadWithFltLoad(file.path(), options);
            EXPECT_EQ(LiveCounts::now(), before);
            ASSERT_EQ(loaded.rows.result, FLT_SUCCESS);
            EXPECT_EQ(loaded.rows.rows, expectedRows(c.psd, c.bitsPerPixel));
            // The caller stored every row into the target: a successful load leaves it.
            ASSERT_TRUE(loaded.targetStorageKept);
            // Compares what remains in the target after the load with what the callback was given,
            // padding included.
            EXPECT_EQ(loaded.stored, loaded.rows.rows);
        }
    }
}

TEST(CompositeFltLoad, RefusedTargetsAndCallbackResultsComeBackUnchanged)
{
    fixture::TempFile gray(withPatternPlanes(Psd::gray(4, 6)).build());
    fixture::LoadOptions options;
    options.bitsPerPixel = 24;
    // The depth refusal must reach the caller as the decoder's own code and not as a general
    // failure of the load.
    EXPECT_EQ(fixture::loadWithFltLoad(gray.path(), options).rows.result, FLT_ERR_BITS_PER_PIXEL);
    options.bitsPerPixel = 8;
    options.answer = [](int32_t row) { return row == 3 ? 0 : 1; };
    const fixture::LoadedImage stopped = fixture::loadWithFltLoad(gray.path(), options);
    EXPECT_EQ(stopped.rows.result, 0);
    // Row 3 is recorded before its callback answers 0, which makes four rows, the same as when the
    // decoder is called directly.
    EXPECT_EQ(stopped.rows.rows.size(), 4u);
}

TEST(CompositeFltLoad, EveryAllocationAndReadFailureEndsTheLoadCleanly)
{
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        Psd psd = withPatternPlanes(Psd::rgb(9, 5));
        psd.compression = compression;
        fixture::TempFile file(psd.build());
        fixture::LoadOptions options;
        options.bitsPerPixel = 24;
        // A sweep only shows something of a load that succeeds when nothing fails.
        ASSERT_EQ(fixture::loadWithFltLoad(file.path(), options).rows.result, FLT_SUCCESS);
        // Taken once for both sweeps: every failing load must return to this state, so what one
        // run left behind would show in all the later ones too.
        const LiveCounts before = LiveCounts::now();
        for (int32_t kind : {int32_t(KRN_FAULT_ALLOC), int32_t(KRN_FAULT_READ)}) {
            fixture::sweepFaults(
                kind, [&] { return fixture::loadWithFltLoad(file.path(), options).rows.result; },
                [&](int32_t result, int64_t n) {
                    // Any negative result will do here, whereas sweepDecoder insists on one code
                    // for each kind of fault.
                    EXPECT_LT(result, 0) << fixture::faultKindName(kind) << " " << n;
                    EXPECT_EQ(LiveCounts::now(), before) << fixture::faultKindName(kind) << " " << n;
                });
        }
    }
}

}  // namespace
