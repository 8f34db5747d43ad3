// The layer-and-mask section of a save: checks before anything is written,
// records and their sizes, names, rectangles, channel data and lengths, and
// the fault sweeps over a layered save.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "psd/field_writer.h"
#include "filter/save/layer_writer.h"
#include "filter/save/row_packer.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"
#include "tests/support/save_fixture.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::fileExists;
using fixture::layerInfoAt;
using fixture::LiveCounts;
using fixture::OwnedBitmap;
using fixture::OwnedList;
using fixture::parseSaved;
using fixture::RecordingScope;
using fixture::SavedLayer;
using fixture::SavedPsd;
using fixture::testSaveCall;
using fixture::TempFile;

// Pixel (x, y) of a 24-bit layer numbered `seed`: (seed + 10x, 50 + 3y, 255 - x - y).
void paintLayer(OwnedBitmap& b, int seed)
{
    // The casts keep the low eight bits, so wide layers wrap: with seed 1, x = 30 gives 301,
    // stored as 45. Each channel follows its own formula, so planes written in the wrong order do
    // not compare equal.
    for (int32_t y = 0; y < b.bitmap.height; ++y)
        for (int32_t x = 0; x < b.bitmap.width; ++x) {
            uint8_t* p = b.row(y) + 3 * x;
            p[0] = static_cast<uint8_t>(seed + 10 * x);
            p[1] = static_cast<uint8_t>(50 + 3 * y);
            p[2] = static_cast<uint8_t>(255 - x - y);
        }
}

// One plane of a bitmap's rows, from the top, one byte a sample.
Bytes planeOf(OwnedBitmap& b, int channel, int channels)
{
    // Steps over `channels` bytes a pixel and stops at the width, so padding at the end of a row
    // never enters the result. It suits bitmaps with one byte a sample, not 1-bit ones.
    Bytes out;
    for (int32_t y = 0; y < b.bitmap.height; ++y)
        for (int32_t x = 0; x < b.bitmap.width; ++x)
            out.push_back(b.row(y)[x * channels + channel]);
    return out;
}

// A layered save through fltSave with the test's callbacks.
struct LayeredSave {
    OwnedBitmap image;
    OwnedList list;
    // Filled in step with the list by add, so entry i describes layer i. Its size is also the
    // layer count that call passes on.
    std::vector<LayerInfo> infos;
    TempFile file;
    // When false, the save gets a null layerInfos while the list and the count stay as they are.
    bool withInfos = true;

    LayeredSave(int32_t width, int32_t height, int32_t bpp) : image(width, height, bpp)
    {
        krnBitmapGrayPalette(image.get());
    }
    void add(OwnedBitmap& layer, const LayerInfo& info)
    {
        list.add(layer.get());
        infos.push_back(info);
    }
    // The call points into the infos vector, so layers have to be added before it is made: a later
    // push_back may move the storage and leave layerInfos dangling.
    SaveCall call(int32_t bpp)
    {
        SaveCall c = testSaveCall(file.path(), image.get(), bpp);
        c.layerList = list.list;
        c.layerInfos = withInfos ? infos.data() : nullptr;
        c.layerCount = static_cast<int32_t>(infos.size());
        return c;
    }
    int32_t save(int32_t bpp, fixture::SaveRecorder* seen = nullptr)
    {
        // The scope has to surround fltSave, because it is where the test's callbacks record what
        // they see. The recorder is copied out before the scope ends.
        RecordingScope scope;
        SaveCall c = call(bpp);
        const int32_t result = fltSave(&c);
        if (seen)
            *seen = scope.recorder;
        return result;
    }
    SavedPsd parse() const { return parseSaved(file.read()); }
};

