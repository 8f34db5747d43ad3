// Extraction of one layer: channel table, properties, skipping earlier
// layers, reading channels into planes and composing them.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "filter/load/layer_extract.h"
#include "psd/byte_source.h"
#include "psd/colour_converter.h"
#include "filter/header.h"
#include "filter/layer_table.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"
#include "tests/support/toolkit_bitmaps.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::Layer;
using fixture::pixelBytes;
using fixture::Psd;

// Samples 0, 1, 2, ... offset by `base`, for a w x h channel.
Bytes ramp(int32_t w, int32_t h, uint8_t base = 0)
{
    // Both factors are widened before the multiplication, so the product is formed in size_t and
    // not in int32_t.
    Bytes b(size_t(w) * size_t(h));
    // The sum is cut to a byte and so wraps at 256: with base 150, sample 105 is 255 and sample
    // 106 is 0. Large ramps repeat their values because of this.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(base + i);
    return b;
}

// A PSD file in memory, opened, its sections located and its layers counted.
class OpenPsd {
public:
    // Builds and registers the file but does not open it; open() has to succeed before
    // readLayer(), source() or a load is used. The built bytes are kept in a member, so the
    // registered memory lasts until the destructor unregisters the name.
    explicit OpenPsd(const Psd& psd) : bytes_(psd.build())
    {
        // Gives each object its own name, so that two of them alive at once never register the
        // same memory file.
        static int serial = 0;
        name_ = "mem:layer-load-" + std::to_string(++serial);
        krnMemFileRegister(name_.c_str(), bytes_.data(), bytes_.size());
        // The header comes from the bytes in memory and not through the kernel file, so header()
        // and request() work whether or not open() has been called.
        psd::ReadBytes source(bytes_.data(), bytes_.size());
        psd::SectionMap sections;
        (void)psd::readSectionMap(source, &sections);
        header_ = filter::fileHeaderOf(sections);
    }
    ~OpenPsd()
    {
        // The handle was opened by the registered name, so it is closed before the name is taken
        // away.
        close();
        krnMemFileUnregister(name_.c_str());
    }

    // Opens the file and counts its layers; false when that fails.
    bool open()
    {
        file_ = krnFileOpen(name_.c_str(), 0, 0x100);
        uint64_t size = 0;
        // The size is asked for only with a valid handle. When it can't be had, file_ stays set
        // and the destructor closes it.
        if (file_ < 0 || psd::KernelFileSource::sizeOf(file_, &size) != FLT_SUCCESS)
            return false;
        // The source works on file_ and the size just read, so it can be made only now.
        source_ = std::make_unique<psd::KernelFileSource>(file_, size);
        // A failed open leaves the count at 0, even if an earlier one had found layers.
        count_ = 0;
        // The order matters: the sections must be known before the layers can be counted, and the
        // count also fills place_, which readLayer() needs. A file with no layers counts as
        // failure, so after a successful open layer 0 exists.
        return psd::readSectionMap(*source_, &sections_) == FLT_SUCCESS &&
               psdCountLayers(*source_, sections_, &place_, &count_) == FLT_SUCCESS && count_ > 0;
    }
    void close()
    {
        // The source was made over file_, so it goes before the handle is closed.
        source_.reset();
        if (file_ >= 0)
            krnFileClose(file_);
        // Marks the file as closed. The destructor calls close() again after an explicit call, and
        // this keeps the handle from being closed twice.
        file_ = -1;
    }

    // Layer `index`'s record and channels, as the load driver reads them.
    int32_t readLayer(uint32_t index, psd::Document* layer)
    {
        // Dereferences source_, which is null before open() and after close().
        return psdReadLayerRecord(*source_, sections_, place_, index, layer);
    }
    // Mode and depth come from the caller, so a test can ask for something other than what the
    // header says; the version is the file's own. The target is 24 bits unless the caller changes
    // it afterwards, as loadLayerAt does.
    LayerLoadRequest request(uint16_t mode, uint16_t depth) const
    {
        LayerLoadRequest r;
        r.colourMode = mode;
        r.depth = depth;
        r.version = header_.version;
        r.targetBitsPerPixel = 24;
        return r;
    }

    int32_t file() const { return file_; }
    // The reference is good from a successful open() until close(), which destroys the source.
    psd::ByteSource& source() { return *source_; }
    uint32_t layerCount() const { return count_; }
    const filter::FileHeader& header() const { return header_; }

private:
    Bytes bytes_;
    std::string name_;
    filter::FileHeader header_{};
    // A negative value means that no file is open; open() and close() both test for it.
    int32_t file_ = -1;
    std::unique_ptr<psd::KernelFileSource> source_;
    psd::SectionMap sections_;
    // Filled by psdCountLayers in open() and handed back to psdReadLayerRecord for each layer
    // read.
    psd::LayerInfoPlace place_;
    uint32_t count_ = 0;
};

// The outcome of one psdLoadLayer call; frees the bitmaps it made.
struct LoadedLayer {
    int32_t result = 0;
    BitmapHandle bitmap{};
    BitmapHandle alpha{};
    LayerInfo info{};
    // What krnFileSeek returned just before and just after the load. A load should leave the file
    // position as it found it, so a test can compare the two.
    int32_t positionBefore = -1;
    int32_t positionAfter = -1;

    LoadedLayer() = default;
    // The destructor frees both bitmaps, so a copy would free the same handles a second time.
    LoadedLayer(const LoadedLayer&) = delete;
    ~LoadedLayer()
    {
        // Runs whatever the result was, so tests that expect a failure need no cleanup. A handle
        // may still be in its zeroed state then, as alpha is when it was not asked for.
        krnBitmapFree(&bitmap);
        krnBitmapFree(&alpha);
    }
};

// Opens the file, reads the record of the layer and loads it, which are the two steps of a real
// load, with mode and depth taken from the header. The file is closed on return, while the bitmaps
// live on in `out`. A failed ASSERT leaves only this function, so callers still check the result.
void loadLayer(const Psd& psd, int32_t index, LoadedLayer* out, bool withAlpha = true)
{
    OpenPsd open(psd);
    ASSERT_TRUE(open.open());
    out->info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    out->info.alphaBitmap = withAlpha ? &out->alpha : nullptr;
    // Puts the position at 7, away from the start of the file, so that a load which rewinds or
    // reads on without restoring the position is noticed.
    out->positionBefore = krnFileSeek(open.file(), 7, KRN_SEEK_SET);
    psd::Document layer;
    // Both steps report through the same result. When the record can't be read the load is not
    // tried, and the test sees the code of the record step.
    out->result = open.readLayer(static_cast<uint32_t>(index), &layer);
    if (out->result == FLT_SUCCESS)
        out->result = psdLoadLayer(&out->bitmap, &out->info, layer, open.source(),
                                   open.request(open.header().colourMode, open.header().depth));
    // A seek by 0 from the current place moves nothing and reports the position. It has to come
    // before `open` is destroyed, which closes the file.
    out->positionAfter = krnFileSeek(open.file(), 0, KRN_SEEK_CUR);
}

// Transparency is added first, as a flat 200, and the gray ramp second. Tests that damage
// channels[1] rely on this order to hit the gray samples.
Layer grayLayer(int32_t top, int32_t left, int32_t bottom, int32_t right, uint8_t base = 0, uint16_t compression = 0)
{
    Layer layer = Layer::at(top, left, bottom, right);
    layer.flatChannel(-1, 200, compression);
    layer.channel(0, ramp(layer.width(), layer.height(), base), compression);
    return layer;
}

