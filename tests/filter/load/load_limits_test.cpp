// What a load may cost: files that claim huge images in a few bytes are
// refused before anything large is allocated, sides beyond the format's
// limit are refused outright, a layer takes planes only for the channels it
// composes, and each load keeps within the kernel's memory budget. Memory is
// read from the kernel's accounting of each call (krnMemLastScopePeak).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fuzz/entry_calls.h"
#include "psd/limits.h"
#include "tests/support/kernel_sweep.h"
#include "testing/hostile_files.h"
#include "testing/psd_builder.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::Layer;
using fixture::LiveCounts;
using fixture::Psd;

// Far below any plane of the images these files claim.
constexpr size_t kSmallPeak = size_t{4} << 20;

robust::LoadOutcome loadLayer(const Bytes& bytes, int32_t index, int32_t width, int32_t height, bool withAlpha)
{
    robust::MemoryInput input(bytes);
    robust::LoadRequest request;
    request.layer = true;
    request.layerIndex = index;
    request.bitsPerPixel = 24;
    request.width = width;
    request.height = height;
    request.withAlpha = withAlpha;
    request.keepRows = true;
    return robust::loadName(input.name(), request);
}

robust::LoadOutcome loadMerged(const Bytes& bytes, int32_t bitsPerPixel, int32_t width, int32_t height)
{
    robust::MemoryInput input(bytes);
    robust::LoadRequest request;
    request.bitsPerPixel = bitsPerPixel;
    request.width = width;
    request.height = height;
    return robust::loadName(input.name(), request);
}

robust::InfoOutcome info(const Bytes& bytes, bool withLayerRequest = false, int32_t index = 0)
{
    robust::MemoryInput input(bytes);
    return robust::infoOnName(input.name(), withLayerRequest, index);
}

TEST(LayerBombs, AreRefusedBeforeAnyLargeAllocation)
{
    struct Case {
        const char* what;
        std::function<Bytes()> build;
        int32_t layer;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"30,000 x 30,000, four channels of stored length 2", [] { return fixture::hostile::layerBomb(); }, 0,
         FLT_ERR_FORMAT},
        {"32,768 x 32,768, 24 channels and no channel data", fixture::hostile::layerBomb24Channels, 0,
         FLT_ERR_FORMAT},
        {"two 30,000 x 30,000 layers of zero byte counts, the first", fixture::hostile::twoLayersOfZeroCounts, 0,
         FLT_ERR_FORMAT},
        {"two 30,000 x 30,000 layers of zero byte counts, the second", fixture::hostile::twoLayersOfZeroCounts, 1,
         FLT_ERR_FORMAT},
        {"stored lengths far beyond the end of the file",
         [] {
             Psd psd = Psd::rgb(100, 100);
             Layer layer = Layer::at(0, 0, 20000, 20000);
             for (int16_t id : {-1, 0, 1, 2}) {
                 fixture::Channel channel;
                 channel.id = id;
                 channel.compression = 1;
                 // Byte counts of a sound 20,000-byte row, and no rows.
                 fixture::ByteWriter counts;
                 for (int r = 0; r < 20000; ++r)
                     counts.u16(314);
                 channel.encodedOverride = counts.data;
                 channel.lengthOverride = 0x7FFFFFFFu;
                 layer.channels.push_back(channel);
             }
             psd.layers = {layer};
             psd.rawImageData = Bytes{};
             return psd.build();
         },
         0, FLT_ERR_READ},
        {"raw channels whose stored lengths cannot hold their rows",
         [] {
             Psd psd = Psd::rgb(100, 100);
             Layer layer = Layer::at(0, 0, 20000, 20000);
             for (int16_t id : {0, 1, 2}) {
                 fixture::Channel channel;
                 channel.id = id;
                 channel.encodedOverride = Bytes(1000, 7);
                 layer.channels.push_back(channel);
             }
             psd.layers = {layer};
             return psd.build();
         },
         0, FLT_ERR_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = c.build();
        const LiveCounts before = LiveCounts::now();
        // The host asks fltInfo for the layer's size first: that costs little.
        const robust::InfoOutcome described = info(bytes, true, c.layer);
        EXPECT_EQ(described.result, FLT_SUCCESS);
        EXPECT_LT(described.peakBytes, kSmallPeak);
        const robust::LoadOutcome load = loadLayer(bytes, c.layer, described.info.width, 1, true);
        EXPECT_EQ(load.result, c.result);
        EXPECT_EQ(load.sink.rows, 0);
        EXPECT_LT(load.peakBytes, kSmallPeak);
        EXPECT_LE(load.peakBytes, krnMemBudget());
        EXPECT_EQ(LiveCounts::now(), before);
    }
    EXPECT_LT(fixture::hostile::layerBomb().size(), 200u);
    EXPECT_LT(fixture::hostile::layerBomb24Channels().size(), 300u);
}