TEST(LayerChecks, CountDifferentFromTheListIsRefusedBeforeAnythingIsWritten)
{
    OwnedBitmap layer(2, 2, 24);
    OwnedList list;
    // One bitmap added three times is enough, as only the number of entries matters here.
    for (int i = 0; i < 3; ++i)
        list.add(layer.get());

    // Refused before the file is created, and released: a file already
    // there holds what it held before.
    struct Case {
        int32_t count;
        int32_t bpp;
    };
    // The list holds three layers: the counts 2 and 4 miss it by one on either side, and the last
    // case has the right count but asks for a 1-bit save, which cannot carry layers.
    for (const Case c : {Case{2, 24}, Case{4, 24}, Case{3, 1}}) {
        for (const bool existing : {false, true}) {
            TempFile out;
            if (existing)
                out.write(Bytes{'p', 'r', 'e', 'f', 'i', 'x'});
            OwnedBitmap source(4, 4, c.bpp);
            // Counted after the source bitmap exists, so that the comparison below shows only what
            // the save itself left behind.
            const LiveCounts before = LiveCounts::now();
            RecordingScope scope;
            SaveCall save = testSaveCall(out.path(), source.get(), c.bpp);
            save.layerList = list.list;
            save.layerCount = c.count;
            EXPECT_EQ(fltSave(&save), FLT_ERR_LAYER_REQUEST) << c.count << " " << c.bpp;
            if (existing)
                EXPECT_EQ(out.read(), (Bytes{'p', 'r', 'e', 'f', 'i', 'x'}));
            else
                EXPECT_FALSE(fileExists(out.path()));
            // The release callback runs once even though no row was ever asked for, so a host can
            // rely on it for its cleanup after a refusal too.
            EXPECT_EQ(scope.recorder.releaseCalls, 1);
            EXPECT_EQ(scope.recorder.rowCalls, 0);
            EXPECT_EQ(LiveCounts::now(), before);
        }
    }

    // Depths fltSave refuses before the plan sees them are refused by the
    // plan too, which then holds nothing.
    OwnedBitmap image(4, 4, 24);
    TempFile unused;
    // The count is right and only the depth of 16 bits is wrong, so the refusal can come from
    // nothing but the depth. The plan is asked directly, without fltSave in between.
    SaveCall call = testSaveCall(unused.path(), image.get(), 16);
    call.layerList = list.list;
    call.layerCount = 3;
    LayerPlan plan{};
    EXPECT_EQ(psdPlanLayerSection(&call, 1, &plan), FLT_ERR_LAYER_REQUEST);
    // A refused plan has no layers and no array, so there is nothing for the caller to free.
    EXPECT_EQ(plan.layerCount, 0);
    EXPECT_EQ(plan.layers, nullptr);
}

TEST(LayerChecks, LayersThatCannotBeWrittenAreRefusedBeforeTheFileIsCreated)
{
    struct Case {
        const char* what;
        int32_t saveBits;
        int32_t layerWidth, layerHeight, layerBits;
        int32_t alphaWidth, alphaHeight, alphaBits;  // 0 width: no transparency bitmap
        int32_t left;
        int32_t expected;
    };
    // The transparency of 2 x 3 has as many pixels as its 3 x 2 layer, so comparing areas would
    // not find the fault; both sides must match. In the last case the left edge INT32_MAX - 1 plus
    // the width 3 gives INT32_MAX + 2, which a 32-bit right edge cannot hold.
    const Case cases[] = {
        {"24-bit layer in an 8-bit save", 8, 3, 2, 24, 0, 0, 0, 0, FLT_ERR_LAYER_REQUEST},
        {"layer wider than the format allows", 24, 30001, 1, 24, 0, 0, 0, 0, FLT_ERR_TOO_WIDE},
        {"transparency of another size", 24, 3, 2, 24, 2, 3, 8, 0, FLT_ERR_LAYER_REQUEST},
        {"transparency of 4 bits", 8, 3, 2, 8, 3, 2, 4, 0, FLT_ERR_LAYER_REQUEST},
        {"right edge beyond 32 bits", 24, 3, 2, 24, 0, 0, 0, INT32_MAX - 1, FLT_ERR_LAYER_REQUEST},
    };
    for (const Case& c : cases) {
        LayeredSave save(4, 4, c.saveBits);
        OwnedBitmap layer(c.layerWidth, c.layerHeight, c.layerBits);
        LayerInfo info = layerInfoAt(c.left, 0, "x");
        // Declared outside the if because info keeps only a pointer to the bitmap, which must
        // still exist when the save runs.
        std::unique_ptr<OwnedBitmap> alpha;
        if (c.alphaWidth) {
            alpha = std::make_unique<OwnedBitmap>(c.alphaWidth, c.alphaHeight, c.alphaBits);
            info.alphaBitmap = alpha->get();
        }
        save.add(layer, info);
        // Taken when the layer and its transparency are already allocated, so they count on both
        // sides of the comparison.
        const LiveCounts before = LiveCounts::now();
        fixture::SaveRecorder seen;
        EXPECT_EQ(save.save(c.saveBits, &seen), c.expected) << c.what;
        EXPECT_FALSE(fileExists(save.file.path())) << c.what;
        EXPECT_EQ(seen.releaseCalls, 1) << c.what;
        EXPECT_EQ(LiveCounts::now(), before) << c.what;
    }
}

TEST(LayerChecks, NoListWritesTheEmptySection)
{
    OwnedBitmap image(3, 2, 24);
    TempFile file;
    RecordingScope scope;
    SaveCall call = testSaveCall(file.path(), image.get(), 24);
    call.layerCount = 2;  // without a list there is nothing to write
    ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    const SavedPsd psd = parseSaved(file.read());
    // The count of 2 given above leaves no trace: the section is its length field alone.
    EXPECT_EQ(psd.layerSectionLength, 0u);
}