// The document stays 8 x 8 whatever the layers measure; one test puts a layer of 1,200 rows in it.
Psd grayFile(std::vector<Layer> layers)
{
    Psd psd = Psd::gray(8, 8);
    psd.flatPlanes(0);
    psd.layers = std::move(layers);
    return psd;
}

// Makes a channel with a size of its own. Masks need this, since their width and height follow the
// mask rectangle and not the layer's. The samples should number w x h, row by row.
fixture::Channel sizedChannel(int16_t id, int32_t w, int32_t h, Bytes samples, uint16_t compression = 0)
{
    fixture::Channel c;
    c.id = id;
    c.width = w;
    c.height = h;
    c.samples = std::move(samples);
    c.compression = compression;
    return c;
}

// Loads the same layer raw and packed and expects the same outcome. The rectangle is top 1, left
// 2, bottom 4, right 7, which makes 5 columns by 3 rows and so 15 samples in each plane.
TEST(LayerLoad, GrayLayerWithTransparencyFillsBitmapAlphaAndProperties)
{
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        Layer layer = grayLayer(1, 2, 4, 7, 10, compression);
        layer.blendKey = "mul ";
        layer.opacity = 77;
        layer.clipping = 1;
        layer.named("Shadow");
        LoadedLayer loaded;
        loadLayer(grayFile({layer}), 0, &loaded);
        ASSERT_EQ(loaded.result, FLT_SUCCESS);
        EXPECT_EQ(loaded.bitmap.bitsPerPixel, 8);
        EXPECT_EQ(loaded.bitmap.width, 5);
        EXPECT_EQ(loaded.bitmap.height, 3);
        EXPECT_EQ(pixelBytes(loaded.bitmap), ramp(5, 3, 10));
        EXPECT_EQ(krnBitmapIsGray(&loaded.bitmap), 1);
        EXPECT_EQ(loaded.alpha.orientation, 1);
        EXPECT_EQ(pixelBytes(loaded.alpha), Bytes(15, 200));
        // Takes exactly four characters, so the check does not rely on a terminator after the key.
        EXPECT_EQ(std::string(loaded.info.blendKey, 4), "mul ");
        EXPECT_EQ(loaded.info.opacity, 77);
        EXPECT_EQ(loaded.info.clipping, 1);
        EXPECT_STREQ(loaded.info.name, "Shadow");
        EXPECT_EQ(loaded.positionAfter, loaded.positionBefore);
    }
}

// The layer still stores channel -1, but the request has a null alphaBitmap. The load has to get
// past that channel and leave the caller's alpha handle as it was.
TEST(LayerLoad, WithoutAlphaBitmapTheTransparencyIsDropped)
{
    LoadedLayer loaded;
    loadLayer(grayFile({grayLayer(0, 0, 2, 2)}), 0, &loaded, false);
    ASSERT_EQ(loaded.result, FLT_SUCCESS);
    EXPECT_EQ(pixelBytes(loaded.bitmap), ramp(2, 2));
    EXPECT_EQ(loaded.alpha.pixels, nullptr);
}

TEST(LayerLoad, NamesAreCopiedExactly)
{
    struct Case {
        std::string name;
        bool pad;
    };
    // A layer name is stored as a length byte and its characters, padded to a multiple of four.
    // "Seven77" and its length byte make 8, so it needs no padding; the empty name is the
    // shortest, and 255 characters are the most that one length byte can state.
    const std::vector<Case> cases = {{"", true}, {"Seven77", false}, {"Seven77", true}, {std::string(255, 'n'), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        Layer layer = grayLayer(0, 0, 1, 1);
        layer.name = c.name;
        layer.padName = c.pad;
        LoadedLayer loaded;
        loadLayer(grayFile({layer}), 0, &loaded);
        ASSERT_EQ(loaded.result, FLT_SUCCESS);
        // The name is read up to its terminator, so the longest case also needs a 256th byte in
        // info.name.
        EXPECT_EQ(std::string(loaded.info.name), c.name);
    }
}

TEST(LayerLoad, SkipsRawAndPackedEarlierLayers)
{
    // Layer 0 raw, layer 1 packed, layer 2 mixed; each with its own ramp.
    Layer first = grayLayer(0, 0, 3, 4, 0, 0);
    // 7 columns by 5 rows. The three layers differ in size and their ramps share no value (0 to
    // 11, 50 to 84, 100 to 109), so samples taken from the wrong layer can't pass for the right
    // ones.
    Layer second = grayLayer(2, 1, 7, 8, 50, 1);
    Layer third = Layer::at(1, 1, 3, 6);
    // Packed transparency before raw gray, so the compression has to be taken from each channel
    // and not once for the layer.
    third.flatChannel(-1, 9, 1).channel(0, ramp(5, 2, 100), 0);
    const Psd psd = grayFile({first, second, third});
    const std::vector<std::pair<int32_t, Bytes>> expected = {
        {0, ramp(4, 3, 0)}, {1, ramp(7, 5, 50)}, {2, ramp(5, 2, 100)}};
    for (const auto& [index, rows] : expected) {
        SCOPED_TRACE(index);
        LoadedLayer loaded;
        loadLayer(psd, index, &loaded);
        ASSERT_EQ(loaded.result, FLT_SUCCESS);
        EXPECT_EQ(pixelBytes(loaded.bitmap), rows);
    }
}

// Each count takes two bytes, so each channel of the earlier layer starts with a table of 2,400
// bytes before its first packed row.
TEST(LayerLoad, SkipsAnEarlierPackedLayerWhoseCountsTakeSeveralReads)
{
    // 1,200 rows of byte counts in each of the earlier layer's two channels.
    const Psd psd = grayFile({grayLayer(0, 0, 1200, 1, 0, 1), grayLayer(0, 0, 2, 3, 30, 1)});
    LoadedLayer loaded;
    loadLayer(psd, 1, &loaded);
    ASSERT_EQ(loaded.result, FLT_SUCCESS);
    EXPECT_EQ(pixelBytes(loaded.bitmap), ramp(3, 2, 30));
}

// Earlier layers whose user mask (id -2) is not the fifth channel: a gray
// layer 0, -2, -1 and a layer with a mask and no transparency. Their mask
// channels take the mask rectangle, their other channels the layer's.
TEST(LayerLoad, EarlierLayerMasksAreFoundByChannelId)
{
    Layer maskedGray = Layer::at(0, 0, 4, 6);
    // Rectangles are top, left, bottom, right, so this mask is 2 x 2 inside a layer 6 wide and 4
    // high.
    maskedGray.maskRect = std::vector<int32_t>{1, 1, 3, 3};
    maskedGray.channel(0, ramp(6, 4), 1);
    // Four raw bytes. If this channel were measured by the layer's rectangle it would be taken for
    // 24, and everything after it would be looked for 20 bytes too far on.
    maskedGray.channels.push_back(sizedChannel(-2, 2, 2, Bytes(4, 0), 0));
    maskedGray.flatChannel(-1, 255, 1);

    Layer maskNoAlpha = Layer::at(0, 0, 2, 3);
    // Here the mask is larger than its layer, 7 x 5 against 3 x 2, and it is the first channel
    // stored, so neither its position nor its size tells it apart; only the id does.
    maskNoAlpha.maskRect = std::vector<int32_t>{0, 0, 5, 7};
    maskNoAlpha.channels.push_back(sizedChannel(-2, 7, 5, ramp(7, 5), 1));
    maskNoAlpha.channel(0, ramp(3, 2, 40), 0);

    Layer target = grayLayer(0, 0, 2, 2, 200, 1);
    const Psd psd = grayFile({maskedGray, maskNoAlpha, target});
    LoadedLayer loaded;
    loadLayer(psd, 2, &loaded);
    ASSERT_EQ(loaded.result, FLT_SUCCESS);
    EXPECT_EQ(pixelBytes(loaded.bitmap), ramp(2, 2, 200));

    // Loads the masked layer itself: its mask comes before the gray channel and it has no channel
    // -1, yet the gray samples must come out.
    LoadedLayer second;
    loadLayer(psd, 1, &second);
    ASSERT_EQ(second.result, FLT_SUCCESS);
    EXPECT_EQ(pixelBytes(second.bitmap), ramp(3, 2, 40));
}

// ZIP (2) and ZIP with prediction (3) channels load; a word the format does
// not define fails the layer that holds it, and no other: the layers after
// it are found by the stored lengths.
TEST(LayerLoad, CompressionCodesOtherThanRawOrPackBits)
{
    for (uint16_t zipWord : {2, 3}) {
        SCOPED_TRACE(zipWord);
        Layer zip = grayLayer(0, 0, 2, 2, 60, zipWord);
        const Psd psd = grayFile({zip, grayLayer(0, 0, 2, 2, 80)});
        LoadedLayer loaded;
        loadLayer(psd, 0, &loaded);
        ASSERT_EQ(loaded.result, FLT_SUCCESS);
        EXPECT_EQ(pixelBytes(loaded.bitmap), ramp(2, 2, 60));
    }
    Layer unknown = grayLayer(0, 0, 2, 2);
    // Spoils the gray channel, which grayLayer stores after the transparency; the first channel of
    // the layer is still good.
    unknown.channels[1].compression = 4;
    const Psd psd = grayFile({unknown, grayLayer(0, 0, 2, 2, 30)});
    LoadedLayer later;
    loadLayer(psd, 1, &later);
    ASSERT_EQ(later.result, FLT_SUCCESS);
    EXPECT_EQ(pixelBytes(later.bitmap), ramp(2, 2, 30));
    // The same file as above: only asking for the damaged layer itself gives the error.
    LoadedLayer requested;
    loadLayer(psd, 0, &requested);
    EXPECT_EQ(requested.result, FLT_ERR_COMPRESSION);
}

// An RGB layer with transparency and a user mask as fifth channel: a 24-bit
// bitmap of red, green, blue; the mask is read with its own rectangle and
// dropped.
TEST(LayerLoad, RgbLayerMergesIntoRedGreenBlue)
{
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        Psd psd = Psd::rgb(8, 8);
        psd.flatPlanes(0);
        Layer layer = Layer::at(2, 1, 4, 4);
        // The mask is 2 x 1 and the layer 3 x 2, so reading the mask with the layer's size would
        // ask for 6 samples where 2 are stored.
        layer.maskRect = std::vector<int32_t>{0, 0, 1, 2};
        layer.flatChannel(-1, 100, compression)
            .channel(0, ramp(3, 2, 10), compression)
            .channel(1, ramp(3, 2, 50), compression)
            .channel(2, ramp(3, 2, 90), compression);
        layer.channels.push_back(sizedChannel(-2, 2, 1, Bytes{1, 2}, compression));
        psd.layers = {grayLayer(0, 0, 1, 1), layer};
        // grayLayer gives only transparency and channel 0. Channels 1 and 2 are added so that the
        // earlier layer has the three colours of an RGB file.
        psd.layers[0].flatChannel(1, 0).flatChannel(2, 0);
        LoadedLayer loaded;
        loadLayer(psd, 1, &loaded);
        ASSERT_EQ(loaded.result, FLT_SUCCESS);
        EXPECT_EQ(loaded.bitmap.bitsPerPixel, 24);
        ASSERT_EQ(loaded.bitmap.width, 3);
        ASSERT_EQ(loaded.bitmap.height, 2);
        Bytes expected;
        // The planes are interleaved pixel by pixel: the first pixel is 10, 50, 90 and the last
        // 15, 55, 95.
        for (uint8_t i = 0; i < 6; ++i)
            expected.insert(expected.end(), {uint8_t(10 + i), uint8_t(50 + i), uint8_t(90 + i)});
        EXPECT_EQ(pixelBytes(loaded.bitmap), expected);
        EXPECT_EQ(pixelBytes(loaded.alpha), Bytes(6, 100));
    }
}