// Planes are made for the colour channels and the transparency only: masks
// and other channels are passed over unread.
TEST(LayerPlanes, OnlyComposedChannelsTakeMemory)
{
    constexpr int32_t side = 256;
    constexpr size_t plane = size_t{side} * side;
    Layer layer = Layer::at(0, 0, side, side);
    layer.maskRect = std::vector<int32_t>{0, 0, side, side};
    layer.flatChannel(-1, 200, 1).flatChannel(0, 10, 1).flatChannel(1, 20, 0).flatChannel(2, 30, 1);
    layer.flatChannel(-2, 99, 1);
    for (int16_t id = 5; id < 13; ++id)
        layer.flatChannel(id, static_cast<uint8_t>(id), id % 2);
    Psd psd = Psd::rgb(side, side);
    psd.flatPlanes(0);
    psd.layers = {layer};
    const Bytes bytes = psd.build();

    for (bool withAlpha : {false, true}) {
        SCOPED_TRACE(withAlpha ? "with transparency" : "without transparency");
        const LiveCounts before = LiveCounts::now();
        const robust::LoadOutcome load = loadLayer(bytes, 0, side, side, withAlpha);
        ASSERT_EQ(load.result, FLT_SUCCESS);
        ASSERT_EQ(load.sink.rows, side);
        const std::vector<uint8_t>& first = load.sink.kept;
        EXPECT_EQ(first[0], 10);
        EXPECT_EQ(first[1], 20);
        EXPECT_EQ(first[2], 30);
        EXPECT_EQ(load.alphaPixels.empty(), !withAlpha);
        if (withAlpha) {
            EXPECT_EQ(load.alphaPixels[0], 200);
        }
        // Three colour planes (and the transparency's), the 24-bit layer
        // bitmap (and the transparency's copy): a plane for each of the 13
        // channels would be 13 planes.
        const size_t planes = withAlpha ? 4 : 3;
        const size_t expected = planes * plane + 3 * plane + (withAlpha ? plane : 0);
        EXPECT_GE(load.peakBytes, expected);
        EXPECT_LT(load.peakBytes, expected + plane);
        EXPECT_EQ(LiveCounts::now(), before);
    }
}

// A load that needs more than the budget is refused with FLT_ERR_TOO_LARGE,
// its peak within the budget; with the default budget it loads.
TEST(LoadBudget, LoadsAboveTheBudgetAreTooLarge)
{
    constexpr int32_t side = 512;
    Psd psd = Psd::rgb(side, side);
    psd.compression = 1;
    psd.flatPlanes(40);
    psd.layers = {Layer::at(0, 0, side, side).flatChannel(-1, 255, 1).flatChannel(0, 1, 1).flatChannel(1, 2, 1)
                      .flatChannel(2, 3, 1)};
    const Bytes bytes = psd.build();
    constexpr size_t budget = size_t{1} << 20;  // less than four planes and the bitmap

    const size_t previous = krnMemSetBudget(budget);
    const LiveCounts before = LiveCounts::now();
    const robust::LoadOutcome refused = loadLayer(bytes, 0, side, side, true);
    const robust::LoadOutcome merged = loadMerged(bytes, 24, side, side);
    const robust::InfoOutcome described = info(bytes, true, 0);
    krnMemSetBudget(previous);
    EXPECT_EQ(refused.result, FLT_ERR_TOO_LARGE);
    EXPECT_LE(refused.peakBytes, budget);
    EXPECT_GT(refused.peakBytes, budget / 2);
    EXPECT_EQ(merged.result, FLT_SUCCESS) << "the merged image streams in rows";
    EXPECT_LE(merged.peakBytes, budget);
    EXPECT_EQ(described.result, FLT_SUCCESS);
    EXPECT_EQ(LiveCounts::now(), before);

    const robust::LoadOutcome loaded = loadLayer(bytes, 0, side, side, true);
    EXPECT_EQ(loaded.result, FLT_SUCCESS);
    EXPECT_GT(loaded.peakBytes, budget);
}