TEST(LayerRecords, ChannelsAndRecordFields)
{
    struct Case {
        int32_t bpp;
        std::vector<int16_t> ids;
    };
    // Channel -1 is the transparency and comes first, although neither layer supplies a bitmap for
    // it. An 8-bit layer adds one color channel, a 24-bit layer three.
    for (const Case& c : {Case{8, {-1, 0}}, Case{24, {-1, 0, 1, 2}}}) {
        LayeredSave save(6, 5, c.bpp);
        OwnedBitmap a(3, 2, c.bpp), b(1, 4, c.bpp);
        // layerInfoAt takes left before top. This layer is 3 x 2 at left 1 and top 2, so its right
        // edge is 1 + 3 = 4 and its bottom 2 + 2 = 4.
        save.add(a, layerInfoAt(1, 2, "first", 200, "mul ", 1));
        // This layer starts one pixel left of the image and is one wide, so its right edge is 0.
        // The rectangle is stored as given and not clipped to the image; its bottom, 3 + 4 = 7,
        // also lies beyond the image's 5 rows.
        save.add(b, layerInfoAt(-1, 3, "second", 17, "diss"));
        ASSERT_EQ(save.save(c.bpp), FLT_SUCCESS);
        const SavedPsd psd = save.parse();
        ASSERT_EQ(psd.layerCount, 2);
        const SavedLayer& first = psd.layers[0];
        EXPECT_EQ(first.top, 2);
        EXPECT_EQ(first.left, 1);
        EXPECT_EQ(first.bottom, 4);
        EXPECT_EQ(first.right, 4);
        EXPECT_EQ(first.blendKey, "mul ");
        EXPECT_EQ(first.opacity, 200);
        EXPECT_EQ(first.clipping, 1);
        EXPECT_EQ(psd.layers[1].left, -1);
        EXPECT_EQ(psd.layers[1].right, 0);
        EXPECT_EQ(psd.layers[1].bottom, 7);
        EXPECT_EQ(psd.layers[1].blendKey, "diss");
        EXPECT_EQ(psd.layers[1].opacity, 17);
        for (const SavedLayer& layer : psd.layers) {
            std::vector<int16_t> ids;
            for (const auto& channel : layer.channels)
                ids.push_back(channel.id);
            EXPECT_EQ(ids, c.ids);
            EXPECT_EQ(layer.blendSignature, "8BIM");
            EXPECT_EQ(layer.flags, 9);
            EXPECT_EQ(layer.filler, 0);
            EXPECT_EQ(layer.maskLength, 0u);
            // Ten ranges of four bytes each, compared one by one below.
            EXPECT_EQ(layer.blendingLength, 40u);
            Bytes ranges;
            for (int k = 0; k < 10; ++k)
                ranges.insert(ranges.end(), {0, 0, 0xFF, 0xFF});
            EXPECT_EQ(layer.blendingRanges, ranges);
            // Record: 34 bytes, 6 a channel, the extra data.
            EXPECT_EQ(layer.recordSize, 34 + 6 * c.ids.size() + layer.extraLength);
            // The two fours are the length fields of the mask and of the blending ranges. For
            // "first" the name takes a length byte and five characters, padded from 6 to 8 bytes,
            // so the extra data is 4 + 4 + 40 + 8 = 56 and a record with four channels has 34 + 24
            // + 56 = 114 bytes.
            EXPECT_EQ(layer.extraLength, 4 + 4 + 40 + layer.nameField.size());
        }
    }
}

TEST(LayerRecords, TransposedBitmapGetsTheRotatedRectangle)
{
    LayeredSave save(60, 130, 8);
    OwnedBitmap layer(100, 40, 8);
    krnBitmapGrayPalette(layer.get());
    // The largest sample is 99 + 3 * 39 = 216, so nothing wraps and neighbors in a row or a column
    // differ, which makes a wrong turn visible.
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 100; ++x)
            layer.row(y)[x] = static_cast<uint8_t>(x + 3 * y);
    // Only the tag changes; the stored rows stay 100 wide and 40 high. Orientation 6 swaps the
    // sides, so the saved layer is 40 wide and 100 high: from left 10 to 50 and from top 20 to
    // 120.
    layer.bitmap.orientation = 6;
    save.add(layer, layerInfoAt(10, 20, "turned"));
    ASSERT_EQ(save.save(8), FLT_SUCCESS);
    const SavedPsd psd = save.parse();
    const SavedLayer& saved = psd.layers.at(0);
    EXPECT_EQ(saved.top, 20);
    EXPECT_EQ(saved.left, 10);
    EXPECT_EQ(saved.bottom, 120);
    EXPECT_EQ(saved.right, 50);

    // The channel holds the image the bitmap shows, and the opaque
    // transparency has the same shape.
    BitmapHandle upright{};
    // The expected image is made from a copy, so the layer's own pixels and orientation stay as
    // they were. The copy is then turned in place, as source and target are the same handle.
    ASSERT_EQ(krnBitmapCopy(&upright, layer.get(), FLT_BITMAP_SIZE_TAG), FLT_SUCCESS);
    ASSERT_EQ(krnBitmapReorient(&upright, &upright, FLT_BITMAP_SIZE_TAG, 1), FLT_SUCCESS);
    ASSERT_EQ(upright.width, 40);
    Bytes expected;
    // Each row is taken up to its 40 pixels, leaving out padding at the end of the line.
    for (int32_t y = 0; y < upright.height; ++y)
        expected.insert(expected.end(), krnBitmapRow(&upright, y), krnBitmapRow(&upright, y) + 40);
    krnBitmapFree(&upright);
    EXPECT_EQ(saved.channels[1].samples, expected);
    EXPECT_EQ(saved.channels[0].samples, Bytes(40 * 100, 255));
}

