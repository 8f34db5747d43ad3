// Layer channels decoded into planes: every compression at every depth and
// both versions, whole and row by row (identical bytes), the refusals
// (backing, byte counts, damaged and wrongly sized zlib streams, unknown
// compression, prediction at a depth without it), the PackBits rows that
// still decode (ending early, padded), reads a window at a time, and every
// allocation and read failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "filter/filter.h"
#include "psd/layer_channel.h"
#include "psd/plane_shape.h"
#include "testing/psd_builder.h"
#include "tests/support/codec_fixture.h"
#include "tests/support/kernel_memory.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::StoredChannel;
using psd::PlaneShape;

struct Decoded {
    psd::Result result = psd::Result::Ok;
    Bytes plane;
};

// The whole channel in one read; the plane is made once open() has accepted
// the channel, as a caller does.
Decoded decodeWhole(psd::ByteSource& source, const psd::ChannelEntry& entry, const PlaneShape& shape)
{
    Decoded d;
    psd::ChannelReader reader;
    d.result = reader.open(source, entry, shape);
    if (d.result != psd::Result::Ok)
        return d;
    d.plane.assign(static_cast<size_t>(shape.bytes()), 0xA5);
    d.result = reader.read(d.plane.data(), static_cast<size_t>(shape.rowBytes()), shape.height);
    return d;
}

// The channel `step` rows a read, each row `pad` bytes apart beyond its own
// bytes (the padding must stay untouched).
Decoded decodeInSteps(psd::ByteSource& source, const psd::ChannelEntry& entry, const PlaneShape& shape,
                      uint32_t step, size_t pad)
{
    Decoded d;
    psd::ChannelReader reader;
    d.result = reader.open(source, entry, shape);
    if (d.result != psd::Result::Ok)
        return d;
    const size_t rowBytes = static_cast<size_t>(shape.rowBytes());
    const size_t stride = rowBytes + pad;
    Bytes strided(stride * shape.height, 0x5A);
    for (uint32_t r = 0; d.result == psd::Result::Ok && r < shape.height; r += step) {
        const uint32_t n = std::min(step, shape.height - r);
        d.result = reader.read(strided.data() + r * stride, stride, n);
    }
    for (uint32_t r = 0; r < shape.height; ++r) {
        d.plane.insert(d.plane.end(), strided.begin() + static_cast<long>(r * stride),
                       strided.begin() + static_cast<long>(r * stride + rowBytes));
        for (size_t k = rowBytes; k < stride; ++k)
            EXPECT_EQ(strided[r * stride + k], 0x5A) << "row " << r << " wrote past its bytes";
    }
    return d;
}

std::string describe(uint16_t compression, const PlaneShape& shape)
{
    return "compression " + std::to_string(compression) + ", " + std::to_string(shape.width) + " x " +
           std::to_string(shape.height) + " at " + std::to_string(shape.depth) + " bits, version " +
           std::to_string(shape.version);
}

TEST(LayerChannel, EveryCompressionDepthAndVersionDecodesTheStoredSamples)
{
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {7, 5}, {300, 3}, {1000, 70}};
    for (uint16_t version : {1, 2})
        for (uint16_t depth : {1, 8, 16, 32})
            for (uint16_t compression : {0, 1, 2, 3})
                for (const auto& [width, height] : sizes) {
                    if (compression == 3 && depth == 1)
                        continue;
                    const PlaneShape shape{width, height, depth, version};
                    const Bytes plane = fixture::samplePlane(shape, width + depth + compression);
                    const StoredChannel stored = fixture::storedChannel(
                        compression, fixture::encodePlane(plane, width, height, depth, compression, version));
                    fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
                    SCOPED_TRACE(describe(compression, shape));
                    const Decoded whole = decodeWhole(source, stored.entry, shape);
                    ASSERT_EQ(whole.result, psd::Result::Ok);
                    EXPECT_EQ(whole.plane, plane);
                    for (const auto& [step, pad] : {std::pair<uint32_t, size_t>{1, 0}, {3, 5}, {64, 0}}) {
                        const Decoded rows = decodeInSteps(source, stored.entry, shape, step, pad);
                        ASSERT_EQ(rows.result, psd::Result::Ok) << step << " rows a read";
                        EXPECT_EQ(rows.plane, plane) << step << " rows a read";
                    }
                }
}