// CMYK channels store 255 for no ink. A pixel each of: no ink, full black,
// full cyan, full magenta, full yellow, half black.
TEST(LayerLoad, CmykLayerComesOutWithItsColours)
{
    const Bytes c = {255, 255, 0, 255, 255, 255};
    const Bytes m = {255, 255, 255, 0, 255, 255};
    const Bytes y = {255, 255, 255, 255, 0, 255};
    const Bytes k = {255, 0, 255, 255, 255, 127};
    // Red, green and blue of the six pixels in turn. Full cyan takes away red only and gives 0,
    // 255, 255; the last pixel has no colour ink and a black sample of 127, so it comes out as
    // gray 127.
    const Bytes expected = {255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 0, 255, 255, 255, 0, 127, 127, 127};
    Psd psd = Psd::withMode(4, 4, 4, 4);
    psd.flatPlanes(0);
    Layer layer = Layer::at(0, 0, 2, 3);
    // Raw and packed channels take turns within the layer, so the colours also depend on each
    // channel being read by its own compression word.
    layer.flatChannel(-1, 255, 1).channel(0, c, 1).channel(1, m, 0).channel(2, y, 1).channel(3, k, 0);
    psd.layers = {layer};
    LoadedLayer loaded;
    loadLayer(psd, 0, &loaded);
    ASSERT_EQ(loaded.result, FLT_SUCCESS);
    EXPECT_EQ(loaded.bitmap.bitsPerPixel, 24);
    const Bytes rows = pixelBytes(loaded.bitmap);
    ASSERT_EQ(rows.size(), expected.size());
    // A difference of 1 is allowed for rounding in the conversion to RGB.
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_NEAR(rows[i], expected[i], 1) << "byte " << i;
}

// Reads one layer's planes through the steps, so a test can look at planes
// that composition drops.
struct ReadPlanes {
    std::vector<BitmapHandle> planes;
    int32_t result = 0;
    ~ReadPlanes()
    {
        // Planes are owned here, one for each stored channel, including those that a layer load
        // would throw away.
        for (BitmapHandle& p : planes)
            krnBitmapFree(&p);
    }
};

// Runs the steps singly: record, one plane per channel, then the channel data. The request is
// fixed to mode 1 and depth 8, so this suits 8-bit gray files only.
void readPlanes(const Psd& psd, int32_t index, ReadPlanes* out)
{
    OpenPsd open(psd);
    ASSERT_TRUE(open.open());
    psd::Document layer;
    ASSERT_EQ(open.readLayer(static_cast<uint32_t>(index), &layer), FLT_SUCCESS);
    // The record holds just the one layer that was asked for, at index 0 whatever `index` was. The
    // handles are zeroed first, so the destructor finds defined values even if making the planes
    // stops halfway. Plane i belongs to the i-th stored channel.
    out->planes.assign(layer.layers[0].channelCount, BitmapHandle{});
    ASSERT_EQ(psdCreatePlanes(out->planes.data(), layer, nullptr, 8), FLT_SUCCESS);
    out->result = psdReadChannels(open.source(), layer, out->planes.data(), open.request(1, 8));
}