TEST(LayerRecords, SectionLengthsAreEvenAndConsistent)
{
    // A 4 x 1 layer with samples 1 2 3 4 packs to 5 bytes (odd); all alike to 2 (even).
    for (bool odd : {true, false}) {
        LayeredSave save(4, 1, 8);
        OwnedBitmap layer(4, 1, 8);
        // Four different samples need a header byte and four literals, four equal ones a header
        // and one value. With the compression word and one row count, the gray channel takes 9 or
        // 6 bytes, and the opaque transparency 6 in both cases.
        const Bytes samples = odd ? Bytes{1, 2, 3, 4} : Bytes{9, 9, 9, 9};
        std::memcpy(layer.row(0), samples.data(), 4);
        save.add(layer, layerInfoAt(0, 0, "abc"));
        ASSERT_EQ(save.save(8), FLT_SUCCESS);
        const SavedPsd psd = save.parse();
        // Layer count 2, record 34 + 12 + 52 = 98, transparency 6 and gray channel 9 make 115
        // bytes, padded to 116; with the inner length field the section is 120. In the even case
        // the sum is 112 and the section 116.
        EXPECT_EQ(psd.layerSectionLength % 2, 0u);
        EXPECT_EQ(psd.layerSectionLength, psd.layerInfoLength + 4);
        // The section's length does not count its own four-byte field, hence the 4 added here.
        const size_t sectionEnd = psd.layerSectionAt + 4 + psd.layerSectionLength;
        EXPECT_EQ(sectionEnd, psd.imageDataAt);
        // The lengths include the pad byte, so a reader that skips by them lands on the image
        // data, while the channel data ends one byte earlier in the odd case.
        EXPECT_EQ(sectionEnd - psd.layerDataEnd, odd ? 1u : 0u) << "pad byte";
        if (odd) {
            EXPECT_EQ(save.file.read().at(psd.layerDataEnd), 0);
        }
    }
}

TEST(LayerRecords, PackedChannelLengthCountsWordTableAndRows)
{
    LayeredSave save(8, 8, 24);
    OwnedBitmap a(7, 5, 24), b(3, 3, 24);
    paintLayer(a, 1);
    paintLayer(b, 2);
    save.add(a, layerInfoAt(0, 0, "a"));
    save.add(b, layerInfoAt(2, 2, "b"));
    ASSERT_EQ(save.save(24), FLT_SUCCESS);
    const SavedPsd psd = save.parse();
    for (const SavedLayer& layer : psd.layers)
        for (const auto& channel : layer.channels) {
            // The row counts exist only for packed channels, so the sums below mean nothing unless
            // this holds.
            ASSERT_EQ(channel.compression, 1);
            size_t packed = 0;
            for (uint16_t count : channel.rowCounts)
                packed += count;
            EXPECT_EQ(channel.rowCounts.size(), size_t(layer.height()));
            // The compression word takes 2 bytes and each row 2 more in the table: the 7 x 5 layer
            // has 2 + 10 bytes before its packed rows.
            EXPECT_EQ(channel.length, 2 + 2 * layer.height() + packed);
            // The length in the record is also compared with the bytes found in the channel data,
            // since the two stand in different places of the file and must agree for the next
            // channel to be found.
            EXPECT_EQ(channel.length, channel.dataBytes);
        }
    // Channels 0, 1, 2 carry red, green and blue.
    EXPECT_EQ(psd.layers[0].channels[1].samples, planeOf(a, 0, 3));
    // The transparency is entry 0 of the parsed channels, so plane k of the bitmap is found in
    // entry k + 1.
    EXPECT_EQ(psd.layers[0].channels[2].samples, planeOf(a, 1, 3));
    EXPECT_EQ(psd.layers[0].channels[3].samples, planeOf(a, 2, 3));
    EXPECT_EQ(psd.layers[1].channels[1].samples, planeOf(b, 0, 3));
    EXPECT_EQ(psd.layers[1].channels[0].samples, Bytes(9, 255));
}