// A PackBits row of a 16-bit plane 40,000 samples wide takes more than
// 65,535 bytes: only the 4-byte counts of version 2 hold it.
TEST(LayerChannel, FourByteCountsHoldRowsLongerThanTwoByteCountsCan)
{
    const PlaneShape shape{40000, 2, 16, 2};
    const Bytes plane = fixture::samplePlane(PlaneShape{40000, 2, 16, 2}, 2);  // rows 2 and 3 of the pattern: noise
    const Bytes encoded = fixture::encodePlane(plane, shape.width, shape.height, 16, 1, 2);
    ASSERT_GT((uint32_t(encoded[0]) << 24 | uint32_t(encoded[1]) << 16 | uint32_t(encoded[2]) << 8 | encoded[3]),
              65535u);
    const StoredChannel stored = fixture::storedChannel(1, encoded);
    fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
    const Decoded whole = decodeWhole(source, stored.entry, shape);
    ASSERT_EQ(whole.result, psd::Result::Ok);
    EXPECT_EQ(whole.plane, plane);
}

// Stored data the reader refuses, each with the code that says why; the
// whole decode and the row-by-row decode agree.
TEST(LayerChannel, DamagedOrImpossibleDataIsRefusedWithTheCodeThatSaysWhy)
{
    const PlaneShape shape{64, 20, 16, 1};
    const Bytes plane = fixture::samplePlane(shape, 9);
    const size_t rowBytes = static_cast<size_t>(shape.rowBytes());
    const Bytes stream = fixture::encodePlane(plane, 64, 20, 16, 2);
    const Bytes fewerRows = fixture::encodePlane(Bytes(plane.begin(), plane.end() - long(rowBytes)), 64, 19, 16, 2);
    Bytes moreBytes = plane;
    moreBytes.push_back(7);
    Bytes corrupt = stream;
    for (size_t i = 10; i < 30; ++i)
        corrupt[i] ^= 0x5C;
    Bytes badChecksum = stream;
    badChecksum.back() ^= 1;
    // The header's FDICT flag set (and its check bits made right again).
    Bytes presetDictionary = stream;
    presetDictionary[1] = static_cast<uint8_t>((presetDictionary[1] & 0xC0) | 0x20);
    presetDictionary[1] = static_cast<uint8_t>(presetDictionary[1] |
                                               (31 - (presetDictionary[0] << 8 | presetDictionary[1]) % 31) % 31);
    ASSERT_EQ((presetDictionary[0] << 8 | presetDictionary[1]) % 31, 0);
    const Bytes truncated(stream.begin(), stream.end() - 20);
    const Bytes packed = fixture::encodePlane(plane, 64, 20, 16, 1);
    const Bytes raw = fixture::encodePlane(plane, 64, 20, 16, 0);
    const Bytes tableOnly(packed.begin(), packed.begin() + 40);
    Bytes zeroCounts(40, 0);
    // The counts of every row but the first at their least (2 x ceil(128 / 128) = 2), the first one byte
    // short of it: one byte below what any encoding of the rows takes in all.
    Bytes belowLeast;
    for (int r = 0; r < 20; ++r)
        belowLeast.push_back(0), belowLeast.push_back(r == 0 ? 1 : 2);
    belowLeast.insert(belowLeast.end(), 39, 0x81);
    Bytes countsPastTheEnd(packed.begin(), packed.end() - 1);

    struct Case {
        const char* what;
        uint16_t compression;
        Bytes encoded;
        PlaneShape shape;
        psd::Result expected;
    } cases[] = {
        {"a ZIP stream of fewer rows than the plane (short inflate)", 2, fewerRows, shape, psd::Result::Format},
        {"a ZIP stream of a byte more than the plane (over-long inflate)", 2, fixture::zlibCompress(moreBytes), shape,
         psd::Result::Format},
        {"a ZIP stream with damaged codes", 2, corrupt, shape, psd::Result::Read},
        {"a ZIP stream with a wrong checksum", 2, badChecksum, shape, psd::Result::Read},
        {"a ZIP stream asking for a preset dictionary", 2, presetDictionary, shape, psd::Result::Read},
        {"a ZIP stream cut before its end", 2, truncated, shape, psd::Result::Read},
        {"a ZIP stream without the last byte of its checksum", 2, Bytes(stream.begin(), stream.end() - 1), shape,
         psd::Result::Read},
        // Found by the channel fuzz harness: zlib holds the byte beyond the
        // plane inside a match after the cut input is used up, and must be
        // asked for it before more input is looked for.
        {"a ZIP stream a byte longer than the plane, cut before its end", 2,
         [] {
             Bytes longer = {0x4A, 0, 0, 0x23};
             longer.insert(longer.end(), 15, 0x18);
             const Bytes whole = fixture::zlibCompress(longer);
             return Bytes(whole.begin(), whole.end() - 5);
         }(),
         PlaneShape{6, 3, 8, 1}, psd::Result::Format},
        {"a ZIP stream a byte longer than the plane, with a wrong checksum", 2,
         [&] {
             Bytes longer(plane.begin(), plane.begin() + 19);
             Bytes wrong = fixture::zlibCompress(longer);
             wrong.back() ^= 0x40;
             return wrong;
         }(),
         PlaneShape{6, 3, 8, 1}, psd::Result::Format},
        {"not a zlib stream at all", 3, raw, shape, psd::Result::Read},
        {"prediction at 1 bit a sample", 3, fixture::zlibCompress(Bytes(8 * 20, 0)), PlaneShape{64, 20, 1, 1},
         psd::Result::Format},
        {"compression word 4", 4, raw, shape, psd::Result::Compression},
        {"compression word 0xFFFF", 0xFFFF, raw, shape, psd::Result::Compression},
        {"a depth of 7 bits", 0, raw, PlaneShape{64, 20, 7, 1}, psd::Result::Format},
        {"raw data a byte short of the plane", 0, Bytes(raw.begin(), raw.end() - 1), shape, psd::Result::Read},
        {"PackBits: the byte-count table and nothing else", 1, tableOnly, shape, psd::Result::Read},
        {"PackBits: counts past the end of the stored data", 1, countsPastTheEnd, shape, psd::Result::Read},
        {"PackBits: every count zero, with data enough behind them", 1,
         [&] { Bytes b = zeroCounts; b.insert(b.end(), 2000, 0); return b; }(), PlaneShape{64, 20, 8, 1},
         psd::Result::Read},
        {"PackBits: counts one byte below the least the rows take", 1, belowLeast, PlaneShape{128, 20, 8, 1},
         psd::Result::Read},
        {"ZIP: fewer stored bytes than any stream of the plane takes", 2, Bytes(20, 0),
         PlaneShape{30000, 30000, 8, 1}, psd::Result::Read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StoredChannel stored = fixture::storedChannel(c.compression, c.encoded);
        fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
        const int64_t blocks = krnLiveMemoryBlocks();
        EXPECT_EQ(decodeWhole(source, stored.entry, c.shape).result, c.expected);
        EXPECT_EQ(decodeInSteps(source, stored.entry, c.shape, 1, 0).result, c.expected);
        EXPECT_EQ(krnLiveMemoryBlocks(), blocks);
    }
}

// The other side of the line: counts adding up to exactly the least the
// rows take decode (a 128-byte row of one value packs into 2 bytes).
TEST(LayerChannel, CountsAtTheLeastTheRowsTakeDecode)
{
    const PlaneShape shape{128, 20, 8, 1};
    Bytes encoded;
    for (int r = 0; r < 20; ++r)
        encoded.push_back(0), encoded.push_back(2);
    for (int r = 0; r < 20; ++r)
        encoded.push_back(0x81), encoded.push_back(static_cast<uint8_t>(r));
    const StoredChannel stored = fixture::storedChannel(1, encoded);
    fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
    const Decoded d = decodeWhole(source, stored.entry, shape);
    ASSERT_EQ(d.result, psd::Result::Ok);
    for (uint32_t r = 0; r < 20; ++r)
        EXPECT_EQ(Bytes(d.plane.begin() + r * 128, d.plane.begin() + (r + 1) * 128), Bytes(128, uint8_t(r)));
}

// A row whose packed bytes end before the row is full is completed with
// zeros, and the rows after it are read from where its count says they
// are; a count larger than its row uses (padding after the packets) is
// passed over.
TEST(LayerChannel, PackedRowsThatEndEarlyOrArePaddedStillDecode)
{
    const PlaneShape shape{10, 3, 8, 1};
    const Bytes counts = {0, 4, 0, 2, 0, 6};
    const Bytes rows = {
        0x02, 1, 2, 3,             // row 0: a literal of three bytes, then its count ends
        0xF7, 9,                   // row 1: ten nines
        0xFB, 4, 0x04, 5, 6, 7,    // row 2: six fours, then a literal of five cut to three by the count
        8, 0xFF,                   // stored bytes no count covers
    };
    Bytes encoded = counts;
    encoded.insert(encoded.end(), rows.begin(), rows.end());
    const StoredChannel stored = fixture::storedChannel(1, encoded);
    fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
    const Bytes expected = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0,  //
                            9, 9, 9, 9, 9, 9, 9, 9, 9, 9,  //
                            4, 4, 4, 4, 4, 4, 5, 6, 7, 0};
    for (uint32_t step : {1u, 3u}) {
        const Decoded d = decodeInSteps(source, stored.entry, shape, step, 0);
        ASSERT_EQ(d.result, psd::Result::Ok);
        EXPECT_EQ(d.plane, expected);
    }

    // Padding: row 0 stored with three spare bytes after its packets.
    const Bytes padded = {0, 5, 0, 2, 0, 2, 0xF7, 1, 0xAA, 0xBB, 0xCC, 0xF7, 2, 0xF7, 3};
    const StoredChannel paddedStored = fixture::storedChannel(1, padded);
    fixture::CountedSource paddedSource(paddedStored.bytes.data(), paddedStored.bytes.size());
    const Decoded d = decodeWhole(paddedSource, paddedStored.entry, shape);
    ASSERT_EQ(d.result, psd::Result::Ok);
    Bytes tens;
    for (uint8_t v : {1, 2, 3})
        tens.insert(tens.end(), 10, v);
    EXPECT_EQ(d.plane, tens);
}

