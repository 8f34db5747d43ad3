// Hostile inputs of the kinds that have crashed other PSD decoders: sizes
// that overflow, counts far beyond the data, packed rows that claim more
// than their buffer, rectangles turned inside out, lengths that seek
// backwards. Each goes through fltInfo, the merged load and every layer
// load: the calls end with success or a negative code, keep the calling
// conventions and leave nothing live. Inputs the fuzz harnesses find are
// kept here too, built with the fixture builder.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/exercise.h"
#include "fuzz/fixture_catalog.h"
#include "fuzz/scratch_dir.h"
#include "tests/support/kernel_sweep.h"
#include "testing/hostile_files.h"
#include "testing/psd_builder.h"

namespace {

using fixture::Bytes;
using fixture::Layer;
using fixture::LiveCounts;
using fixture::Psd;

// The name does more than label a trace: LayersMissingColourChannelsAreRefused picks its cases by
// matching this text, so rewording a name can drop a case from that test or add one.
struct HostileCase {
    const char* name;
    // Held as a function so that the bytes are made when a test reaches the case, not when the
    // table is set up.
    std::function<Bytes()> build;
    // Passed to exerciseAll as its count of layer loads. It is 0 for files built without layers
    // and may exceed the records really present, as in the two layer-count cases.
    int32_t layerLoads;
};

// Baseline that many cases spoil in one place: 4 wide, 3 high, 3 planes. That makes 3 * 3 = 9
// packed rows, hence the tables of nine counts below.
Psd smallRgb()
{
    Psd psd = Psd::rgb(4, 3);
    psd.compression = 1;
    robust::patternPlanes(psd);
    return psd;
}

Psd rgbWithLayer(Layer layer)
{
    Psd psd = smallRgb();
    psd.layers.push_back(std::move(layer));
    return psd;
}

// The rectangle is top, left, bottom, right: 3 rows of 4 pixels. Channel -1 is transparency, and
// 0, 1 and 2 are red, green and blue.
Layer plainLayer()
{
    return robust::patternLayer(0, 0, 3, 4, {-1, 0, 1, 2}, 1, 9);
}

// The merged image's packed data as given: byte counts then rows.
Bytes packedImage(const std::vector<uint16_t>& counts, const Bytes& rows)
{
    // The counts are not checked against the rows, so a caller can make the table disagree with
    // the data behind it. The compression code is not part of these bytes either; callers set it
    // on the Psd.
    fixture::ByteWriter w;
    for (uint16_t c : counts)
        w.u16(c);
    w.bytes(rows);
    return w.data;
}

const std::vector<HostileCase>& hostileCases()
{
    // Made once, on the first call, and shared by both tests. The returned reference stays valid
    // because the table is static.
    static const std::vector<HostileCase> cases = {
        {"dimensions of 30000 x 30000 in a 40-byte file",
         [] {
             // Three planes of 30000 * 30000 come to 2,700,000,000 bytes, which is past the signed
             // 32-bit limit of 2,147,483,647 although each dimension looks plausible alone.
             Psd psd = Psd::rgb(30000, 30000);
             psd.omitImageData = true;
             return psd.build();
         },
         0},
        {"width and height at the 32-bit limit",
         [] {
             // Read as signed numbers, the width is -1 and the height is the largest positive
             // value.
             Psd psd = Psd::rgb(0xFFFFFFFFu, 0x7FFFFFFFu);
             psd.compression = 1;
             psd.rawImageData = Bytes(64, 0x00);
             return psd.build();
         },
         0},
        {"depth 0xFFFF and channel count 0x7FFF",
         [] {
             // Channels times depth is 32767 * 65535 = 2,147,385,345 bits per pixel, which just
             // fits in a signed 32-bit number; multiplying by the width of 3 no longer fits, even
             // unsigned.
             Psd psd = Psd::withMode(3, 0x7FFF, 3, 2, 0xFFFF);
             psd.rawImageData = Bytes(32, 0x11);
             return psd.build();
         },
         0},
        {"negative channel count",
         [] {
             // Stored in 16 bits, -3 is 0xFFFD, so a reader that takes the field as unsigned sees
             // 65533 channels.
             Psd psd = Psd::withMode(3, -3, 3, 2);
             psd.rawImageData = Bytes(32, 0x11);
             return psd.build();
         },
         0},
        {"packed rows claiming 0xFFFF bytes each",
         [] {
             Psd psd = smallRgb();
             // The nine counts claim 9 * 65535 = 589,815 bytes, but only 300 follow.
             psd.rawImageData = packedImage(std::vector<uint16_t>(9, 0xFFFF), Bytes(300, 0x7F));
             return psd.build();
         },
         0},
        {"packed rows that expand past the row (literal and run packets)",
         [] {
             Psd psd = smallRgb();
             Bytes rows;
             for (int i = 0; i < 9; ++i) {
                 rows.push_back(0x7F);  // a literal of 128 bytes, in a row of 4
                 // With the packet byte this makes the 8 bytes that the count table states, so the
                 // counts are truthful and only the packet lies: it promises 128 bytes where 7
                 // remain.
                 rows.insert(rows.end(), 7, 0xAA);
             }
             psd.rawImageData = packedImage(std::vector<uint16_t>(9, 8), rows);
             return psd.build();
         },
         0},
        {"packed 16-bit rows with odd counts",
         [] {
             Psd psd = Psd::gray(3, 2, 16);
             psd.compression = 1;
             // A row should unpack to 3 * 2 = 6 bytes. The first has 0x81 0xFF, a run of 257 - 129
             // = 128 copies, then a literal header whose byte lies outside its count of 3. The
             // second row is a lone literal header with no data.
             psd.rawImageData = packedImage({3, 1}, Bytes{0x81, 0xFF, 0x00, 0x00});
             return psd.build();
         },
         0},
        {"colour-mode length 0xFFFFFFF0 (a backward seek as a signed offset)",
         [] {
             Psd psd = smallRgb();
             // As a signed offset this is -16, so a relative seek over the section would move back
             // 16 bytes.
             psd.colourModeLengthOverride = 0xFFFFFFF0u;
             return psd.build();
         },
         0},
        {"indexed file with 3 bytes of colour-mode data",
         [] {
             Psd psd = Psd::withMode(2, 1, 3, 2);
             // An indexed file's palette takes 768 bytes, 256 entries for each of three colours;
             // this one holds 3.
             psd.colourModeData = Bytes{1, 2, 3};
             psd.omitImageData = true;
             return psd.build();
         },
         0},
        {"resource block whose data size is 0xFFFFFFFF",
         [] {
             Psd psd = smallRgb();
             fixture::Resource r = fixture::resolutionResource(72, 72);
             // Resource data is padded to an even length, and rounding this size up by adding 1
             // wraps to 0 in 32 bits.
             r.sizeOverride = 0xFFFFFFFFu;
             psd.resources.push_back(r);
             return psd.build();
         },
         0},
        {"resources length 0x80000000",
         [] {
             Psd psd = smallRgb();
             psd.resourcesLengthOverride = 0x80000000u;
             return psd.build();
         },
         0},
        {"layer count 0x8000 (-32768) with one record",
         [] {
             Psd psd = rgbWithLayer(plainLayer());
             // A negative count is legal in the format and stands for its absolute value, but
             // +32768 does not fit in a signed 16-bit number. Two layer loads are asked for
             // although one record exists.
             psd.layerCountOverride = static_cast<int16_t>(-32768);
             return psd.build();
         },
         2},
        {"layer count 0x7FFF with one record",
         [] {
             Psd psd = rgbWithLayer(plainLayer());
             // A reader that believes the count runs past the single record and takes the channel
             // data after it for further records.
             psd.layerCountOverride = 0x7FFF;
             return psd.build();
         },
         2},
        {"layer with 0xFFFF channels",
         [] {
             Layer layer = plainLayer();
             Psd psd = rgbWithLayer(layer);
             // The count is patched in the finished bytes so that it disagrees with the entries
             // written. The 4 + 4 + 2 below steps over the section length, the layer-info length
             // and the layer count to reach the first record.
             Bytes bytes = psd.build();
             // The channel count stands 16 bytes into the first record.
             const size_t record = psd.offsets().layerSection + 4 + 4 + 2;
             // Turns 4 channels into 65535. At 6 bytes an entry that claims 393,210 bytes of
             // channel entries, where 24 were written.
             bytes[record + 16] = 0xFF;
             bytes[record + 17] = 0xFF;
             return bytes;
         },
         1},
        {"layer rectangle turned inside out",
         [] { return rgbWithLayer(robust::patternLayer(3, 4, 0, 0, {-1, 0, 1, 2}, 1, 9)).build(); }, 1},
        {"layer rectangle spanning the whole 32-bit range",
         [] {
             Layer layer = plainLayer();
             // Right minus left is 2147483647 + 2147483648 = 4294967295, which becomes -1 in
             // 32-bit arithmetic; the height does the same.
             layer.top = INT_MIN;
             layer.left = INT_MIN;
             layer.bottom = INT_MAX;
             layer.right = INT_MAX;
             for (fixture::Channel& c : layer.channels) {
                 c.width = 4;  // the data of a 4 x 3 layer
                 c.height = 3;
             }
             return rgbWithLayer(layer).build();
         },
         1},
        {"layer of 65536 x 65536 with no channel data",
         [] {
             Layer layer = plainLayer();
             // 65536 * 65536 is exactly 2^32, so a 32-bit product of the sides is 0 and a buffer
             // sized from it would be empty.
             layer.bottom = 65536;
             layer.right = 65536;
             for (fixture::Channel& c : layer.channels)
                 c.encodedOverride = Bytes{};
             return rgbWithLayer(layer).build();
         },
         1},
        {"mask rectangle turned inside out and huge",
         [] {
             Layer layer = robust::patternLayer(0, 0, 3, 4, {-1, 0, 1, 2}, 0, 9);
             // Bottom minus top is -4294967295, which wraps to 1 in 32 bits, so the inverted mask
             // can pass for a single row and column.
             layer.maskRect = std::vector<int32_t>{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
             fixture::Channel mask;
             mask.id = -2;
             // Twelve samples fit the 3 x 4 layer, not the mask rectangle.
             mask.samples = Bytes(12, 0x80);
             layer.channels.push_back(mask);
             return rgbWithLayer(layer).build();
         },
         1},
        {"layer channel counts that are negative as 16-bit numbers",
         [] {
             Layer layer = plainLayer();
             fixture::ByteWriter counts;
             // One count for each of the layer's 3 rows, with no row data after them. 0x8000 is
             // -32768 when signed and 32768 when not.
             for (int r = 0; r < 3; ++r)
                 counts.u16(0x8000);
             for (fixture::Channel& c : layer.channels)
                 c.encodedOverride = counts.data;
             return rgbWithLayer(layer).build();
         },
         1},
        {"layer channel counts larger than three times the width",
         [] {
             Layer layer = plainLayer();
             fixture::ByteWriter data;
             for (int r = 0; r < 3; ++r)
                 data.u16(200);
             // The 3 * 200 bytes really are present, so only the comparison with the row width of
             // 4 exposes the counts. Each pair of zeros is a literal of one sample, so a row would
             // unpack to 100 samples.
             data.zeros(600);
             for (fixture::Channel& c : layer.channels)
                 c.encodedOverride = data.data;
             return rgbWithLayer(layer).build();
         },
         1},
        {"second layer requested after a first layer with compression 7",
         [] {
             Psd psd = smallRgb();
             Layer first = plainLayer();
             // The format defines codes 0 to 3 only. The second layer's data lies behind this
             // channel, so reaching it means getting past data of unknown packing.
             first.channels[0].compression = 7;
             psd.layers.push_back(first);
             psd.layers.push_back(plainLayer());
             return psd.build();
         },
         2},
        {"layer-mask data length 0xFFFFFFFF",
         [] {
             Layer layer = plainLayer();
             layer.maskLengthOverride = 0xFFFFFFFFu;
             return rgbWithLayer(layer).build();
         },
         1},
        {"extra-data length 0x7FFFFFFF",
         [] {
             Layer layer = plainLayer();
             // The largest signed 32-bit value: adding it to any position above 0 overflows.
             layer.extraLengthOverride = 0x7FFFFFFFu;
             return rgbWithLayer(layer).build();
         },
         1},
        {"name length byte 255 at the end of the file",
         [] {
             Psd psd = rgbWithLayer(plainLayer().named(std::string(255, 'n')));
             Bytes bytes = psd.build();
             // Rectangle, channel count, 4 channel entries, blend fields,
             // extra-data length, empty mask and blending ranges: the name's
             // length byte is 66 bytes into the record; end the file 100
             // characters into the name.
             const size_t record = psd.offsets().layerSection + 4 + 4 + 2;
             // The 66 is 16 + 2 + 4 * 6 + 12 + 4 + 4 + 4, in the order listed above. It holds only
             // while the layer has four channels and an empty mask. The name promises 255
             // characters and 100 remain.
             bytes.resize(record + 66 + 1 + 100);
             return bytes;
         },
         1},
        {"grayscale layer without its colour channel",
         [] {
             Psd psd = Psd::gray(4, 3);
             robust::patternPlanes(psd);
             // Only transparency is supplied; channel 0, which holds the gray samples, is absent.
             psd.layers.push_back(robust::patternLayer(0, 0, 3, 4, {-1}, 1, 9));
             return psd.build();
         },
         1},
        {"RGB layer without its blue channel",
         [] { return rgbWithLayer(robust::patternLayer(0, 0, 3, 4, {-1, 0, 1}, 1, 9)).build(); }, 1},
        {"layer with no channels",
         [] { return rgbWithLayer(robust::patternLayer(0, 0, 3, 4, {}, 1, 9)).build(); }, 1},
        {"layer of 30,000 x 30,000 whose channels have stored lengths of 2",
         [] { return fixture::hostile::layerBomb(); }, 1},
        {"layer of 32,768 x 32,768 with 24 channels and no channel data", fixture::hostile::layerBomb24Channels, 1},
        {"two 30,000 x 30,000 layers of zero byte counts", fixture::hostile::twoLayersOfZeroCounts, 2},
        {"merged 30,000 x 30,000 of zero byte counts",
         [] { return fixture::hostile::mergedZeroCounts(30000, 30000, false); }, 0},
        {"bitmap of width 0x7FFFFFFF", fixture::hostile::wideBitmap, 0},
        {"layer channel ids out of range",
         [] { return rgbWithLayer(robust::patternLayer(0, 0, 3, 4, {5, 300, -7, 2}, 0, 9)).build(); }, 1},
    };
    return cases;
}

TEST(HostileInputs, EndCleanlyThroughEveryEntryPoint)
{
    robust::ScratchTmpdir tmp;
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.build();
        const LiveCounts before = LiveCounts::now();
        robust::Exercise run;
        {
            // The input lives in its own block so that it is destroyed before the live counts are
            // compared; otherwise anything it holds could be counted as left over from the calls.
            robust::MemoryInput input(bytes);
            run = robust::exerciseAll(input.name(), bytes.data(), bytes.size(), c.layerLoads);
        }
        EXPECT_EQ(LiveCounts::now(), before);
        EXPECT_TRUE(tmp.entries().empty());
        // Emptied after the check so that a file left by one case is not reported again for the
        // next.
        tmp.clear();
        for (const std::string& p : run.problems)
            ADD_FAILURE() << p;
    }
}

// A layer that lacks the channels its colour mode needs is not returned as
// a success.
TEST(HostileInputs, LayersMissingColourChannelsAreRefused)
{
    for (const HostileCase& c : hostileCases()) {
        const std::string name = c.name;
        // Selects three cases: the gray layer without its colour channel, the RGB layer without
        // blue, and the layer with no channels.
        if (name.find("without its") == std::string::npos && name != "layer with no channels")
            continue;
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.build();
        robust::MemoryInput input(bytes);
        robust::LoadRequest request;
        request.layer = true;
        request.layerIndex = 0;
        request.bitsPerPixel = 24;
        // Matches the 4 x 3 rectangle of the selected layers, so that the request's size is not
        // itself a reason for refusal.
        request.width = 4;
        request.height = 3;
        // Accepts 0 as well as the negative codes, since a layer load can also end with 0 when a
        // row cannot be fetched.
        EXPECT_LT(robust::loadName(input.name(), request).result, 1);
    }
}

}  // namespace