TEST(LayerNames, EmptyNamesAreGeneratedFromTheIndex)
{
    LayeredSave save(2, 2, 8);
    OwnedBitmap layer(1, 1, 8);
    // Thirteen layers take the index to two digits; the bitmap can be the same one each time
    // because only the names are looked at.
    for (int i = 0; i < 13; ++i)
        save.add(layer, layerInfoAt(0, 0, ""));
    ASSERT_EQ(save.save(8), FLT_SUCCESS);
    const SavedPsd psd = save.parse();
    ASSERT_EQ(psd.layers.size(), 13u);
    // The index is filled with a blank on the left, so one and two digits give names of the same
    // length.
    EXPECT_EQ(psd.layers[0].name, "KOLT  0");
    EXPECT_EQ(psd.layers[9].name, "KOLT  9");
    EXPECT_EQ(psd.layers[12].name, "KOLT 12");
    // Seven characters and the length byte make exactly 8, a multiple of four, so no padding
    // follows.
    EXPECT_EQ(psd.layers[12].nameField, (Bytes{7, 'K', 'O', 'L', 'T', ' ', '1', '2'}));
}

TEST(LayerNames, NothingAfterTheTerminatorIsCopied)
{
    LayeredSave save(2, 2, 8);
    OwnedBitmap layer(1, 1, 8);
    LayerInfo info = layerInfoAt(0, 0);
    // The whole array is filled first, so that whatever is copied from behind the terminator shows
    // up as X in the file.
    std::memset(info.name, 'X', sizeof info.name);
    // Seven bytes take the terminator along with the six letters.
    std::memcpy(info.name, "Ground", 7);
    save.add(layer, info);
    LayerInfo longest = layerInfoAt(0, 0);
    std::memset(longest.name, 'n', 255);
    longest.name[255] = '\0';
    save.add(layer, longest);
    LayerInfo unterminated = layerInfoAt(0, 0);
    // All 256 bytes are letters and there is no terminator. The name must end at 255 characters,
    // the most a one-byte length can state, without reading past the array.
    std::memset(unterminated.name, 'u', 256);
    save.add(layer, unterminated);
    LayerInfo three = layerInfoAt(0, 0, "abc");
    save.add(layer, three);
    ASSERT_EQ(save.save(8), FLT_SUCCESS);
    const SavedPsd psd = save.parse();

    EXPECT_EQ(psd.layers[0].name, "Ground");
    // Length byte and name make 7 bytes; the eighth is a zero and not the X that follows in the
    // array.
    EXPECT_EQ(psd.layers[0].nameField, (Bytes{6, 'G', 'r', 'o', 'u', 'n', 'd', 0}));
    // 255 characters fill the largest field, 256 bytes: extra data 304.
    EXPECT_EQ(psd.layers[1].name, std::string(255, 'n'));
    EXPECT_EQ(psd.layers[1].nameField.size(), 256u);
    // The sum is 4 + 4 + 40 + 256, and with two channels the record comes to 34 + 12 + 304 = 350
    // bytes.
    EXPECT_EQ(psd.layers[1].extraLength, 304u);
    EXPECT_EQ(psd.layers[1].recordSize, 34u + 6 * 2 + 304);
    EXPECT_EQ(psd.layers[2].name, std::string(255, 'u'));
    // A length byte and three characters take exactly 4 bytes.
    EXPECT_EQ(psd.layers[3].nameField, (Bytes{3, 'a', 'b', 'c'}));
}