// What a caller checks before it allocates a plane: the least stored length
// of each compression holds, a byte less does not, and an empty plane needs
// nothing at all.
TEST(LayerChannel, BackingSaysWhetherTheStoredLengthCanHoldThePlane)
{
    struct Case {
        uint16_t compression;
        PlaneShape shape;
        uint64_t least;
    } cases[] = {
        {0, {100, 30, 8, 1}, 2 + 3000},
        {0, {9, 4, 1, 1}, 2 + 8},
        {1, {100, 30, 8, 1}, 2 + 60 + 30 * 2},
        {1, {300, 30, 16, 2}, 2 + 120 + 30 * 10},
        {2, {30000, 30000, 8, 1}, 2 + 6 + 900000000 / 1032},
        {3, {100, 30, 32, 1}, 2 + 6 + 12000 / 1032},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.compression, c.shape));
        uint64_t least = 0;
        ASSERT_EQ(psd::leastStoredLength(c.compression, c.shape, &least), psd::Result::Ok);
        EXPECT_EQ(least, c.least);
        const StoredChannel stored = fixture::storedChannel(c.compression, Bytes(c.least - 2, 0));
        fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
        EXPECT_EQ(psd::checkChannelBacking(source, stored.entry, c.shape), psd::Result::Ok);
        psd::ChannelEntry shorter = stored.entry;
        shorter.data.length -= 1;
        EXPECT_EQ(psd::checkChannelBacking(source, shorter, c.shape), psd::Result::Read);
    }
    uint64_t least = 0;
    EXPECT_EQ(psd::leastStoredLength(5, PlaneShape{1, 1, 8, 1}, &least), psd::Result::Compression);

    // The layer bomb: 30,000 x 30,000 claimed by a channel of just its compression word.
    const StoredChannel word = fixture::storedChannel(1, {});
    fixture::CountedSource source(word.bytes.data(), word.bytes.size());
    EXPECT_EQ(psd::checkChannelBacking(source, word.entry, PlaneShape{30000, 30000, 8, 1}), psd::Result::Read);
    // An empty user mask holds only its compression word, or nothing at all.
    EXPECT_EQ(psd::checkChannelBacking(source, word.entry, PlaneShape{0, 0, 8, 1}), psd::Result::Ok);
    EXPECT_EQ(psd::checkChannelBacking(source, psd::ChannelEntry{-2, {0, 0}}, PlaneShape{0, 5, 8, 1}), psd::Result::Ok);
    const Decoded empty = decodeWhole(source, psd::ChannelEntry{-2, {0, 0}}, PlaneShape{0, 0, 8, 1});
    EXPECT_EQ(empty.result, psd::Result::Ok);
}