TEST(FormatLimits, SidesBeyondThirtyThousandAreRefused)
{
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t result;
    };
    auto rgb = [](uint32_t width, uint32_t height) {
        Psd psd = Psd::rgb(width, height);
        psd.compression = 1;
        psd.rawImageData = Bytes(64, 0);
        return psd.build();
    };
    const std::vector<Case> cases = {
        {"30,000 x 30,000", rgb(30000, 30000), FLT_SUCCESS},
        {"width 30,001", rgb(30001, 10), FLT_ERR_FORMAT},
        {"height 30,001", rgb(10, 30001), FLT_ERR_FORMAT},
        {"width 0x7FFFFFFF", rgb(0x7FFFFFFFu, 1), FLT_ERR_FORMAT},
        {"width 0x80000000", rgb(0x80000000u, 1), FLT_ERR_FORMAT},
        {"height 0xFFFFFFFF", rgb(1, 0xFFFFFFFFu), FLT_ERR_FORMAT},
        {"bitmap of width 0x7FFFFFFF", fixture::hostile::wideBitmap(), FLT_ERR_FORMAT},
        {"gray 1,000,000 x 3,000 of zero byte counts", fixture::hostile::mergedZeroCounts(1000000, 3000, true),
         FLT_ERR_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LiveCounts before = LiveCounts::now();
        const robust::InfoOutcome described = info(c.bytes);
        EXPECT_EQ(described.result, c.result);
        EXPECT_LT(described.peakBytes, kSmallPeak);
        if (c.result != FLT_SUCCESS) {
            const robust::LoadOutcome load = loadMerged(c.bytes, 8, 16, 1);
            EXPECT_EQ(load.result, FLT_ERR_FORMAT);
            EXPECT_LT(load.peakBytes, kSmallPeak);
        }
        EXPECT_EQ(LiveCounts::now(), before);
    }
    EXPECT_LT(fixture::hostile::wideBitmap().size(), 128u);
}

// Packed merged data whose byte counts add up, channel by channel, to less
// than PackBits rows of the image's width can take are refused before a row
// is delivered; a sound file with a row that ends early still loads, the
// rest of that row zero.
TEST(MergedRatioGuard, ByteCountsThatCannotBeTheImageAreRefused)
{
    auto gray = [](uint32_t width, std::vector<uint16_t> counts, Bytes rows) {
        Psd psd = Psd::gray(width, static_cast<uint32_t>(counts.size()));
        psd.compression = 1;
        fixture::ByteWriter w;
        for (uint16_t count : counts)
            w.u16(count);
        w.bytes(rows);
        psd.rawImageData = w.data;
        return psd.build();
    };
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t bitsPerPixel;
        int32_t width, height;
        int32_t result;
        int32_t rows;
    };
    const std::vector<Case> cases = {
        {"RGB 30,000 x 30,000 of zero byte counts", fixture::hostile::mergedZeroCounts(30000, 30000, false), 24,
         30000, 30000, FLT_ERR_READ, 0},
        {"gray 30,000 x 3,000 of zero byte counts", fixture::hostile::mergedZeroCounts(30000, 3000, true), 8, 30000,
         3000, FLT_ERR_READ, 0},
        // 200 bytes a row take at least two packets, four bytes.
        {"every row one run of 128 of 200 bytes", gray(200, {2, 2}, Bytes{0x81, 7, 0x81, 7}), 8, 200, 2,
         FLT_ERR_READ, 0},
        {"rows of a sound file, one of them empty", gray(4, {5, 0, 2}, Bytes{3, 1, 2, 3, 4, 0xFD, 9}), 8, 4, 3,
         FLT_SUCCESS, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LiveCounts before = LiveCounts::now();
        robust::MemoryInput input(c.bytes);
        robust::LoadRequest request;
        request.bitsPerPixel = c.bitsPerPixel;
        request.width = c.width;
        request.height = c.height;
        request.keepRows = c.result == FLT_SUCCESS;
        const robust::LoadOutcome load = robust::loadName(input.name(), request);
        EXPECT_EQ(load.result, c.result);
        EXPECT_EQ(load.sink.rows, c.rows);
        EXPECT_LT(load.peakBytes, kSmallPeak);
        if (c.result == FLT_SUCCESS) {
            EXPECT_EQ(load.sink.kept, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 9, 9, 9, 9}));
        }
        EXPECT_EQ(LiveCounts::now(), before);
    }
}

// 32,767 empty layer records (1.1 MB): described, and any of them loaded as
// an empty layer, within little memory.
TEST(LayerCount, ThirtyTwoThousandEmptyRecords)
{
    const Bytes bytes = fixture::hostile::emptyLayerRecords(32767);
    const robust::InfoOutcome described = info(bytes);
    ASSERT_EQ(described.result, FLT_SUCCESS);
    EXPECT_EQ(described.info.layers, 32767);
    const robust::InfoOutcome last = info(bytes, true, 32766);
    EXPECT_EQ(last.result, FLT_SUCCESS);
    EXPECT_EQ(last.info.width, 0);
    EXPECT_LT(last.peakBytes, kSmallPeak);
    const robust::LoadOutcome load = loadLayer(bytes, 32766, 1, 1, false);
    EXPECT_EQ(load.result, FLT_SUCCESS);
    EXPECT_EQ(load.sink.rows, 0);
    EXPECT_LT(load.peakBytes, kSmallPeak);
}

}  // namespace