TEST(LayerDefaults, WithoutLayerInfosEveryLayerIsPlainAndOpaque)
{
    LayeredSave save(5, 3, 24);
    OwnedBitmap whole(5, 3, 24), smaller(2, 1, 24);
    paintLayer(whole, 7);
    paintLayer(smaller, 9);
    // Position, name, opacity, blend key and clipping all differ from the defaults, so a value
    // taken from these infos would fail a check below.
    save.add(whole, layerInfoAt(3, 3, "ignored", 10, "diss", 1));
    save.add(smaller, layerInfoAt(3, 3, "ignored", 10, "diss", 1));
    // The infos stay in the vector, so the layer count is still 2; only the pointer to them is
    // withheld.
    save.withInfos = false;
    ASSERT_EQ(save.save(24), FLT_SUCCESS);
    const SavedPsd psd = save.parse();
    ASSERT_EQ(psd.layers.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const SavedLayer& layer = psd.layers[i];
        EXPECT_EQ(layer.blendKey, "norm");
        EXPECT_EQ(layer.opacity, 255);
        EXPECT_EQ(layer.clipping, 0);
        // Without an info the name is generated from the index, just as it is for an empty name.
        EXPECT_EQ(layer.name, "KOLT  " + std::to_string(i));
        EXPECT_EQ(layer.top, 0);
        EXPECT_EQ(layer.left, 0);
        EXPECT_EQ(layer.channels[0].samples, Bytes(size_t(layer.width() * layer.height()), 255));
    }
    // The whole image's rectangle; a smaller bitmap keeps its own size, so
    // that its record and its channel data agree.
    EXPECT_EQ(psd.layers[0].right, 5);
    EXPECT_EQ(psd.layers[0].bottom, 3);
    EXPECT_EQ(psd.layers[1].right, 2);
    EXPECT_EQ(psd.layers[1].bottom, 1);
    EXPECT_EQ(psd.layers[1].channels[1].samples, planeOf(smaller, 0, 3));
}

TEST(LayerTransparency, SuppliedPlanesAreWritten)
{
    LayeredSave save(6, 4, 24);
    OwnedBitmap eight(5, 3, 24), one(10, 2, 24), noStorage(2, 2, 24);
    OwnedBitmap alpha8(5, 3, 8), alpha1(10, 2, 1);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x)
            alpha8.row(y)[x] = static_cast<uint8_t>(20 * x + y);
    // The highest bit is the leftmost pixel and a set bit is opaque: 0xB1 and 0xC0 give 255, 0,
    // 255, 255, 0, 0, 0, 255 and then 255, 255. Ten pixels use only the top two bits of the second
    // byte.
    alpha1.row(0)[0] = 0xB1;  // 1011 0001 11..
    alpha1.row(0)[1] = 0xC0;
    // 0x0F and 0x40 give four zeros, four times 255, then 0 and 255. The second row starts on a
    // new byte and does not carry on in the bits the first left over.
    alpha1.row(1)[0] = 0x0F;
    alpha1.row(1)[1] = 0x40;
    BitmapHandle empty{};
    ASSERT_EQ(krnBitmapInit(&empty, FLT_BITMAP_SIZE_TAG, 2, 2, 8), FLT_SUCCESS);  // no storage: opaque

    LayerInfo i8 = layerInfoAt(0, 0, "eight");
    i8.alphaBitmap = alpha8.get();
    LayerInfo i1 = layerInfoAt(0, 0, "one");
    i1.alphaBitmap = alpha1.get();
    LayerInfo i0 = layerInfoAt(0, 0, "none");
    i0.alphaBitmap = &empty;
    save.add(eight, i8);
    save.add(one, i1);
    save.add(noStorage, i0);
    ASSERT_EQ(save.save(24), FLT_SUCCESS);
    const SavedPsd psd = save.parse();

    EXPECT_EQ(psd.layers[0].channels[0].compression, 1);
    EXPECT_EQ(psd.layers[0].channels[0].samples, planeOf(alpha8, 0, 1));

    // A 1-bit plane goes raw, one byte a pixel, as long as its provisional length says.
    const auto& raw = psd.layers[1].channels[0];
    EXPECT_EQ(raw.compression, 0);
    // Two bytes of compression word and 10 x 2 samples: 22. A raw channel has no table of row
    // counts.
    EXPECT_EQ(raw.length, 2u + 10 * 2);
    EXPECT_EQ(raw.dataBytes, raw.length);
    const Bytes expected = {255, 0, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 255};
    EXPECT_EQ(raw.samples, expected);

    // A transparency bitmap without storage is treated like a missing one, not refused: all four
    // pixels of the 2 x 2 layer are opaque.
    EXPECT_EQ(psd.layers[2].channels[0].samples, Bytes(4, 255));
}

TEST(LayerEdges, EmptyLayerBitmapsHaveRawChannelsWithoutRows)
{
    LayeredSave save(4, 4, 24);
    // One bitmap has columns but no rows, the other rows but no columns; either way there is no
    // pixel to write.
    OwnedBitmap wide(3, 0, 24), tall(0, 2, 24), normal(2, 2, 24);
    paintLayer(normal, 3);
    save.add(wide, layerInfoAt(1, 1, "wide"));
    save.add(tall, layerInfoAt(2, 2, "tall"));
    save.add(normal, layerInfoAt(0, 0, "normal"));
    ASSERT_EQ(save.save(24), FLT_SUCCESS);
    const SavedPsd psd = save.parse();
    for (int i = 0; i < 2; ++i)
        for (const auto& channel : psd.layers[i].channels) {
            // The two bytes are the compression word. The layer with two rows gets no row counts
            // either, which is why the channels are raw and not packed.
            EXPECT_EQ(channel.length, 2u);
            EXPECT_EQ(channel.compression, 0);
            EXPECT_EQ(channel.dataBytes, 2u);
        }
    // The rectangle keeps the two rows although there are no samples for them.
    EXPECT_EQ(psd.layers[1].bottom - psd.layers[1].top, 2);
    // The layer after the empty ones is read back whole, which needs the lengths of the channels
    // before it to be exact.
    EXPECT_EQ(psd.layers[2].channels[1].samples, planeOf(normal, 0, 3));
}