// Streaming a tall channel row by row reads its data a window at a time:
// far fewer read calls than rows.
TEST(LayerChannel, RowByRowReadsAWindowAtATimeNotARowAtATime)
{
    const PlaneShape shape{500, 3000, 8, 1};
    const Bytes plane = fixture::samplePlane(shape, 4);
    for (uint16_t compression : {0, 1, 2, 3}) {
        SCOPED_TRACE(describe(compression, shape));
        const StoredChannel stored =
            fixture::storedChannel(compression, fixture::encodePlane(plane, 500, 3000, 8, compression));
        fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
        Decoded d;
        const int64_t reads = fixture::countOperations(KRN_FAULT_READ, [&] {
            d = decodeInSteps(source, stored.entry, shape, 1, 0);
            return d.result;
        });
        ASSERT_EQ(d.result, psd::Result::Ok);
        EXPECT_EQ(d.plane, plane);
        const int64_t windows = int64_t(stored.bytes.size() / (128 * 1024)) + 1;
        EXPECT_LE(reads, 2 * windows + 4) << "data of " << stored.bytes.size() << " bytes";
    }
}

// Every allocation and every read of an open and a decode failing in turn,
// whole and row by row: the failure's code, and nothing left allocated.
TEST(LayerChannel, EveryAllocationAndReadFailingInTurn)
{
    const PlaneShape shape{700, 400, 16, 2};
    const Bytes plane = fixture::samplePlane(shape, 12);
    for (uint16_t compression : {0, 1, 2, 3}) {
        const StoredChannel stored =
            fixture::storedChannel(compression, fixture::encodePlane(plane, 700, 400, 16, compression, 2));
        for (uint32_t step : {400u, 7u}) {
            SCOPED_TRACE(describe(compression, shape) + ", " + std::to_string(step) + " rows a read");
            const int32_t blocks = krnLiveMemoryBlocks();
            for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ}) {
                const psd::Result expected = kind == KRN_FAULT_ALLOC ? psd::Result::NoMemory : psd::Result::Read;
                fixture::sweepFaults(
                    kind,
                    [&] {
                        fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
                        return decodeInSteps(source, stored.entry, shape, step, 0).result;
                    },
                    [&](psd::Result result, int64_t n) {
                        EXPECT_EQ(result, expected) << fixture::faultKindName(kind) << " " << n;
                        EXPECT_EQ(krnLiveMemoryBlocks(), blocks) << fixture::faultKindName(kind) << " " << n;
                    });
            }
        }
    }
}

}  // namespace