TEST(LayerLoad, MaskChannelTakesTheMaskRectangleAndStaysWhiteOutsideIt)
{
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        // Channels 0, -2, -1: the mask is not at position 4.
        Layer layer = Layer::at(0, 0, 4, 5);
        // Rows 1 to 3 and columns 1 to 4, end excluded: 3 columns by 2 rows, which matches the six
        // samples stored below.
        layer.maskRect = std::vector<int32_t>{1, 1, 3, 4};
        layer.channel(0, ramp(5, 4), compression);
        layer.channels.push_back(sizedChannel(-2, 3, 2, Bytes(6, 0), compression));
        layer.flatChannel(-1, 128, compression);
        ReadPlanes read;
        readPlanes(grayFile({layer}), 0, &read);
        ASSERT_EQ(read.result, FLT_SUCCESS);
        ASSERT_EQ(read.planes.size(), 3u);
        // The plane has the layer's size, 5 x 4. The mask's six zeros lie in its top left corner:
        // the rectangle sets how many samples are read, and its offset of 1, 1 does not move them.
        // The other samples stay at 255.
        const Bytes expectedMask = {0, 0, 0, 255, 255,       //
                                    0, 0, 0, 255, 255,       //
                                    255, 255, 255, 255, 255, //
                                    255, 255, 255, 255, 255};
        EXPECT_EQ(pixelBytes(read.planes[1]), expectedMask);
        EXPECT_EQ(pixelBytes(read.planes[0]), ramp(5, 4));
        EXPECT_EQ(pixelBytes(read.planes[2]), Bytes(20, 128));
    }
}

// The mask holds 64 samples and the layer's planes only 4. All of the mask has to be dealt with
// without writing outside the 2 x 2 plane.
TEST(LayerLoad, MaskLargerThanTheLayerIsReadAndClipped)
{
    Layer layer = Layer::at(2, 2, 4, 4);
    layer.maskRect = std::vector<int32_t>{0, 0, 8, 8};
    layer.flatChannel(-1, 255, 1).channel(0, ramp(2, 2, 5), 1);
    layer.channels.push_back(sizedChannel(-2, 8, 8, ramp(8, 8), 1));
    Layer after = grayLayer(0, 0, 1, 3, 90);
    const Psd psd = grayFile({layer, after});
    LoadedLayer loaded;
    loadLayer(psd, 0, &loaded);
    ASSERT_EQ(loaded.result, FLT_SUCCESS);
    EXPECT_EQ(pixelBytes(loaded.bitmap), ramp(2, 2, 5));
    // The next layer must still be found after the oversized mask.
    LoadedLayer next;
    loadLayer(psd, 1, &next);
    ASSERT_EQ(next.result, FLT_SUCCESS);
    EXPECT_EQ(pixelBytes(next.bitmap), ramp(3, 1, 90));
}

// A Lab layer goes through the colour converter as the merged image does;
// a layer of a mode that has no layers (indexed) fails after its data have
// been checked, so that a bad channel is reported first.
TEST(LayerLoad, LabLayersAreConvertedOtherModesFailAfterTheirDataAreChecked)
{
    Psd lab = Psd::withMode(9, 3, 4, 4);
    lab.flatPlanes(0);
    Layer layer = Layer::at(0, 0, 1, 3);
    layer.flatChannel(-1, 255).channel(0, {255, 0, 128}).channel(1, {128, 128, 200}).channel(2, {128, 128, 40});
    lab.layers = {layer};
    psd::ColourConverter converter;
    ASSERT_EQ(converter.create(9), FLT_SUCCESS);
    // The channel samples of the layer, interleaved as the converter takes them: the third pixel
    // is 128, 200, 40.
    const Bytes source = {255, 128, 128, 0, 128, 128, 128, 200, 40};
    Bytes rgb(9 + 4);
    // The expected colours come from the same converter the load is given. The test therefore
    // shows that the layer passes through it with its samples in the right order, and says nothing
    // about the colours themselves.
    ASSERT_EQ(clrConvert(converter.get(), source.data(), rgb.data(), 3, 1, 0, 0), FLT_SUCCESS);
    {
        OpenPsd open(lab);
        ASSERT_TRUE(open.open());
        psd::Document record;
        ASSERT_EQ(open.readLayer(0, &record), FLT_SUCCESS);
        // The steps are written out here because loadLayer has no way to pass a converter in the
        // request.
        LayerLoadRequest request = open.request(9, 8);
        request.converter = converter.get();
        LoadedLayer loaded;
        loaded.info.alphaBitmap = &loaded.alpha;
        ASSERT_EQ(psdLoadLayer(&loaded.bitmap, &loaded.info, record, open.source(), request), FLT_SUCCESS);
        EXPECT_EQ(loaded.bitmap.bitsPerPixel, 24);
        // Three pixels of three bytes; the last four bytes of `rgb` are spare and not compared.
        EXPECT_EQ(pixelBytes(loaded.bitmap), Bytes(rgb.begin(), rgb.begin() + 9));
        EXPECT_EQ(pixelBytes(loaded.alpha), Bytes(3, 255));
    }

    Psd indexed = Psd::withMode(2, 1, 4, 4);
    indexed.flatPlanes(0);
    indexed.layers = {Layer::at(0, 0, 2, 2).flatChannel(0, 10)};
    LoadedLayer refused;
    loadLayer(indexed, 0, &refused);
    EXPECT_EQ(refused.result, FLT_ERR_FORMAT);
    // The mode is refused as before, but now the channel is bad as well. Getting the compression
    // error in place of the format error shows that the data are looked at first.
    indexed.layers[0].channels[0].compression = 9;
    LoadedLayer bad;
    loadLayer(indexed, 0, &bad);
    EXPECT_EQ(bad.result, FLT_ERR_COMPRESSION);
}