TEST(LayerEdges, GrayLayersOfAnIndexedOrGrayImage)
{
    LayeredSave save(3, 3, 8);
    OwnedBitmap gray(3, 2, 8);
    krnBitmapGrayPalette(gray.get());
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x)
            gray.row(y)[x] = static_cast<uint8_t>(x * 100 + y);
    save.add(gray, layerInfoAt(0, 1, "g"));
    ASSERT_EQ(save.save(8), FLT_SUCCESS);
    const SavedPsd psd = save.parse();
    // Mode 1 is grayscale; LayeredSave has given the image a gray palette.
    EXPECT_EQ(psd.mode, 1);
    // The samples are 100x + y, at most 201, so they fit a byte and appear unchanged.
    EXPECT_EQ(psd.layers[0].channels[1].samples, (Bytes{0, 100, 200, 1, 101, 201}));
}

// A layered save touching every part of the writer: 24 bits, several sizes,
// a supplied 8-bit and a 1-bit transparency, an empty layer.
struct SweepSave {
    // The infos hold pointers to the transparency bitmaps, so those are kept here beside the save
    // and live as long as it can be repeated.
    LayeredSave save{6, 5, 24};
    OwnedBitmap a{4, 3, 24}, b{2, 5, 24}, c{0, 0, 24};
    OwnedBitmap alphaA{4, 3, 8}, alphaB{2, 5, 1};
    SweepSave()
    {
        paintLayer(save.image, 0);
        paintLayer(a, 1);
        paintLayer(b, 2);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 4; ++x)
                alphaA.row(y)[x] = static_cast<uint8_t>(60 * x + y);
        // Only the top two bits of each byte are pixels of this 2-wide plane. Rows 0 to 3 give 00,
        // 01, 10 and 11, and in row 4 the value 0x100 wraps to 0, so each pair of pixels occurs.
        for (int32_t y = 0; y < 5; ++y)
            alphaB.row(y)[0] = static_cast<uint8_t>(0x40 * y);
        LayerInfo ia = layerInfoAt(1, 1, "a");
        ia.alphaBitmap = alphaA.get();
        // The empty name takes the save through the generated names as well.
        LayerInfo ib = layerInfoAt(3, 0, "");
        ib.alphaBitmap = alphaB.get();
        save.add(a, ia);
        save.add(b, ib);
        save.add(c, layerInfoAt(0, 0, "c"));
    }
};

TEST(LayerFaults, EveryAllocationAndWriteOfALayeredSave)
{
    SweepSave sweep;
    ASSERT_EQ(sweep.save.save(24), FLT_SUCCESS);
    // The file of a save without faults is the reference for runs that report success in spite of
    // one.
    const Bytes good = sweep.save.file.read();
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_WRITE, KRN_FAULT_SEEK}) {
        const LiveCounts before = LiveCounts::now();
        int64_t runs = 0;
        fixture::SaveRecorder seen;
        // The first function makes one whole save, the second judges it. Each save overwrites
        // `seen`, so the count of releases belongs to that run alone.
        fixture::sweepFaults(
            kind, [&] { return sweep.save.save(24, &seen); },
            [&](int32_t result, int64_t n) {
                ++runs;
                const std::string where = std::string(fixture::faultKindName(kind)) + " " + std::to_string(n);
                EXPECT_EQ(seen.releaseCalls, 1) << where;
                EXPECT_EQ(LiveCounts::now(), before) << where;
                // A failed seek that did not matter may leave the save
                // intact; one that did must fail it.
                if (result == FLT_SUCCESS) {
                    // Success after a failed allocation or write would mean that the fault was
                    // lost on the way, so only a seek may end like this.
                    EXPECT_EQ(kind, KRN_FAULT_SEEK) << where;
                    EXPECT_EQ(sweep.save.file.read(), good) << where;
                } else {
                    EXPECT_LT(result, 0) << where;
                }
            });
        // Guards against a sweep that stops almost at once and so passes without having tried the
        // writer.
        EXPECT_GT(runs, 10) << fixture::faultKindName(kind);
    }
}