namespace {

// Layers the fixture builder writes with channels of every compression, at
// every depth, in both versions (16- and 32-bit layers in their Lr16 / Lr32
// block), found by the document parser and decoded: the samples given.
TEST(LayerChannel, BuiltLayersOfEveryCompressionDecodeThroughTheParser)
{
    for (uint16_t version : {1, 2})
        for (uint16_t depth : {8, 16, 32}) {
            fixture::Psd psd = fixture::Psd::rgb(12, 9, depth);
            psd.version = version;
            psd.flatPlanes(7);
            fixture::Layer layer = fixture::Layer::at(2, 1, 9, 11).named("four");
            const PlaneShape shape{10, 7, depth, version};
            std::vector<Bytes> samples;
            for (uint16_t compression : {0, 1, 2, 3}) {
                samples.push_back(fixture::samplePlane(shape, compression + depth));
                layer.channel(int16_t(compression) - 1, samples.back(), compression);
            }
            psd.layers = {layer};
            if (depth != 8)
                psd.layersInBlock = depth == 16 ? "Lr16" : "Lr32";
            SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(depth) + " bits");
            const Bytes bytes = psd.build();
            fixture::CountedSource source(bytes.data(), bytes.size());
            psd::Document document;
            ASSERT_EQ(psd::parseDocument(source, psd::ParseOptions{}, &document), psd::Result::Ok);
            ASSERT_EQ(document.layers.size(), 1u);
            const auto channels = document.channelsOf(document.layers[0]);
            ASSERT_EQ(channels.size(), 4u);
            for (size_t k = 0; k < 4; ++k) {
                Bytes plane(static_cast<size_t>(shape.bytes()));
                ASSERT_EQ(psd::decodeChannel(source, channels[k], shape, plane.data(), shape.rowBytes()), psd::Result::Ok)
                    << "compression " << k;
                EXPECT_EQ(plane, samples[k]) << "compression " << k;
            }
        }
}

}  // namespace

