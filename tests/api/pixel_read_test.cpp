// Pixel reads of the public library: the merged image of every colour mode
// against the filter's own load of the same file, layers with their
// transparency and masks, streams, threads, limits and errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/pixel_convert.h"
#include "api/pixel_format.h"
#include "api/psdfilter.h"
#include "tests/api/api_document.h"
#include "tests/api/filter_reference.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"

namespace {

using fixture::ApiDocument;
using fixture::Bytes;
using fixture::ByteWriter;

// A plane of w x h 8-bit samples that differ from pixel to pixel.
Bytes ramp8(uint32_t w, uint32_t h, uint32_t seed)
{
    // Widening w to size_t first keeps the product out of 32-bit arithmetic. The term i / w is the
    // row number, so rows differ by more than a running count would make them: at w = 7 and seed
    // 0, sample 8 sits in row 1 and gets (296 + 13) % 256 = 53.
    Bytes plane(size_t{w} * h);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<uint8_t>((i * 37 + seed * 101 + (i / w) * 13) % 256);
    return plane;
}

// The same as 16-bit big-endian samples.
Bytes ramp16(uint32_t w, uint32_t h, uint32_t seed)
{
    Bytes plane;
    // The counter runs over samples, while the plane grows by two bytes for each, so the plane
    // ends up 2 * w * h bytes long.
    for (size_t i = 0; i < size_t{w} * h; ++i) {
        const auto v = static_cast<uint16_t>((i * 7919 + seed * 40503 + (i / w) * 2003) % 65536);
        // High byte first, the order in which the file format stores 16-bit samples: sample 1 of
        // plane 0 at width 7 is 7919 = 0x1EEF and is stored as 1E, EF.
        plane.push_back(static_cast<uint8_t>(v >> 8));
        plane.push_back(static_cast<uint8_t>(v));
    }
    return plane;
}

// Makes a document with one plane per channel. Compression is the file's own code: 0 raw, 1
// PackBits, 2 ZIP, 3 ZIP with prediction. The planes are handed over unpacked, so the same call
// can describe one image under several compressions.
fixture::Psd withPlanes(uint16_t mode, int16_t channels, uint16_t depth, uint16_t compression, uint32_t w = 7,
                        uint32_t h = 5)
{
    fixture::Psd psd = fixture::Psd::withMode(mode, channels, w, h, depth);
    psd.compression = compression;
    // The channel number is the seed, so no two planes are alike and a read that swaps or repeats
    // a channel gives different bytes.
    for (int c = 0; c < channels; ++c)
        psd.planes.push_back(depth == 16 ? ramp16(w, h, static_cast<uint32_t>(c)) : ramp8(w, h, static_cast<uint32_t>(c)));
    // Indexed documents carry their palette in the colour mode data: 256 entries of 3 components,
    // 768 bytes. As 7 is odd, i * 7 modulo 256 runs through 256 different values before it
    // repeats.
    if (mode == 2) {
        psd.colourModeData.resize(768);
        for (int i = 0; i < 768; ++i)
            psd.colourModeData[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
    }
    return psd;
}

// Opens the file, reads its merged image into tightly packed rows and closes it again. The code
// handed out through result is that of the open if it failed, otherwise that of the read. After a
// failed open the returned bytes are empty; after a failed read they still have the full image
// size, so callers must look at the code and not at the length. A thread count of 0 means every
// core.
Bytes readAll(const std::string& path, int format, int threads = 0, int* result = nullptr)
{
    psdfilter_document* doc = nullptr;
    int rc = psdfilter_open(path.c_str(), &doc);
    Bytes pixels;
    if (rc == PSDFILTER_OK) {
        psdfilter_set_threads(doc, threads);
        psdfilter_info info{};
        psdfilter_get_info(doc, &info);
        // No padding: a 7 pixel wide RGB8 image has a stride of 21 bytes, which lets the result be
        // compared with the filter's rows as one block.
        const size_t stride = size_t{info.width} * psdfilter_format_bytes(format);
        pixels.assign(stride * info.height, 0);
        rc = psdfilter_read_merged(doc, format, pixels.data(), stride);
    }
    psdfilter_close(doc);
    if (result)
        *result = rc;
    return pixels;
}

// The merged image of each mode and depth the filter loads, read by the
// library in the format that holds the same samples, gives the filter's
// bytes.
TEST(ApiPixels, MergedImageOfEveryModeAsTheFilterLoadsIt)
{
    // filterBits is the depth asked of the filter and format the library's layout for the same
    // samples. The two must agree in samples per pixel and bits per sample, or the byte comparison
    // has no meaning.
    struct Case {
        const char* what;
        fixture::Psd psd;
        int32_t filterBits;
        int format;
    };
    // CMYK and Lab are compared as 24-bit RGB even at 16 bits a channel, so these rows check the
    // colour conversion and the reduction to 8 bits together. The RGB and gray rows at 16 bits
    // keep their depth.
    const Case cases[] = {
        {"RGB 8 raw", withPlanes(3, 3, 8, 0), 24, PSDFILTER_RGB8},
        {"RGB 8 PackBits", withPlanes(3, 3, 8, 1), 24, PSDFILTER_RGB8},
        {"RGB 16", withPlanes(3, 3, 16, 1), 48, PSDFILTER_RGB16},
        {"gray 8", withPlanes(1, 1, 8, 1), 8, PSDFILTER_GRAY8},
        {"gray 16", withPlanes(1, 1, 16, 0), 16, PSDFILTER_GRAY16},
        {"duotone", withPlanes(8, 1, 8, 1), 8, PSDFILTER_GRAY8},
        {"indexed", withPlanes(2, 1, 8, 1), 8, PSDFILTER_INDEX8},
        {"CMYK 8", withPlanes(4, 4, 8, 1), 24, PSDFILTER_RGB8},
        {"CMYK 16", withPlanes(4, 4, 16, 0), 24, PSDFILTER_RGB8},
        {"Lab 8", withPlanes(9, 3, 8, 1), 24, PSDFILTER_RGB8},
        {"Lab 16", withPlanes(9, 3, 16, 1), 24, PSDFILTER_RGB8},
        {"RGB 8 with an extra channel", withPlanes(3, 4, 8, 1), 24, PSDFILTER_RGB8},
    };
    for (const Case& c : cases) {
        fixture::TempFile file(c.psd.build());
        // The reference is loaded once per document, outside the loop over thread counts, so both
        // library reads are held against the same bytes.
        const fixture::FilterLoad filter =
            fixture::filterLoad(file.path(), int32_t(c.psd.width), int32_t(c.psd.height), c.filterBits);
        ASSERT_EQ(filter.result, FLT_SUCCESS) << c.what;
        for (int threads : {1, 0}) {
            int rc = 0;
            Bytes ours = readAll(file.path(), c.format, threads, &rc);
            ASSERT_EQ(rc, PSDFILTER_OK) << c.what;
            // The filter's 16-bit rows are compared in big-endian order, so the library's samples
            // go through bigEndian16 first. 8-bit formats have no byte order and are compared as
            // they are.
            if (c.format == PSDFILTER_RGB16 || c.format == PSDFILTER_GRAY16)
                ours = fixture::bigEndian16(ours);
            EXPECT_EQ(ours, filter.rows) << c.what << ", threads " << threads;
        }
    }

    // Bitmap: one bit a pixel in the filter's rows, black for a set bit.
    fixture::Psd bitmap = fixture::Psd::bitmap(11, 3);
    // Eleven pixels take two bytes a row, with the low five bits of the second byte unused. Row 0
    // is A5 40, that is 10100101 010, followed by five padding bits that no pixel may come from.
    bitmap.planes = {Bytes{0xA5, 0x40, 0x0F, 0xE0, 0xFF, 0x20}};
    fixture::TempFile bitmapFile(bitmap.build());
    const fixture::FilterLoad bits = fixture::filterLoad(bitmapFile.path(), 11, 3, 1);
    ASSERT_EQ(bits.result, FLT_SUCCESS);
    const Bytes index = readAll(bitmapFile.path(), PSDFILTER_INDEX8);
    const Bytes gray = readAll(bitmapFile.path(), PSDFILTER_GRAY8);
    for (size_t y = 0; y < 3; ++y)
        for (size_t x = 0; x < 11; ++x) {
            // The leftmost pixel is the highest bit. Pixel x = 9 of row 0 lies in byte 1 at shift
            // 7 - 1 = 6, and 0x40 >> 6 gives 1, so the index read must give 1 and the gray read 0.
            const int bit = (bits.rows[y * 2 + x / 8] >> (7 - x % 8)) & 1;
            EXPECT_EQ(index[y * 11 + x], bit) << x << "," << y;
            EXPECT_EQ(gray[y * 11 + x], bit ? 0 : 255) << x << "," << y;
        }

    // Indexed as colour: the filter's palette entry of each index.
    fixture::TempFile indexedFile(withPlanes(2, 1, 8, 0).build());
    // The 8-bit load gives the raw indices and the palette, from which the expected colours are
    // looked up here. That way the check does not depend on how the palette is laid out in the
    // file.
    const fixture::FilterLoad indices = fixture::filterLoad(indexedFile.path(), 7, 5, 8);
    const Bytes rgb = readAll(indexedFile.path(), PSDFILTER_RGB8);
    for (size_t i = 0; i < indices.rows.size(); ++i)
        for (size_t c = 0; c < 3; ++c)
            EXPECT_EQ(rgb[3 * i + c], indices.palette[indices.rows[i]][c]) << i;
}

// What the sample-by-sample conversion makes of planes of w x h stored
// samples: the pixels the direct interleaving must give.
Bytes convertedSampleBySample(uint16_t mode, uint16_t depth, int format, uint32_t w, uint32_t h,
                              const std::vector<Bytes>& colour, const Bytes* alpha, bool unmatte)
{
    api::FormatShape shape;
    // Checks in this function are EXPECT and not ASSERT, because a fatal gtest assertion can be
    // used only in a function that returns void.
    EXPECT_TRUE(api::describeFormat(format, &shape));
    api::ConversionOptions options;
    // Set for merged images with transparency, whose colours are stored mixed with white; a
    // layer's colours are stored unmixed, so its callers pass false.
    options.unmatte = unmatte;
    // Without this the converter could take the direct interleaving for these formats, and the
    // test would compare that path with itself.
    options.sampleBySample = true;
    api::RowConverter converter;
    EXPECT_EQ(converter.prepare(mode, depth, shape, w, options), FLT_SUCCESS);
    // The two row sizes differ because stored planes hold one channel and the output holds whole
    // pixels: 15 pixels at 16 bits are 30 bytes in a plane and 120 bytes as RGBA16.
    const size_t storedRow = size_t{w} * depth / 8, outRow = size_t{w} * shape.pixelBytes();
    Bytes out(outRow * h);
    for (uint32_t y = 0; y < h; ++y) {
        // A fresh row for each pass, so the pointers of the row before cannot linger. The pointers
        // refer into the caller's planes, which have to outlive the conversion.
        api::StoredRow row;
        for (size_t c = 0; c < colour.size(); ++c)
            row.colour[c] = colour[c].data() + storedRow * y;
        // A null alpha stands for an opaque image; a format with alpha must then be filled with
        // full opacity.
        row.alpha = alpha ? alpha->data() + storedRow * y : nullptr;
        EXPECT_EQ(converter.convert(row, out.data() + outRow * y), FLT_SUCCESS);
    }
    return out;
}

// Files whose channels go straight into the format (8-bit RGB and gray into
// the 8-bit formats, 16-bit into the 16-bit ones), opaque and transparent,
// at widths on both sides of the SIMD blocks: the merged image on one thread
// and on every core, and a layer, give the sample-by-sample conversion's
// bytes.
TEST(ApiPixels, DirectFormatsGiveTheSampleBySampleBytes)
{
    // The field colour counts the colour channels alone; the transparency channel comes on top of
    // it when the loop asks for one.
    struct Case {
        const char* what;
        uint16_t mode;
        int colour;
        uint16_t depth;
        int format;
    };
    const Case cases[] = {
        {"RGB 8 into RGB8", 3, 3, 8, PSDFILTER_RGB8},
        {"RGB 8 into RGBA8", 3, 3, 8, PSDFILTER_RGBA8},
        {"gray 8 into GRAY8", 1, 1, 8, PSDFILTER_GRAY8},
        {"gray 8 into GRAYA8", 1, 1, 8, PSDFILTER_GRAYA8},
        {"RGB 16 into RGB16", 3, 3, 16, PSDFILTER_RGB16},
        {"RGB 16 into RGBA16", 3, 3, 16, PSDFILTER_RGBA16},
        {"gray 16 into GRAYA16", 1, 1, 16, PSDFILTER_GRAYA16},
    };
    const uint32_t h = 3;
    for (const Case& c : cases) {
        // 1 is a row too short for a block, 15 and 17 lie just under and just over 16, and 33 is
        // two runs of 16 with one pixel left over. The leftover pixels are where block code and
        // single-sample code have to meet without a gap.
        for (uint32_t w : {1u, 15u, 16u, 17u, 33u}) {
            for (bool transparent : {false, true}) {
                const std::string what = std::string(c.what) + (transparent ? ", transparent" : ", opaque") +
                                         ", width " + std::to_string(w);
                // Transparency is stored as one more channel after the colours, so a transparent
                // RGB document has 4 and a transparent gray one has 2.
                const int16_t channels = static_cast<int16_t>(c.colour + (transparent ? 1 : 0));
                fixture::Psd psd = withPlanes(c.mode, channels, c.depth, 1, w, h);
                // The layer's own samples, and its transparency when the
                // merged image has one.
                std::vector<Bytes> layerColour;
                fixture::Layer layer = fixture::Layer::at(0, 0, int32_t(h), int32_t(w));
                // Layer planes use seeds 10 and up for colour and 20 for alpha, while the merged
                // planes use 0 to 3. A layer read that returned the merged samples by mistake
                // would therefore fail the comparison.
                const auto ramp = [&](uint32_t seed) { return c.depth == 16 ? ramp16(w, h, seed) : ramp8(w, h, seed); };
                const Bytes layerAlpha = ramp(20);
                if (transparent)
                    layer.channel(-1, layerAlpha, 1);
                for (int k = 0; k < c.colour; ++k) {
                    layerColour.push_back(ramp(static_cast<uint32_t>(10 + k)));
                    layer.channel(static_cast<int16_t>(k), layerColour.back(), 1);
                }
                psd.layers.push_back(layer);
                // A negative layer count is the format's sign that the first extra channel is the
                // transparency of the merged image. Its absolute value is still the number of
                // layers, here 1. Without it the extra channel would count as a saved selection
                // and the image as opaque.
                if (transparent)
                    psd.layerCountOverride = -1;
                ApiDocument doc(psd.build());
                ASSERT_EQ(doc.openResult(), PSDFILTER_OK) << what;

                // Splits the planes by position: for RGB, planes 0 to 2 are colour and plane 3, if
                // present, is alpha. An extra plane left in the colour list would be taken as a
                // fourth colour.
                const std::vector<Bytes> mergedColour(psd.planes.begin(), psd.planes.begin() + c.colour);
                const Bytes* mergedAlpha = transparent ? &psd.planes[size_t(c.colour)] : nullptr;
                // The last argument follows the transparency: only an image mixed with white has
                // anything to take back out. For formats without alpha the converter has to arrive
                // at the same bytes as the library for the same options.
                const Bytes merged = convertedSampleBySample(c.mode, c.depth, c.format, w, h, mergedColour,
                                                             mergedAlpha, transparent);
                for (int threads : {1, 0}) {
                    // The count stays on the document, so the layer read after this loop runs with
                    // the last one set, 0.
                    psdfilter_set_threads(doc.get(), threads);
                    const fixture::ReadPixels read = fixture::readMerged(doc.get(), c.format);
                    ASSERT_EQ(read.result, PSDFILTER_OK) << what;
                    EXPECT_EQ(read.pixels, merged) << what << ", threads " << threads;
                }
                // The expected layer bytes are made with unmatte off even when the layer is
                // transparent, as its samples are not mixed with white.
                const fixture::ReadPixels read = fixture::readLayer(doc.get(), 0, c.format);
                ASSERT_EQ(read.result, PSDFILTER_OK) << what;
                EXPECT_EQ(read.pixels, convertedSampleBySample(c.mode, c.depth, c.format, w, h, layerColour,
                                                               transparent ? &layerAlpha : nullptr, false))
                    << what << ", layer";
            }
        }
    }
}

// A merged image with transparency: the colours stored over white, alpha
// as the filter's fourth sample; formats with alpha get the colours back.
TEST(ApiPixels, TransparentMergedImage)
{
    fixture::Psd psd = fixture::Psd::rgb(3, 1);
    // The fourth channel holds the alpha. Whether it counts as transparency is decided by the sign
    // of the layer count, not by the number of channels.
    psd.channels = 4;
    // Colour 100 at alpha 128 over white is stored as 177.
    psd.planes = {Bytes{177, 255, 10}, Bytes{177, 255, 20}, Bytes{177, 255, 30}, Bytes{128, 0, 255}};
    // The layer's content plays no part in the expected pixels. It is there so that the document
    // has a layer count whose sign can carry the transparency flag.
    psd.layers.push_back(fixture::Layer::at(0, 0, 1, 1).flatChannel(0, 1).flatChannel(1, 1).flatChannel(2, 1));
    psd.layerCountOverride = -1;
    fixture::TempFile file(psd.build());
    const fixture::FilterLoad filter = fixture::filterLoad(file.path(), 3, 1, 32);
    ASSERT_EQ(filter.result, FLT_SUCCESS);
    // Pixel 0 traced: white adds 255 - 128 = 127 to the stored colour, and (177 - 127) * 255 / 128
    // is 99.6, which rounds to 100. Pixel 1 has alpha 0, so no colour can be recovered and it
    // stays white. Pixel 2 has alpha 255 and keeps its stored colours.
    const Bytes rgba = readAll(file.path(), PSDFILTER_RGBA8);
    EXPECT_EQ(rgba, (Bytes{100, 100, 100, 128, 255, 255, 255, 0, 10, 20, 30, 255}));
    for (size_t x = 0; x < 3; ++x)
        EXPECT_EQ(rgba[4 * x + 3], filter.rows[4 * x + 3]) << "alpha as the filter loads it";
    EXPECT_EQ(readAll(file.path(), PSDFILTER_RGB8), (Bytes{177, 177, 177, 255, 255, 255, 10, 20, 30}))
        << "without alpha: the image over white, as stored";

    // Without the transparency flag the fourth channel is an alpha channel
    // (a saved selection): formats with alpha are opaque.
    psd.layerCountOverride.reset();
    // Same planes and same layer, now with the count's natural sign. The 177 stays 177 and alpha
    // becomes 255, which shows that the mixing with white is undone for flagged images alone.
    fixture::TempFile plain(psd.build());
    EXPECT_EQ(readAll(plain.path(), PSDFILTER_RGBA8),
              (Bytes{177, 177, 177, 255, 255, 255, 255, 255, 10, 20, 30, 255}));
}

// Rows land `stride` bytes apart; the bytes between them are not touched.
TEST(ApiPixels, StridesAndArguments)
{
    fixture::Psd psd = withPlanes(3, 3, 8, 1);
    ApiDocument doc(psd.build());
    // 21 bytes of pixels and 5 of gap, so row y starts at 26 * y. The odd-sized gap means that no
    // row after the first starts where a tightly packed one would.
    const size_t rowBytes = 7 * 3, stride = rowBytes + 5;
    // Filled with a known byte, so that a write into a gap shows up.
    Bytes padded(stride * 5, 0xEE);
    ASSERT_EQ(psdfilter_read_merged(doc.get(), PSDFILTER_RGB8, padded.data(), stride), PSDFILTER_OK);
    const fixture::ReadPixels tight = fixture::readMerged(doc.get(), PSDFILTER_RGB8);
    for (size_t y = 0; y < 5; ++y) {
        EXPECT_EQ(Bytes(padded.begin() + long(y * stride), padded.begin() + long(y * stride + rowBytes)),
                  Bytes(tight.pixels.begin() + long(y * rowBytes), tight.pixels.begin() + long((y + 1) * rowBytes)));
        if (y < 4) {
            EXPECT_EQ(Bytes(padded.begin() + long(y * stride + rowBytes), padded.begin() + long((y + 1) * stride)),
                      Bytes(5, 0xEE));
        }
    }
    // 16 bytes a pixel is more than the formats used here need. With a stride of 7 * 16 an entry
    // below cannot be refused for its stride, so the code it gets belongs to the argument it
    // names.
    Bytes buffer(7 * 5 * 16);
    // Each entry has one thing wrong and is otherwise a valid call: the second, for instance,
    // offers 20 bytes for a row of 21.
    const struct {
        const char* what;
        int format;
        void* buffer;
        size_t stride;
    } refused[] = {
        {"no buffer", PSDFILTER_RGB8, nullptr, rowBytes},
        {"stride too small", PSDFILTER_RGB8, buffer.data(), rowBytes - 1},
        {"unknown format", 0, buffer.data(), 7 * 16},
        {"unknown format", 42, buffer.data(), 7 * 16},
        {"mask flag on the merged image", PSDFILTER_RGBA8 | PSDFILTER_WITH_MASK, buffer.data(), 7 * 16},
    };
    for (const auto& r : refused)
        EXPECT_EQ(psdfilter_read_merged(doc.get(), r.format, r.buffer, r.stride), PSDFILTER_ERR_ARGUMENT) << r.what;
    EXPECT_EQ(psdfilter_read_merged(nullptr, PSDFILTER_RGB8, buffer.data(), rowBytes), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_stream_merged(doc.get(), PSDFILTER_RGB8, nullptr, nullptr), PSDFILTER_ERR_ARGUMENT);
    // The arguments are well formed, 7 bytes being a full row of indices. An RGB image has no
    // indices to give, which is reported as unsupported and not as a bad argument.
    EXPECT_EQ(psdfilter_read_merged(doc.get(), PSDFILTER_INDEX8, buffer.data(), 7), PSDFILTER_ERR_UNSUPPORTED);
    EXPECT_EQ(psdfilter_set_threads(doc.get(), -1), PSDFILTER_ERR_ARGUMENT);
}

// A stride that holds a row but puts a later row's end past the address
// space is refused before any row is written, by every read into a buffer.
TEST(ApiPixels, StridesWhoseRowsPassTheAddressSpaceAreRefused)
{
    // Three rows in the merged image and two in the layer, because a stride comes into play from
    // the second row on.
    fixture::Psd psd = fixture::Psd::rgb(4, 3).flatPlanes(90);
    psd.layers.push_back(fixture::Layer::at(0, 0, 2, 4)
                             .flatChannel(-1, 255)
                             .flatChannel(0, 1)
                             .flatChannel(1, 2)
                             .flatChannel(2, 3)
                             .named("two rows"));
    ApiDocument doc(psd.build());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    // Larger than the 48 bytes of a 4 x 3 RGBA8 image. The fill byte is checked after the loop and
    // would reveal a row written before the refusal.
    Bytes buffer(64, 0xEE);
    // With the first stride, row 2 of the image would start at 2 * (SIZE_MAX / 2 + 1), which wraps
    // to offset 0, on top of row 0. With SIZE_MAX - 8, row 1 starts in range but its 16 bytes end
    // at offset 7 after wrapping. A check of the start of a row alone would miss the second kind.
    for (const size_t stride : {SIZE_MAX / 2 + 1, SIZE_MAX - 8, SIZE_MAX}) {
        EXPECT_EQ(psdfilter_read_merged(doc.get(), PSDFILTER_RGBA8, buffer.data(), stride), PSDFILTER_ERR_ARGUMENT);
        EXPECT_EQ(psdfilter_read_layer(doc.get(), 0, PSDFILTER_RGBA8, buffer.data(), stride),
                  PSDFILTER_ERR_ARGUMENT);
        EXPECT_EQ(psdfilter_render(doc.get(), PSDFILTER_RGBA8, buffer.data(), stride), PSDFILTER_ERR_ARGUMENT);
    }
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
    // A stride as wide as anything that fits is fine for a single row.
    fixture::Psd row = fixture::Psd::rgb(4, 1).flatPlanes(90);
    // Row 0 starts at offset 0 whatever the stride, so the bound has to count the steps between
    // rows, one fewer than the rows. Multiplying the stride by the height and refusing large
    // products would be stricter than this test allows for taller images' sake.
    ApiDocument oneRow(row.build());
    EXPECT_EQ(psdfilter_read_merged(oneRow.get(), PSDFILTER_RGB8, buffer.data(), SIZE_MAX / 2 + 1), PSDFILTER_OK);
    EXPECT_EQ(buffer[0], 90);
}

// The pixel limit: refused before anything is read or allocated; 0 lifts it.
TEST(ApiPixels, PixelLimit)
{
    ApiDocument doc(withPlanes(3, 3, 8, 1).build());
    Bytes buffer(7 * 5 * 4);
    // The image has 7 * 5 = 35 pixels, so 34 is the highest limit that refuses it. The limit of 35
    // further down must let it through: the bound is inclusive.
    ASSERT_EQ(psdfilter_set_max_pixels(doc.get(), 34), PSDFILTER_OK);
    // Opening the document has already allocated and read. Resetting the counters here makes the
    // zeros below speak for the refused read alone.
    krnFaultReset();
    EXPECT_EQ(psdfilter_read_merged(doc.get(), PSDFILTER_RGBA8, buffer.data(), 28), PSDFILTER_ERR_TOO_LARGE);
    EXPECT_EQ(krnFaultCount(KRN_FAULT_ALLOC), 0);
    EXPECT_EQ(krnFaultCount(KRN_FAULT_READ), 0);
    krnFaultReset();
    ASSERT_EQ(psdfilter_set_max_pixels(doc.get(), 35), PSDFILTER_OK);
    EXPECT_EQ(psdfilter_read_merged(doc.get(), PSDFILTER_RGBA8, buffer.data(), 28), PSDFILTER_OK);
    ASSERT_EQ(psdfilter_set_max_pixels(doc.get(), 0), PSDFILTER_OK);
    EXPECT_EQ(psdfilter_read_merged(doc.get(), PSDFILTER_RGBA8, buffer.data(), 28), PSDFILTER_OK);

    // The default: 20,000 x 20,000 is above it, whatever the file holds.
    fixture::Psd huge = fixture::Psd::gray(20000, 20000);
    // A compressed image whose data is no more than its table of row lengths, two bytes for each
    // of 20,000 rows. The file stays small while its header claims 400 million pixels.
    huge.compression = 1;
    huge.rawImageData = Bytes(2 * 20000, 0);
    ApiDocument big(huge.build());
    ASSERT_EQ(big.openResult(), PSDFILTER_OK);
    // Four bytes are enough because the refusal must come before any row is written. 400,000,000
    // pixels exceed the default limit of 2^28 = 268,435,456.
    uint8_t one[4];
    EXPECT_EQ(psdfilter_read_merged(big.get(), PSDFILTER_GRAY8, one, 20000), PSDFILTER_ERR_TOO_LARGE);
    EXPECT_EQ(uint64_t{PSDFILTER_DEFAULT_MAX_PIXELS}, uint64_t{1} << 28);
}

// Damage to the image data does not stop a document from opening; it comes to light when the
// pixels are read, with a separate code for data that is absent, compressed in an unknown way, or
// too short.
TEST(ApiPixels, DamagedAndMissingImageData)
{
    const struct {
        const char* what;
        fixture::Psd psd;
        int expected;
    } cases[] = {
        {"no image data", [] {
             fixture::Psd p = fixture::Psd::rgb(4, 4);
             p.omitImageData = true;
             return p;
         }(), PSDFILTER_ERR_NO_PIXELS},
        {"unknown compression", [] {
             fixture::Psd p = withPlanes(3, 3, 8, 0, 4, 4);
             p.compression = 7;
             return p;
         }(), PSDFILTER_ERR_COMPRESSION},
        {"raw rows cut short", [] {
             // 4 x 4 pixels in 3 raw planes need 48 bytes and the file holds 47, so everything but
             // the last sample is there. The read must report that and not pass off a partly
             // filled image as complete.
             fixture::Psd p = fixture::Psd::rgb(4, 4);
             p.rawImageData = Bytes(4 * 4 * 3 - 1, 9);
             return p;
         }(), PSDFILTER_ERR_READ},
        {"byte counts of zeros", [] {
             // 800 bytes are exactly the table of two-byte lengths for 400 rows. Its zeros claim
             // rows of no bytes, from which 400 samples cannot be unpacked.
             fixture::Psd p = fixture::Psd::gray(400, 400);
             p.compression = 1;
             p.rawImageData = Bytes(800, 0);
             return p;
         }(), PSDFILTER_ERR_READ},
    };
    // Taken before the first document is opened. Each document is destroyed at the end of its
    // pass, so the counts must be back here after the loop, failed reads included.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    for (const auto& c : cases) {
        ApiDocument doc(c.psd.build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK) << c.what;
        EXPECT_EQ(fixture::readMerged(doc.get(), PSDFILTER_RGBA8).result, c.expected) << c.what;
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// What keepRows gathers from a stream. The test fills in rowBytes and stopAfter before the call
// and reads the two vectors afterwards.
struct StreamLog {
    // One entry per callback, so its size is also the number of bands delivered.
    std::vector<uint32_t> firstRows;
    Bytes pixels;
    // Bytes kept of each row, without the stride's padding. At 0 no pixels are kept and the log
    // records the bands alone.
    size_t rowBytes = 0;
    // Negative means never stop. Otherwise the number of bands to accept before the callback asks
    // for the end.
    int stopAfter = -1;
};

// Copies the band out during the call, row by row: rows lie stride bytes apart, and dropping what
// follows rowBytes makes the log comparable with a tightly packed read.
int keepRows(void* user, uint32_t row, uint32_t count, const void* pixels, size_t stride)
{
    auto* log = static_cast<StreamLog*>(user);
    log->firstRows.push_back(row);
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    for (uint32_t r = 0; r < count; ++r)
        log->pixels.insert(log->pixels.end(), bytes + r * stride, bytes + r * stride + log->rowBytes);
    // The band was logged above, before this comparison. With stopAfter = 1 the first call sees 1
    // > 1 and returns 0; the second sees 2 > 1 and returns 1, leaving two bands in the log.
    return log->stopAfter >= 0 && static_cast<int>(log->firstRows.size()) > log->stopAfter ? 1 : 0;
}

// Streams hand over bands in order, the same bytes as a read; threads do
// not change a byte; a callback that asks to stop is obeyed.
TEST(ApiPixels, StreamsBandsAndThreads)
{
    // 1200 rows are enough for the image to be cut into several bands, which the test checks
    // below; with a single band, neither the order nor the stop would be tested.
    fixture::Psd psd = withPlanes(3, 3, 8, 1, 300, 1200);
    fixture::TempFile file(psd.build());
    // The read on one thread is the measure for the other counts, so a difference points to the
    // way the work is divided.
    const Bytes reference = readAll(file.path(), PSDFILTER_RGBA8, 1);
    for (int threads : {1, 2, 8, 0}) {
        EXPECT_EQ(readAll(file.path(), PSDFILTER_RGBA8, threads), reference) << threads << " threads";
        psdfilter_document* doc = nullptr;
        ASSERT_EQ(psdfilter_open(file.c_str(), &doc), PSDFILTER_OK);
        psdfilter_set_threads(doc, threads);
        StreamLog log;
        log.rowBytes = 300 * 4;
        ASSERT_EQ(psdfilter_stream_merged(doc, PSDFILTER_RGBA8, keepRows, &log), PSDFILTER_OK);
        EXPECT_EQ(log.pixels, reference);
        ASSERT_GT(log.firstRows.size(), 1u) << "several bands";
        // Equal pixels could come from bands with wrong row numbers, so the numbers are checked
        // too: each must be greater than the one before.
        for (size_t i = 1; i < log.firstRows.size(); ++i)
            EXPECT_GT(log.firstRows[i], log.firstRows[i - 1]);
        StreamLog stopped;
        stopped.rowBytes = 300 * 4;
        stopped.stopAfter = 1;
        // A stop is reported with its own code, so a caller can tell it from a complete stream.
        EXPECT_EQ(psdfilter_stream_merged(doc, PSDFILTER_RGBA8, keepRows, &stopped), PSDFILTER_ERR_STOPPED);
        EXPECT_EQ(stopped.firstRows.size(), 2u) << "no band after the one that said stop";
        psdfilter_close(doc);
    }
}

// A ZIP image read into a buffer or streamed, where the read's budget holds
// its planes, is inflated in one pass and converted in bands: the filter's
// bytes (which streams the channels) at every thread count, and what the
// library gives when the budget leaves no room for the planes. A damaged
// stream gives the streamed read's code.
TEST(ApiPixels, ZipImageInflatedInOnePassGivesTheStreamedBytes)
{
    struct Case {
        const char* what;
        fixture::Psd psd;
        int32_t filterBits;
        int format;
    };
    const Case cases[] = {
        {"RGB 8 ZIP", withPlanes(3, 3, 8, 2, 1001, 1500), 24, PSDFILTER_RGB8},
        {"RGB 8 ZIP with prediction", withPlanes(3, 3, 8, 3, 1001, 1500), 24, PSDFILTER_RGB8},
        {"RGB 16 ZIP with prediction", withPlanes(3, 3, 16, 3, 801, 1000), 48, PSDFILTER_RGB16},
        {"gray 16 ZIP", withPlanes(1, 1, 16, 2, 1333, 1500), 16, PSDFILTER_GRAY16},
        {"RGB 8 with an extra channel, ZIP with prediction", withPlanes(3, 4, 8, 3, 1001, 1500), 24, PSDFILTER_RGB8},
        {"CMYK 8 ZIP", withPlanes(4, 4, 8, 2, 900, 1000), 24, PSDFILTER_RGB8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempFile file(c.psd.build());
        const fixture::FilterLoad filter =
            fixture::filterLoad(file.path(), int32_t(c.psd.width), int32_t(c.psd.height), c.filterBits);
        ASSERT_EQ(filter.result, FLT_SUCCESS);
        // Size of all unpacked planes, the extra channel included: 1001 * 1500 * 3 = 4,504,500
        // bytes for the first case. This is the line between the two ways of reading, as one pass
        // has to hold the planes and streaming does not.
        const size_t planes = size_t{c.psd.width} * c.psd.height * (c.psd.depth / 8) * c.psd.planes.size();
        auto asFilter = [&](Bytes pixels) {
            return c.format == PSDFILTER_RGB16 || c.format == PSDFILTER_GRAY16 ? fixture::bigEndian16(pixels) : pixels;
        };
        // A budget of 32 MiB leaves nothing beside the read's band buffers:
        // the channels are streamed, in a small part of the planes' size.
        const size_t budget = krnMemSetBudget(size_t{32} << 20);
        int rc = 0;
        const Bytes streamed = readAll(file.path(), c.format, 1, &rc);
        // Read straight after the call it measures, before another read can replace the figure.
        const size_t streamedPeak = krnMemLastScopePeak();
        // Put back before the assertions, so that a failure here does not leave the small budget
        // to the tests that follow.
        krnMemSetBudget(budget);
        ASSERT_EQ(rc, PSDFILTER_OK);
        EXPECT_EQ(asFilter(streamed), filter.rows);
        // Shows that the channels really were streamed. Without it, a change in the budget's
        // working could turn both halves of the test into the same path unnoticed.
        EXPECT_LT(streamedPeak, planes);
        for (int threads : {1, 2, 7, 0}) {
            SCOPED_TRACE(threads);
            // Now under the normal budget, where the planes fit. The result is held against the
            // streamed bytes, which already match the filter's.
            EXPECT_EQ(readAll(file.path(), c.format, threads, &rc), streamed);
            EXPECT_EQ(rc, PSDFILTER_OK);
            // The other half of the proof: a peak below the planes' size would mean that the read
            // fell back to streaming and the one-pass path was not tested.
            EXPECT_GE(krnMemLastScopePeak(), planes) << "the planes were not made";
            psdfilter_document* doc = nullptr;
            ASSERT_EQ(psdfilter_open(file.c_str(), &doc), PSDFILTER_OK);
            psdfilter_set_threads(doc, threads);
            StreamLog log;
            log.rowBytes = size_t{c.psd.width} * psdfilter_format_bytes(c.format);
            EXPECT_EQ(psdfilter_stream_merged(doc, c.format, keepRows, &log), PSDFILTER_OK);
            EXPECT_EQ(log.pixels, streamed);
            psdfilter_close(doc);
        }
    }

    // Damaged streams: cut short, a wrong checksum, a stream too short for
    // the planes, a stream that holds more.
    const fixture::Psd good = withPlanes(3, 3, 8, 3, 64, 40);
    // Compressed here and not by the builder, so that the finished stream can be cut and altered
    // byte by byte.
    const Bytes stream = fixture::encodePlanes(good.planes, 64, 40, 8, 3);
    fixture::Psd longer = withPlanes(3, 3, 8, 3, 64, 41);
    const struct {
        const char* what;
        Bytes data;
    } damaged[] = {
        {"cut short", Bytes(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2))},
        {"wrong checksum", [&] {
             Bytes b = stream;
             // The checksum stands at the end of the stream, so flipping a bit of the last byte
             // leaves the compressed samples intact. Every row can still be unpacked, and only the
             // final check can notice.
             b.back() ^= 1;
             return b;
         }()},
        {"too few rows", fixture::encodePlanes({Bytes(64 * 39, 1), Bytes(64 * 39, 2), Bytes(64 * 39, 3)}, 64, 39, 8, 3)},
        {"more rows than the image", fixture::encodePlanes(longer.planes, 64, 41, 8, 3)},
    };
    // The damaged reads stop at different stages, some with buffers in hand. The counts are
    // compared once all their documents are closed.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.what);
        fixture::Psd psd = good;
        // The image data is to come from the damaged stream; width, height, depth and compression
        // stay those of the good document.
        psd.planes.clear();
        psd.rawImageData = d.data;
        fixture::TempFile file(psd.build());
        // The small budget forces the streamed path, whose code then serves as the expected one.
        // It is lifted again before the reads that can unpack in one pass.
        const size_t budget = krnMemSetBudget(size_t{32} << 20);
        int streamedCode = 0;
        readAll(file.path(), PSDFILTER_RGB8, 1, &streamedCode);
        krnMemSetBudget(budget);
        // Errors are negative. Without this check, two reads that both accepted the damage would
        // agree and pass.
        EXPECT_LT(streamedCode, 0);
        for (int threads : {1, 0}) {
            int rc = 0;
            readAll(file.path(), PSDFILTER_RGB8, threads, &rc);
            EXPECT_EQ(rc, streamedCode) << threads << " threads";
        }
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// A stream of a tall image holds a few bands: the read's peak of live
// kernel memory stays a small part of the image, whatever the threads.
TEST(ApiPixels, StreamMemoryIsAFewBands)
{
    fixture::Psd psd = fixture::Psd::gray(30000, 1500);
    psd.compression = 1;
    // A row holds one repeated value, its number modulo 256, so it packs tightly: runs of up to
    // 128 samples in two bytes bring 30,000 samples down to about 470 bytes.
    Bytes plane(size_t{30000} * 1500);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<uint8_t>(i / 30000);
    psd.planes = {plane};
    ApiDocument doc(psd.build());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    const size_t image = size_t{30000} * 1500 * 4;  // as RGBA8: 180 MB
    for (int threads : {1, 4}) {
        psdfilter_set_threads(doc.get(), threads);
        StreamLog log;
        // Keeps keepRows from gathering pixels, which would otherwise pile up 180 MB in the test
        // itself.
        log.rowBytes = 0;
        ASSERT_EQ(psdfilter_stream_merged(doc.get(), PSDFILTER_RGBA8, keepRows, &log), PSDFILTER_OK);
        EXPECT_GT(log.firstRows.size(), 5u);
        const size_t peak = krnMemLastScopePeak();
        // A peak of 0 would pass the bound below without having measured anything.
        EXPECT_GT(peak, 0u);
        // An eighth of the image is 22.5 MB. The same bound holds for 1 and 4 threads, so more
        // threads may not buy speed with memory that grows towards the image's size.
        EXPECT_LT(peak, image / 8) << threads << " threads: " << peak << " bytes at the peak";
    }
}

// A layer: its rectangle with its transparency, as the filter loads it; the
// user mask applied on request where it covers the layer, its default
// colour elsewhere.
TEST(ApiPixels, LayerWithTransparencyAndMask)
{
    fixture::Psd psd = fixture::Psd::rgb(10, 10).flatPlanes(0);
    const Bytes r = ramp8(4, 3, 1), g = ramp8(4, 3, 2), b = ramp8(4, 3, 3), a = ramp8(4, 3, 4);
    // The rectangle is top, left, bottom, right with the last two exclusive: rows 2 to 4 and
    // columns 3 to 6, which is 4 x 3 pixels. Channel -1 is the transparency. Green leaves out the
    // compression argument that the others give.
    fixture::Layer layer = fixture::Layer::at(2, 3, 5, 7).channel(-1, a, 1).channel(0, r, 1).channel(1, g).channel(2, b, 1);
    // The mask covers columns 5..8 and rows 1..3 of the document, default white.
    ByteWriter mask;
    // The mask record in file order: top 1, left 5, bottom 4, right 9, then the default colour
    // 255, the flags and two bytes of padding, 20 bytes in all.
    mask.i32(1).i32(5).i32(4).i32(9).u8(255).u8(0).u16(0);
    layer.maskData = mask.data;
    const Bytes maskSamples = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    // Channel -2 is the user mask. It gets its own width and height because its samples fill the
    // mask's rectangle and not the layer's, though both happen to measure 4 x 3 here.
    fixture::Channel user;
    user.id = -2;
    user.samples = maskSamples;
    user.width = 4;
    user.height = 3;
    layer.channels.push_back(user);
    psd.layers.push_back(layer);
    fixture::TempFile file(psd.build());

    // Built from the bytes of the file the filter loads, so both sides see the same document.
    ApiDocument doc(fixture::readFile(file.path()));
    const fixture::ReadPixels plain = fixture::readLayer(doc.get(), 0, PSDFILTER_RGBA8);
    ASSERT_EQ(plain.result, PSDFILTER_OK);
    // Layer 0 is loaded at 24 bits, with its transparency in a separate plane. Hence the differing
    // strides below: 4 bytes a pixel in the library's rows, 3 in the filter's.
    const fixture::FilterLoad filter = fixture::filterLoad(file.path(), 4, 3, 24, 0);
    ASSERT_EQ(filter.result, FLT_SUCCESS);
    for (size_t i = 0; i < 12; ++i) {
        for (size_t c = 0; c < 3; ++c)
            EXPECT_EQ(plain.pixels[4 * i + c], filter.rows[3 * i + c]) << i;
        EXPECT_EQ(plain.pixels[4 * i + 3], filter.alpha[i]) << i;
        EXPECT_EQ(plain.pixels[4 * i + 3], a[i]) << i;
    }

    const fixture::ReadPixels masked = fixture::readLayer(doc.get(), 0, PSDFILTER_RGBA8 | PSDFILTER_WITH_MASK);
    ASSERT_EQ(masked.result, PSDFILTER_OK);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const int docX = 3 + x, docY = 2 + y;
            // Layer and mask are placed in document coordinates, so the pixel is moved there
            // first. Columns 5 and 6 of the layer lie under the mask; columns 3 and 4 lie left of
            // it and take the default colour.
            const bool inside = docX >= 5 && docX < 9 && docY >= 1 && docY < 4;
            const int m = inside ? maskSamples[size_t((docY - 1) * 4 + (docX - 5))] : 255;
            const size_t i = size_t(y * 4 + x);
            // Adding 127 rounds the division to nearest. At x = 2, y = 0 the document position is
            // (5, 2), the mask sample is number 4, which is 50, and alpha 222 becomes (11100 +
            // 127) / 255 = 44. Outside the mask the factor 255 leaves alpha unchanged.
            EXPECT_EQ(masked.pixels[4 * i + 3], (a[i] * m + 127) / 255) << x << "," << y;
            // The mask acts on alpha alone; colours stay as they are even where the mask makes the
            // pixel fainter.
            EXPECT_EQ(masked.pixels[4 * i], plain.pixels[4 * i]);
        }
    // Gray formats of a colour layer: luminance, with the same alpha.
    const fixture::ReadPixels gray = fixture::readLayer(doc.get(), 0, PSDFILTER_GRAYA8);
    ASSERT_EQ(gray.result, PSDFILTER_OK);
    EXPECT_EQ(gray.pixels[1], a[0]);
}

// Each bad layer has its own code, and a document that holds them still opens. Layers 0 to 2 are
// the ones pushed below, in that order, so index 3 is the first past the end.
TEST(ApiPixels, LayerErrors)
{
    fixture::Psd psd = fixture::Psd::rgb(10, 10).flatPlanes(0);
    psd.layers.push_back(fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 1).flatChannel(1, 2));  // no blue
    psd.layers.push_back(fixture::Layer::at(0, 0, 0, 0).named("empty"));
    // A layer bomb: 30,000 x 30,000 with channels that store 4 bytes each.
    fixture::Layer bomb = fixture::Layer::at(0, 0, 30000, 30000);
    for (int16_t id : {-1, 0, 1, 2}) {
        fixture::Channel c;
        c.id = id;
        c.compression = 1;
        // Two bytes of data after the two of the compression code. The row lengths alone would
        // take 60,000 bytes for 30,000 rows, so the size of the channel is enough to tell that it
        // cannot hold the rectangle.
        c.encodedOverride = Bytes{0, 0};
        bomb.channels.push_back(c);
    }
    psd.layers.push_back(bomb);
    ApiDocument doc(psd.build());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    uint8_t buffer[64];
    EXPECT_EQ(psdfilter_read_layer(doc.get(), 0, PSDFILTER_RGBA8, buffer, 8), PSDFILTER_ERR_FORMAT);
    EXPECT_EQ(psdfilter_read_layer(doc.get(), 1, PSDFILTER_RGBA8, buffer, 8), PSDFILTER_ERR_NO_PIXELS);
    EXPECT_EQ(psdfilter_read_layer(doc.get(), 3, PSDFILTER_RGBA8, buffer, 8), PSDFILTER_ERR_INDEX);
    EXPECT_EQ(psdfilter_read_layer(doc.get(), -1, PSDFILTER_RGBA8, buffer, 8), PSDFILTER_ERR_INDEX);
    // The format itself is valid and the added bit is not a flag the library accepts, so the call
    // is refused rather than the bit ignored.
    EXPECT_EQ(psdfilter_read_layer(doc.get(), 0, 0x200 | PSDFILTER_RGBA8, buffer, 8), PSDFILTER_ERR_ARGUMENT);
    // The stride of 8 is also far too small for 30,000 pixels, so this code shows that the pixel
    // limit is looked at before the stride.
    EXPECT_EQ(psdfilter_read_layer(doc.get(), 2, PSDFILTER_RGBA8, buffer, 8), PSDFILTER_ERR_TOO_LARGE);
    // Lifts the limit that stopped the previous call, so that the next one gets as far as looking
    // at the channels.
    psdfilter_set_max_pixels(doc.get(), 0);
    // The rectangle as RGBA8 would take 3.6 GB. Under a limit of 1 MiB, a read that tried to
    // allocate for it first would not arrive at the read error expected below.
    const size_t previous = krnMemSetLimit(size_t{1} << 20);
    EXPECT_EQ(psdfilter_read_layer(doc.get(), 2, PSDFILTER_RGBA8, buffer, 30000 * 4), PSDFILTER_ERR_READ)
        << "channels that cannot hold the rectangle are refused before anything is allocated";
    // The limit outlasts this document, so it is put back for the tests that follow.
    krnMemSetLimit(previous);
}

// Every allocation and read of a merged and a layer read can fail: a code,
// nothing live.
TEST(ApiPixels, FaultSweepOverReads)
{
    fixture::Psd psd = withPlanes(4, 4, 8, 1, 9, 6);
    psd.layers.push_back(fixture::Layer::at(1, 1, 4, 5).flatChannel(-1, 200, 1).flatChannel(0, 10).flatChannel(1, 20, 1)
                             .flatChannel(2, 30).flatChannel(3, 40, 1));
    fixture::TempFile file(psd.build());
    // Runs the whole sequence from the open on, so that each fault meets the same fresh state. A
    // step runs only if the one before it succeeded, and the close comes on every path, which is
    // what makes the count of live objects comparable.
    auto run = [&]() -> int32_t {
        psdfilter_document* doc = nullptr;
        int rc = psdfilter_open(file.c_str(), &doc);
        // On one thread the allocations and reads come in the same order in each run, so fault
        // number n hits the same place again.
        if (rc == PSDFILTER_OK)
            rc = psdfilter_set_threads(doc, 1);
        // Sized for the larger of the two reads, 9 x 6 pixels of 8 bytes. The layer, 4 x 3 pixels
        // of 4 bytes, then reuses it.
        Bytes buffer(9 * 6 * 8);
        if (rc == PSDFILTER_OK)
            rc = psdfilter_read_merged(doc, PSDFILTER_RGBA16, buffer.data(), 9 * 8);
        if (rc == PSDFILTER_OK)
            rc = psdfilter_read_layer(doc, 0, PSDFILTER_RGBA8 | PSDFILTER_WITH_MASK, buffer.data(), 4 * 4);
        psdfilter_close(doc);
        return rc;
    };
    // The sequence must succeed without a fault, or the sweep would be testing an error path of
    // its own. It also comes before the baseline, so that anything a first run sets up and keeps
    // is already counted.
    ASSERT_EQ(run(), PSDFILTER_OK);
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ}) {
        fixture::sweepFaults(kind, run, [&](int32_t result, int64_t n) {
            // A code without a name would mean that an internal result leaked out through the
            // interface.
            EXPECT_NE(std::string(psdfilter_error_name(result)), "PSDFILTER_UNKNOWN") << n;
            // A failed allocation may be made good, by doing with less memory, so success is
            // accepted there. A failed read leaves samples missing and has to end in an error.
            if (kind == KRN_FAULT_READ) {
                EXPECT_LT(result, 0) << "read " << n << " failed unnoticed";
            }
            EXPECT_EQ(fixture::LiveCounts::now(), before) << fixture::faultKindName(kind) << " " << n;
        });
    }
}

}  // namespace