TEST(LayerFaults, WithTheKernelsCallbacksEveryFaultIsReleasedOnce)
{
    SweepSave sweep;
    SaveCall call = sweep.save.call(24);
    fixture::useKernelCallbacks(&call);
    fixture::sweepKernelCallbackFaults([&] {
        // The same call serves for all runs, so its flags are cleared before each one and nothing
        // left there by a save carries over into the next.
        call.flags = 0;
        return fltSave(&call);
    });
}

// The section written where a large file puts it, beyond 2 GiB (and
// straddling it), is the section written at the start of a file: every
// length and byte-count table patched at the end lands at its 64-bit offset.
TEST(LayerSections, PatchedLengthsAndTablesBeyondTwoGigabytes)
{
    OwnedBitmap first(300, 40, 24), second(7, 3, 24), alpha(7, 3, 8);
    paintLayer(first, 1);
    paintLayer(second, 2);
    krnBitmapGrayPalette(alpha.get());
    // One memset from the first row covers all three, padding included, as the lines follow one
    // another in storage.
    std::memset(alpha.row(0), 0x40, size_t(alpha.bitmap.bytesPerLine) * 3);
    LayeredSave request(300, 40, 24);
    request.add(first, layerInfoAt(0, 0, "first"));
    request.add(second, layerInfoAt(5, 9, "second", 128, "mul "));
    // add has copied the info into the vector, so the transparency is set on that copy.
    request.infos[1].alphaBitmap = alpha.get();

    // The section written by the save's own writers at `start` of a sparse file.
    const auto sectionAt = [&](uint16_t version, uint64_t start, Bytes* bytes) {
        // The function returns nothing and fills *bytes because ASSERT_ macros need a void
        // function. A failed one leaves only this function; the size check on atStart then stops
        // the test instead of comparing empty results.
        SaveCall call = request.call(24);
        LayerPlan plan{};
        ASSERT_EQ(psdPlanLayerSection(&call, version, &plan), FLT_SUCCESS);
        TempFile file;
        const int32_t handle = krnFileOpen(file.c_str(), KRN_ACCESS_READ_WRITE, KRN_PERMISSION_CREATE);
        ASSERT_GE(handle, 0);
        // The handle is moved no further than INT32_MAX, while the writer below is told the true
        // start. For the start beyond 3 GiB the two differ, so the writer must place its output by
        // its own 64-bit offset and not by where the handle stands.
        ASSERT_EQ(krnFileSeek64(handle, int64_t(std::min<uint64_t>(start, INT32_MAX)), KRN_SEEK_SET),
                  int64_t(std::min<uint64_t>(start, INT32_MAX)));
        uint64_t end = 0;
        {
            psd::FieldWriter out(handle, start);
            RowPacker packer;
            EXPECT_EQ(psdWritePlannedLayerSection(out, version, &call, &plan, packer), FLT_SUCCESS);
            // The block ends the writer's life before the handle is closed, and the flush comes
            // first so that buffered bytes are in the file and a failing write is seen here.
            EXPECT_EQ(out.flush(), FLT_SUCCESS);
            end = out.position();
        }
        psdFreeLayerPlan(&plan);
        ASSERT_EQ(krnFileClose(handle), FLT_SUCCESS);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The position is an offset in the file, so the start is taken off to get the section's
        // size; the sparse gap before it is never read.
        bytes->assign(size_t(end - start), 0);
        // pread takes a 64-bit offset and goes around the toolkit's own file calls, so a mistake
        // in their offsets cannot cancel itself out on reading back.
        EXPECT_EQ(::pread(fd, bytes->data(), bytes->size(), off_t(start)), ssize_t(bytes->size()));
        ::close(fd);
    };
    const LiveCounts before = LiveCounts::now();
    // Each version is compared with its own section at offset 0, because version 2 has wider
    // length fields and so other bytes.
    for (const uint16_t version : {uint16_t{1}, uint16_t{2}}) {
        SCOPED_TRACE(version);
        Bytes atStart;
        sectionAt(version, 0, &atStart);
        // The first start lies 500 bytes below INT32_MAX, so a section of more than 1000 bytes is
        // certain to cross the limit.
        ASSERT_GT(atStart.size(), 1000u);
        // The second start is odd, 3221225473, so the bytes can match only if padding is counted
        // from the section and not from the file.
        for (const uint64_t start : {uint64_t{INT32_MAX} - 500, (uint64_t{3} << 30) + 1}) {
            SCOPED_TRACE(start);
            Bytes far;
            sectionAt(version, start, &far);
            EXPECT_EQ(far, atStart);
        }
    }
    // Covers the plans of all the runs, each of which sectionAt must have freed.
    EXPECT_EQ(LiveCounts::now(), before);
}

}  // namespace