namespace {

// A reader opened again, on a channel of another compression and shape,
// decodes it from its first row (its buffers are made again at the new size).
TEST(LayerChannel, AReaderOpenedAgainDecodesTheNewChannel)
{
    const PlaneShape small{10, 4, 8, 1}, wide{3000, 40, 16, 1};
    const Bytes smallPlane = fixture::samplePlane(small, 1), widePlane = fixture::samplePlane(wide, 2);
    psd::ChannelReader reader;
    for (const auto& [compression, shape, plane] :
         {std::tuple{uint16_t(3), small, smallPlane}, {uint16_t(2), wide, widePlane}, {uint16_t(1), wide, widePlane},
          {uint16_t(3), small, smallPlane}}) {
        const StoredChannel stored = fixture::storedChannel(
            compression, fixture::encodePlane(plane, shape.width, shape.height, shape.depth, compression));
        fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
        ASSERT_EQ(reader.open(source, stored.entry, shape), psd::Result::Ok);
        Bytes rows(static_cast<size_t>(shape.bytes()));
        for (uint32_t r = 0; r < shape.height; ++r)
            ASSERT_EQ(reader.read(rows.data() + r * shape.rowBytes(), shape.rowBytes(), 1), psd::Result::Ok);
        EXPECT_EQ(rows, plane) << "compression " << compression;
    }
}

}  // namespace