TEST(LayerLoad, LayersLackingColourChannelsAreRefused)
{
    struct Case {
        const char* what;
        uint16_t mode;
        // The channel count of the document, which may differ from the number of channels the
        // layer stores.
        int16_t channels;
        std::vector<int16_t> ids;
    };
    // A count of channels is not enough: "RGB without blue" stores three, as many as the document
    // has, but one of them is transparency and id 2 is missing. Masks and transparency never stand
    // in for a colour.
    const std::vector<Case> cases = {
        {"gray without channel 0", 1, 1, {-1}},
        {"gray with only a mask", 1, 1, {-2}},
        {"RGB without blue", 3, 3, {-1, 0, 1}},
        {"RGB with only transparency", 3, 3, {-1}},
        {"CMYK without black", 4, 4, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Psd psd = Psd::withMode(c.mode, c.channels, 4, 4);
        psd.flatPlanes(0);
        Layer layer = Layer::at(0, 0, 2, 2);
        for (int16_t id : c.ids)
            layer.flatChannel(id, 7);
        psd.layers = {layer};
        LoadedLayer loaded;
        loadLayer(psd, 0, &loaded);
        EXPECT_EQ(loaded.result, FLT_ERR_FORMAT);
        // The refusal must not leave a bitmap with the caller.
        EXPECT_EQ(loaded.bitmap.pixels, nullptr);
    }
}

TEST(LayerLoad, BadRectanglesAndEmptyChannelListsAreRefusedBeforeAnyAllocation)
{
    struct Case {
        const char* what;
        int32_t top, left, bottom, right;
        bool channels;
    };
    // The overflowing width is INT32_MAX - INT32_MIN = 4,294,967,295, which does not fit in 32
    // signed bits. The absurd size is positive on both sides, but its product is 40,000,000,000
    // samples.
    const std::vector<Case> cases = {
        {"right before left", 0, 5, 2, 1, true},
        {"bottom above top", 4, 0, 1, 2, true},
        {"overflowing width", 0, INT32_MIN, 1, INT32_MAX, true},
        {"absurd size", 0, 0, 200000, 200000, true},
        {"no channels", 0, 0, 2, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layer layer = Layer::at(c.top, c.left, c.bottom, c.right);
        if (c.channels) {
            // Data given as stored bytes, so the builder never works out the size.
            for (int16_t id : {0, -1}) {
                fixture::Channel channel;
                channel.id = id;
                channel.encodedOverride = Bytes(4, 1);
                layer.channels.push_back(channel);
            }
        }
        OpenPsd open(grayFile({layer}));
        ASSERT_TRUE(open.open());
        psd::Document record;
        // Reading the record succeeds even for these rectangles; it is the load that refuses them.
        ASSERT_EQ(open.readLayer(0, &record), FLT_SUCCESS);
        BitmapHandle bitmap{};
        LayerInfo info{};
        // Reset after the file is opened and the record read, so that the count below belongs to
        // psdLoadLayer alone.
        krnFaultReset();
        EXPECT_EQ(psdLoadLayer(&bitmap, &info, record, open.source(), open.request(1, 8)), FLT_ERR_FORMAT);
        // Shows that the sizes are checked before memory is asked for on the strength of them.
        EXPECT_EQ(krnFaultCount(KRN_FAULT_ALLOC), 0);
        krnFaultReset();
    }
}

// The layers before the requested one are not read: one with an inverted
// rectangle or a damaged byte count does not stand in the way of the next
// (their channels are stepped over by their stored lengths); it fails only
// itself.
TEST(LayerLoad, DamagedEarlierLayersDoNotStopTheNext)
{
    // Left is 4 and right is 1, so the width would be -3; the channel below has no samples to go
    // with it.
    Layer inverted = Layer::at(0, 4, 2, 1);
    inverted.channel(0, {});
    Layer badCount = Layer::at(0, 0, 1, 2);
    fixture::Channel channel;
    channel.id = 0;
    channel.compression = 1;
    // The first two bytes are the row's count, 0xFFFE: -2 if read as signed and 65,534 if not.
    // Only three bytes of data follow, so it is wrong either way.
    channel.encodedOverride = Bytes{0xFF, 0xFE, 0x01, 5, 6};
    badCount.channels.push_back(channel);
    const Psd psd = grayFile({inverted, badCount, grayLayer(0, 0, 2, 2, 70)});
    LoadedLayer loaded;
    loadLayer(psd, 2, &loaded);
    ASSERT_EQ(loaded.result, FLT_SUCCESS);
    EXPECT_EQ(pixelBytes(loaded.bitmap), ramp(2, 2, 70));
    // Each damaged layer is now asked for itself and has to fail.
    LoadedLayer first;
    loadLayer(psd, 0, &first);
    EXPECT_EQ(first.result, FLT_ERR_FORMAT);
    LoadedLayer second;
    loadLayer(psd, 1, &second);
    EXPECT_EQ(second.result, FLT_ERR_FORMAT);
}

// Byte counts of the requested layer's packed rows: (count table, packed data).
TEST(LayerLoad, PackedRowCountsThatDoNotFitTheBufferAreRefused)
{
    struct Case {
        const char* what;
        // The stored bytes after the compression word: a big-endian count of two bytes for the one
        // row, then its packets. In {0x00, 0x07, 0x01, 5, 6, 0, 0, 0, 0} the count is 7, and 0x01
        // starts a literal of two bytes, 5 and 6, which fill the row; four counted bytes are left
        // over.
        Bytes encoded;
        int32_t result;
    };
    // A 2 x 1 layer: no PackBits row of it takes more than 6 bytes.
    const std::vector<Case> cases = {
        {"negative count", {0xFF, 0xFF, 0x01, 0x05, 0x06}, FLT_ERR_FORMAT},
        // The row's packets and bytes after them that the count covers: read.
        {"count above the buffer", {0x00, 0x07, 0x01, 5, 6, 0, 0, 0, 0}, FLT_SUCCESS},
        {"count filling the buffer", {0x00, 0x06, 0x01, 5, 6, 0, 0, 0}, FLT_SUCCESS},
        {"short count table", {0x00}, FLT_ERR_FORMAT},
        {"packed row reads short", {0x00, 0x03, 0x01, 5}, FLT_ERR_NO_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layer layer = Layer::at(0, 0, 1, 2);
        fixture::Channel channel;
        channel.id = 0;
        channel.compression = 1;
        channel.encodedOverride = c.encoded;
        layer.channels.push_back(channel);
        Psd psd = grayFile({layer});
        // Leaves out the merged image and the padding, so that bytes stored after the channel
        // don't make up for those missing in the short cases.
        psd.omitImageData = true;
        psd.padLayerInfo = false;
        LoadedLayer loaded;
        loadLayer(psd, 0, &loaded);
        EXPECT_EQ(loaded.result, c.result);
        if (c.result == FLT_SUCCESS) {
            EXPECT_EQ(pixelBytes(loaded.bitmap), (Bytes{5, 6}));
        }
    }
}

TEST(LayerLoad, ShortPackedRowsLoadWithTheRestOfTheRowZero)
{
    Layer layer = Layer::at(0, 0, 2, 4);
    fixture::Channel channel;
    channel.id = 0;
    channel.compression = 1;
    // Row 0: a literal of 2 bytes; row 1: a run of 3.
    channel.encodedOverride = Bytes{0x00, 0x03, 0x00, 0x02, 0x01, 9, 8, 0xFE, 7};
    layer.channels.push_back(channel);
    LoadedLayer loaded;
    loadLayer(grayFile({layer}), 0, &loaded);
    ASSERT_EQ(loaded.result, FLT_SUCCESS);
    // The counts are 3 and 2. Row 0 gets 9 and 8 from its literal; in row 1 the header 0xFE is -2,
    // which repeats the 7 three times. What the packets don't reach stays 0.
    EXPECT_EQ(pixelBytes(loaded.bitmap), (Bytes{9, 8, 0, 0, 7, 7, 7, 0}));
}

TEST(LayerLoad, ShortReadsOfTheRequestedLayer)
{
    Layer layer = grayLayer(0, 0, 3, 3);
    Psd psd = grayFile({layer});
    psd.omitImageData = true;
    // Cut the file inside the last channel's raw rows.
    Psd cut = psd;
    // The 3 x 3 layer needs nine raw bytes and gets five. This is the last channel of the last
    // layer, and with the merged image left out there is nothing behind it to read instead.
    cut.layers[0].channels[1].encodedOverride = Bytes(5, 1);
    LoadedLayer loaded;
    loadLayer(cut, 0, &loaded);
    EXPECT_EQ(loaded.result, FLT_ERR_READ);
}

// 16-bit files: two big-endian bytes a sample, scaled by 255 / 65535.
TEST(LayerLoad, SixteenBitSamplesAreScaledToEightBits)
{
    // Chosen around the rounding: the scaling cuts off fractions, so 256 gives 0 and 257 gives 1,
    // 0x8000 gives 127 and 65534 gives 254. Only 0xFFFF reaches 255.
    const std::vector<uint16_t> samples = {0, 257, 0x8000, 0xFFFF, 256, 65534};
    Bytes be;
    Bytes expected;
    for (uint16_t v : samples) {
        be.push_back(static_cast<uint8_t>(v >> 8));
        be.push_back(static_cast<uint8_t>(v));
        expected.push_back(static_cast<uint8_t>(uint32_t{v} * 255 / 65535));
    }
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        Psd psd = Psd::gray(4, 4, 16);
        psd.flatPlanes(0);
        Layer layer = Layer::at(0, 0, 2, 3);
        fixture::Channel channel;
        channel.id = 0;
        channel.compression = compression;
        if (compression == 1) {
            // PackBits works on bytes, not samples, so a row of three 16-bit samples is packed as
            // 6 bytes.
            fixture::PackedRows packed = fixture::packRows(be, 6, 2);
            Bytes encoded = packed.counts;
            // A packed channel stores the counts of all its rows first and the packed rows after
            // them.
            encoded.insert(encoded.end(), packed.data.begin(), packed.data.end());
            channel.encodedOverride = encoded;
        } else {
            channel.samples = be;
        }
        layer.channels.push_back(channel);
        // An earlier 16-bit layer, to be skipped by its 2-byte samples.
        Layer earlier = Layer::at(0, 0, 3, 3);
        // 3 x 3 samples of two bytes make 18. Measured as 8-bit samples the channel would seem
        // half as long.
        earlier.channel(0, Bytes(18, 0xAB), compression);
        psd.layers = {earlier, layer};
        LoadedLayer loaded;
        loadLayer(psd, 1, &loaded);
        ASSERT_EQ(loaded.result, FLT_SUCCESS);
        EXPECT_EQ(loaded.bitmap.bitsPerPixel, 8);
        EXPECT_EQ(pixelBytes(loaded.bitmap), expected);
    }
}

// 32-bit files: floats, clamped to 0..1 and scaled by 255.
TEST(LayerLoad, FloatSamplesAreClampedAndScaled)
{
    const std::vector<float> samples = {0.0f, 1.0f, 0.5f, -2.0f, 7.0f, 0.25f};
    Bytes be;
    for (float f : samples) {
        uint32_t bits = 0;
        // Copies the bit pattern into an integer, so that the shifts below can write it with the
        // highest byte first on any machine.
        std::memcpy(&bits, &f, 4);
        for (int shift = 24; shift >= 0; shift -= 8)
            be.push_back(static_cast<uint8_t>(bits >> shift));
    }
    Psd psd = Psd::gray(4, 4, 32);
    psd.flatPlanes(0);
    Layer layer = Layer::at(0, 0, 2, 3);
    layer.channel(0, be, 0);
    psd.layers = {layer};
    LoadedLayer loaded;
    loadLayer(psd, 0, &loaded);
    ASSERT_EQ(loaded.result, FLT_SUCCESS);
    // 0.5 gives 127.5 and 0.25 gives 63.75, both cut to the whole number; -2 is clamped to 0 and 7
    // to 255.
    EXPECT_EQ(pixelBytes(loaded.bitmap), (Bytes{0, 255, 127, 0, 255, 63}));
}

// ---------------------------------------------------------------------------
// ZIP, 16- and 32-bit samples, large documents, masks, threads

// Loads layer `index` with the request's target depth and threads.
void loadLayerAt(const Psd& psd, int32_t index, int32_t targetBits, uint32_t threads, LoadedLayer* out)
{
    OpenPsd open(psd);
    ASSERT_TRUE(open.open());
    psd::Document layer;
    ASSERT_EQ(open.readLayer(static_cast<uint32_t>(index), &layer), FLT_SUCCESS);
    LayerLoadRequest request = open.request(open.header().colourMode, open.header().depth);
    // Replaces the 24 that request() sets. Unlike loadLayer, this helper does not record the file
    // position, and a record that can't be read fails the test at once.
    request.targetBitsPerPixel = targetBits;
    request.threads = threads;
    out->info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    out->info.alphaBitmap = &out->alpha;
    out->result = psdLoadLayer(&out->bitmap, &out->info, layer, open.source(), request);
}

// 16-bit samples: v, and floats: f, for a w x h channel.
Bytes wordRamp(int32_t w, int32_t h, uint16_t base)
{
    // The step between samples is 4099, or 16 x 256 + 3, so both bytes change from one sample to
    // the next and swapped or lost bytes show. Values wrap at 65,536: with base 0, sample 16 is
    // 48.
    std::vector<uint16_t> v(size_t(w) * size_t(h));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint16_t>(base + i * 4099);
    return fixture::wordPlane(v);
}

Bytes floatRamp(int32_t w, int32_t h, float base)
{
    // With base 0 the samples run from -0.2 upwards, and a 7 x 5 channel ends at about 2.18, so
    // both ends of the clamping are used.
    std::vector<float> v(size_t(w) * size_t(h));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = base + float(i) * 0.07f - 0.2f;  // below 0 and above 1 among them
    return fixture::floatPlane(v);
}

TEST(LayerFormats, EveryCompressionGivesTheRawLayersPixels)
{
    for (uint16_t depth : {8, 16, 32}) {
        SCOPED_TRACE(depth);
        // The seed sets the start value, so that the channels differ and a mix-up between them
        // shows. At depth 8 it wraps: seed 7 starts at 280 - 256 = 24.
        auto samples = [&](int32_t w, int32_t h, int seed) {
            return depth == 8 ? ramp(w, h, uint8_t(seed * 40)) : depth == 16 ? wordRamp(w, h, uint16_t(seed * 1000))
                                                                               : floatRamp(w, h, float(seed) / 10);
        };
        auto file = [&](uint16_t compression) {
            Psd psd = Psd::rgb(8, 8, depth);
            psd.flatPlanes(0);
            Layer layer = Layer::at(1, 2, 6, 9);
            layer.channel(-1, samples(7, 5, 0), compression);
            for (int16_t id = 0; id < 3; ++id)
                layer.channel(id, samples(7, 5, id + 1), compression);
            // The earlier layer has the same compression and no transparency; it has to be passed
            // over to reach the 7 x 5 layer that is loaded.
            psd.layers = {Layer::at(0, 0, 3, 3).channel(0, samples(3, 3, 5), compression)
                              .channel(1, samples(3, 3, 6), compression)
                              .channel(2, samples(3, 3, 7), compression),
                          layer};
            return psd;
        };
        for (const int32_t targetBits : {24, 48}) {
            SCOPED_TRACE(targetBits);
            LoadedLayer raw;
            // The raw layer is the yardstick for the other three compressions. This test does not
            // check its values against fixed numbers, only its bit depth.
            loadLayerAt(file(0), 1, targetBits, 1, &raw);
            ASSERT_EQ(raw.result, FLT_SUCCESS);
            // A 48-bit target is met only where the file has more than 8 bits a sample; a layer of
            // an 8-bit file stays at 24.
            EXPECT_EQ(raw.bitmap.bitsPerPixel, depth != 8 && targetBits == 48 ? 48 : 24);
            for (uint16_t compression : {1, 2, 3}) {
                SCOPED_TRACE(compression);
                LoadedLayer other;
                loadLayerAt(file(compression), 1, targetBits, 1, &other);
                ASSERT_EQ(other.result, FLT_SUCCESS);
                EXPECT_EQ(pixelBytes(other.bitmap), pixelBytes(raw.bitmap));
                EXPECT_EQ(pixelBytes(other.alpha), pixelBytes(raw.alpha));
            }
        }
    }
}

// Gray and RGB layers of 16- and 32-bit files keep 16 bits a sample for
// 16- and 48-bit targets; other targets get the samples at 8 bits.
TEST(LayerFormats, SixteenAndThirtyTwoBitSamplesAtEachTargetDepth)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<uint16_t> words = {0, 257, 0x8000, 0xFFFF, 256, 65534};
    const std::vector<float> floats = {0.0f, 1.0f, 0.5f, -2.0f, 7.0f, nan};
    struct Case {
        const char* what;
        uint16_t depth;
        Bytes samples;
        int32_t targetBits;
        int32_t layerBits;
        Bytes expected;  // the layer bitmap's pixels
    };
    // At 16 bits the words pass unchanged, while floats are clamped and scaled by 65,535, so 0.5
    // gives 32,767.5, cut to 32,767. NaN comes out as 0 at both depths.
    const std::vector<Case> cases = {
        {"16-bit into 8", 16, fixture::wordPlane(words), 8, 8, Bytes{0, 1, 127, 255, 0, 254}},
        {"16-bit into 16", 16, fixture::wordPlane(words), 16, 16, fixture::wordPlane(words)},
        {"32-bit into 8", 32, fixture::floatPlane(floats), 8, 8, Bytes{0, 255, 127, 0, 255, 0}},
        {"32-bit into 16", 32, fixture::floatPlane(floats), 16, 16,
         fixture::wordPlane({0, 65535, 32767, 0, 65535, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Raw, and ZIP with prediction, in which the stored bytes are differences, so the samples
        // must be restored before they are scaled.
        for (uint16_t compression : {0, 3}) {
            Psd psd = Psd::gray(4, 4, c.depth);
            psd.flatPlanes(0);
            psd.layers = {Layer::at(0, 0, 2, 3).channel(0, c.samples, compression)};
            LoadedLayer loaded;
            loadLayerAt(psd, 0, c.targetBits, 1, &loaded);
            ASSERT_EQ(loaded.result, FLT_SUCCESS);
            EXPECT_EQ(loaded.bitmap.bitsPerPixel, c.layerBits);
            EXPECT_EQ(pixelBytes(loaded.bitmap), c.expected);
        }
    }
}

// The layers of 16- and 32-bit files in an Lr16 / Lr32 block, and of large
// documents (8-byte lengths, 4-byte byte counts), load like any others.
TEST(LayerFormats, LayersInTaggedBlocksAndLargeDocuments)
{
    for (const char* where : {"plain", "Lr16", "Lr32", "PSB", "PSB Lr16"}) {
        SCOPED_TRACE(where);
        const std::string w = where;
        // The label drives the whole set-up: "PSB Lr16" means 16 bits, version 2 and an Lr16
        // block. Labels without Lr are 8-bit files.
        const uint16_t depth = w.find("Lr32") != std::string::npos ? 32 : w.find("Lr16") != std::string::npos ? 16 : 8;
        Psd psd = Psd::gray(8, 8, depth);
        psd.flatPlanes(0);
        if (w.find("PSB") == 0)
            psd.version = 2;
        if (w.find("Lr") != std::string::npos)
            psd.layersInBlock = depth == 32 ? "Lr32" : "Lr16";
        const Bytes samples = depth == 8 ? ramp(3, 2, 9) : depth == 16 ? wordRamp(3, 2, 9) : floatRamp(3, 2, 0.3f);
        // One pixel, stored as one, two or four bytes to suit the depth, to be stepped over before
        // the second layer. That one uses the same samples for transparency and gray, so a single
        // expected plane serves both checks.
        psd.layers = {Layer::at(0, 0, 1, 1).channel(0, depth == 8 ? Bytes{1} : depth == 16 ? Bytes{0, 1} : Bytes(4, 0)),
                      Layer::at(2, 1, 4, 4).channel(-1, samples, 1).channel(0, samples, 1).named("second")};
        OpenPsd open(psd);
        ASSERT_TRUE(open.open());
        // Shows that the layers were found where they were stored, before any of them is loaded.
        EXPECT_EQ(open.layerCount(), 2u);
        LoadedLayer loaded;
        loadLayerAt(psd, 1, 8, 1, &loaded);
        ASSERT_EQ(loaded.result, FLT_SUCCESS);
        EXPECT_STREQ(loaded.info.name, "second");
        Bytes expected;
        // Works out the 8-bit values separately from the loader. Dividing by 257 equals scaling by
        // 255 / 65535, since 65,535 is 255 x 257; 0x8000 gives 127 either way.
        for (size_t i = 0; i < 6; ++i)
            expected.push_back(depth == 8 ? samples[i] : depth == 16
                                                              ? uint8_t(((samples[2 * i] << 8) | samples[2 * i + 1]) / 257)
                                                              : [&] {
                                                                    uint32_t b = 0;
                                                                    for (int k = 0; k < 4; ++k)
                                                                        b = b << 8 | samples[4 * i + size_t(k)];
                                                                    float f = 0;
                                                                    std::memcpy(&f, &b, 4);
                                                                    // NaN is not greater than 0, so this form would turn
                                                                    // it into 0 as well.
                                                                    f = f > 0 ? std::min(f, 1.0f) : 0.0f;
                                                                    return uint8_t(f * 255.0f);
                                                                }());
        EXPECT_EQ(pixelBytes(loaded.bitmap), expected);
        EXPECT_EQ(pixelBytes(loaded.alpha), expected);
    }
}

// The user mask (-2) has the mask's first rectangle, the real user mask
// (-3) the second; a layer with both, and a vector mask, reads; channels of
// ids the layer does not compose (masks, spot channels, ids the format does
// not name) are stepped over by their stored lengths.
TEST(LayerFormats, MasksAndChannelsThatAreNotComposed)
{
    // The stored order is 7, -3, 0, -2, 99, -1, and the plane numbers checked below follow it. The
    // colour and the transparency lie between channels that are not composed, and the two masks
    // have different sizes.
    Layer layer = Layer::at(0, 0, 4, 5);
    fixture::MaskSpec spec;
    spec.rect = {1, 1, 3, 4};        // 3 x 2
    spec.realRect = std::vector<int32_t>{0, 0, 2, 2};  // 2 x 2
    layer.maskData = fixture::maskData(spec);
    layer.channels.push_back(sizedChannel(7, 5, 4, ramp(5, 4, 90), 1));    // a spot channel
    layer.channels.push_back(sizedChannel(-3, 2, 2, Bytes{1, 2, 3, 4}, 0));
    layer.channel(0, ramp(5, 4, 10), 1);
    layer.channels.push_back(sizedChannel(-2, 3, 2, Bytes{5, 6, 7, 8, 9, 10}, 1));
    layer.channels.push_back(sizedChannel(99, 5, 4, ramp(5, 4, 200), 0));
    layer.flatChannel(-1, 66, 3);
    // A vector mask beside the pixel mask.
    fixture::ByteWriter path;
    // A version word, a flags word and two path records of 26 zero bytes each.
    path.u32(3).u32(0).zeros(26 * 2);
    layer.additional = fixture::taggedBlock("vmsk", path.data);
    const Psd psd = grayFile({layer, grayLayer(0, 0, 2, 2, 30)});

    LoadedLayer loaded;
    loadLayer(psd, 0, &loaded);
    ASSERT_EQ(loaded.result, FLT_SUCCESS);
    EXPECT_EQ(pixelBytes(loaded.bitmap), ramp(5, 4, 10));
    EXPECT_EQ(pixelBytes(loaded.alpha), Bytes(20, 66));
    // The plain layer behind it is loaded too, so the stored lengths of all six channels have to
    // add up.
    LoadedLayer next;
    loadLayer(psd, 1, &next);
    ASSERT_EQ(next.result, FLT_SUCCESS);
    EXPECT_EQ(pixelBytes(next.bitmap), ramp(2, 2, 30));

    // Every channel through the planes, each with its own rectangle.
    ReadPlanes read;
    // psdLoadLayer used only channels 0 and -1 of this layer. Here all six are read, so that the
    // others can be looked at.
    readPlanes(psd, 0, &read);
    ASSERT_EQ(read.result, FLT_SUCCESS);
    ASSERT_EQ(read.planes.size(), 6u);
    EXPECT_EQ(pixelBytes(read.planes[0]), ramp(5, 4, 90));
    // The 2 x 2 samples of the second rectangle, in the corner of a 5 x 4 plane whose other
    // samples stay at 255. Had the first rectangle been used, each row would have taken three
    // samples.
    EXPECT_EQ(pixelBytes(read.planes[1]), (Bytes{1, 2, 255, 255, 255,  //
                                                 3, 4, 255, 255, 255,  //
                                                 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}));
    EXPECT_EQ(pixelBytes(read.planes[3]), (Bytes{5, 6, 7, 255, 255,  //
                                                 8, 9, 10, 255, 255,  //
                                                 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}));
    // Planes 2 and 5 are the gray and transparency channels, already checked above through the
    // bitmap and the alpha.
    EXPECT_EQ(pixelBytes(read.planes[4]), ramp(5, 4, 200));
}

TEST(LayerFormats, DuotoneLayersAreReadAsGray)
{
    Psd duotone = Psd::withMode(8, 1, 6, 6);
    duotone.flatPlanes(0);
    // Duotone files carry ink data in this section. It has no effect on the expected layer, which
    // is the plain gray of channel 0.
    duotone.colourModeData = Bytes(40, 3);
    duotone.layers = {Layer::at(1, 1, 3, 4).channel(-1, ramp(3, 2, 100)).channel(0, ramp(3, 2, 7), 1)};
    LoadedLayer loaded;
    loadLayer(duotone, 0, &loaded);
    ASSERT_EQ(loaded.result, FLT_SUCCESS);
    EXPECT_EQ(loaded.bitmap.bitsPerPixel, 8);
    EXPECT_EQ(krnBitmapIsGray(&loaded.bitmap), 1);
    EXPECT_EQ(pixelBytes(loaded.bitmap), ramp(3, 2, 7));
    EXPECT_EQ(pixelBytes(loaded.alpha), ramp(3, 2, 100));
}

// Loads one layer with one thread and with four and compares the results, so the pixels must not
// depend on the order in which channels finish. Five channels for four threads means that at least
// one thread has a second channel to do.
TEST(LayerFormats, ChannelsDecodedAtOnceGiveTheSameLayer)
{
    for (uint16_t compression : {1, 3}) {
        SCOPED_TRACE(compression);
        Psd psd = Psd::withMode(4, 4, 40, 30);
        psd.flatPlanes(0);
        Layer layer = Layer::at(0, 0, 30, 40);
        layer.channel(-1, ramp(40, 30, 1), compression);
        for (int16_t id = 0; id < 4; ++id)
            layer.channel(id, ramp(40, 30, uint8_t(50 * id)), compression);
        psd.layers = {layer};
        LoadedLayer one, four;
        loadLayerAt(psd, 0, 24, 1, &one);
        loadLayerAt(psd, 0, 24, 4, &four);
        ASSERT_EQ(one.result, FLT_SUCCESS);
        ASSERT_EQ(four.result, FLT_SUCCESS);
        EXPECT_EQ(pixelBytes(four.bitmap), pixelBytes(one.bitmap));
        EXPECT_EQ(pixelBytes(four.alpha), pixelBytes(one.alpha));
        // A damaged channel fails alike on any number of threads.
        psd.layers[0].channels[3].encodedOverride = Bytes{0x78, 0x9C, 1, 2, 3};
        // The damaged channel is id 2, as the transparency is stored first. With ZIP the five
        // bytes begin like a zlib stream and break off; with PackBits they are too few even for
        // the counts of 30 rows, which need 60.
        LoadedLayer bad, badFour;
        loadLayerAt(psd, 0, 24, 1, &bad);
        loadLayerAt(psd, 0, 24, 4, &badFour);
        // The exact code is left open, as the two compressions may fail differently, but it must
        // be the same for one thread and for four.
        EXPECT_LT(bad.result, 0);
        EXPECT_EQ(badFour.result, bad.result);
    }
}

// Declared ahead because the body stands at the end, after the tests that reach it through
// sweepLayerLoad.
void sweepLayerLoadBody(OpenPsd& open, uint16_t mode, int32_t index);

// Sweeps the last layer of the open file.
void sweepLayerLoad(OpenPsd& open, uint16_t mode)
{
    // open() fails on a file without layers, so the count is at least 1 here and the index can't
    // become negative.
    sweepLayerLoadBody(open, mode, static_cast<int32_t>(open.layerCount()) - 1);
}

Psd sweepFile()
{
    // The file has a packed layer with a mask, a raw layer and a packed target. The target is
    // last, since that is the layer the sweep loads.
    Layer first = grayLayer(0, 0, 3, 4, 0, 1);
    first.maskRect = std::vector<int32_t>{0, 0, 2, 2};
    first.channels.push_back(sizedChannel(-2, 2, 2, Bytes(4, 3), 1));
    Layer second = grayLayer(0, 0, 2, 3, 20, 0);
    Layer target = grayLayer(1, 1, 3, 4, 40, 1);
    target.named("Target");
    return grayFile({first, second, target});
}

// Every allocation, read and seek of a layer load made to fail in turn: a
// failure code, and nothing left behind.
TEST(LayerLoad, FaultSweepLeavesNothingBehind)
{
    const Psd psd = sweepFile();
    OpenPsd open(psd);
    ASSERT_TRUE(open.open());
    sweepLayerLoad(open, 1);
}

TEST(LayerLoad, FaultSweepOverColourLayers)
{
    for (uint16_t mode : {3, 4}) {
        SCOPED_TRACE(mode);
        Psd psd = Psd::withMode(mode, mode == 3 ? 3 : 4, 4, 4);
        psd.flatPlanes(0);
        Layer layer = Layer::at(0, 0, 2, 3);
        layer.flatChannel(-1, 9, 1);
        for (int16_t id = 0; id < (mode == 3 ? 3 : 4); ++id)
            layer.channel(id, ramp(3, 2, uint8_t(id * 40)), id % 2);
        // The same layer twice: the second copy is the one swept, so its data do not start at the
        // first channel of the file.
        psd.layers = {layer, layer};
        OpenPsd open(psd);
        ASSERT_TRUE(open.open());
        sweepLayerLoad(open, mode);
    }
}

void sweepLayerLoadBody(OpenPsd& open, uint16_t mode, int32_t index)
{
    // The record is read once, before the sweep, so the injected faults fall on psdLoadLayer and
    // not on the steps that lead up to it.
    psd::Document layer;
    ASSERT_EQ(open.readLayer(static_cast<uint32_t>(index), &layer), FLT_SUCCESS);
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ, KRN_FAULT_SEEK}) {
        SCOPED_TRACE(fixture::faultKindName(kind));
        // Declared outside `run`, because the callback has to free what a run left in the handles
        // before the next run uses them.
        BitmapHandle bitmap{};
        BitmapHandle alpha{};
        auto run = [&] {
            // A new LayerInfo for each run, so nothing a failed load wrote is carried into the
            // next.
            LayerInfo info{};
            info.alphaBitmap = &alpha;
            const int32_t result = psdLoadLayer(&bitmap, &info, layer, open.source(), open.request(mode, 8));
            return result;
        };
        // Taken with the file open and the record in memory, so these belong to the starting level
        // and do not look like leaks.
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        int64_t runs = 0;
        fixture::sweepFaults(kind, run, [&](int32_t result, int64_t n) {
            ++runs;
            EXPECT_LT(result, 0) << "fault " << n;
            // Both handles are freed before the counts are compared. A difference that remains is
            // therefore something the failed load kept and the caller could not reach.
            krnBitmapFree(&bitmap);
            krnBitmapFree(&alpha);
            EXPECT_EQ(fixture::LiveCounts::now(), before) << "fault " << n;
        });
        // Without this, a sweep in which no fault was ever hit would pass without having checked
        // anything.
        EXPECT_GT(runs, 0);
    }
}

}  // namespace
