// The merged image streamed channel by channel: every compression and depth,
// 2- and 4-byte byte counts, ZIP on the calling thread and on workers,
// channels read in any order and a subset of them, random-access bands equal
// to the streamed rows (also from several threads), the refusals and the
// rows delivered before a failure, reads a window at a time, and every
// allocation and read failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "filter/filter.h"
#include "psd/merged_reader.h"
#include "testing/psd_builder.h"
#include "tests/support/codec_fixture.h"
#include "tests/support/kernel_memory.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::StoredMerged;
using psd::PlaneShape;

// Encodes known sample planes, decodes them through MergedReader and compares the bytes.
// decodeMerged is the shared streaming path: it opens a reader, takes bands of rows from all
// channels together and gathers them here, along with the result code and the number of complete
// rows, so that failures can be checked row by row. Other tests call read for one channel at a
// time or readBand for random access, which the reader offers for raw and packed data but not for
// ZIP. A reader has to be opened before any rows are taken, and each streamed channel keeps its
// own position.
struct Decoded {
    psd::Result result = psd::Result::Ok;
    uint32_t rowsDelivered = 0;  // rows of every channel, before the failure
    // Empty when open() failed. Otherwise each plane has its full size from the start, and rows
    // that never arrived keep their fill bytes.
    std::vector<Bytes> planes;
};

// Every channel read, `step` rows of all of them at a time.
Decoded decodeMerged(psd::ByteSource& source, const StoredMerged& m, uint32_t step,
                     const psd::MergedReadOptions& options = {})
{
    Decoded d;
    psd::MergedReader reader;
    d.result = reader.open(source, m.header, m.merged, options);
    if (d.result != psd::Result::Ok)
        return d;
    const size_t rowBytes = reader.rowBytes();
    const uint32_t height = reader.shape().height;
    const int channels = reader.channels();
    // The 0xA5 fill makes a row that was skipped but reported as read stand out in the comparison,
    // where zeros could pass for image data.
    d.planes.assign(size_t(channels), Bytes(rowBytes * height, 0xA5));
    // Holds `step` rows of each channel, one channel after another. With 300-byte rows and a step
    // of 17, channel 1 begins at byte 5100.
    Bytes band(size_t(channels) * rowBytes * step);
    for (uint32_t r = 0; r < height; r += step) {
        // The last band may be shorter: 41 rows with a step of 17 are read as 17, 17 and 7.
        const uint32_t n = std::min(step, height - r);
        // The last argument is the distance between channels and stays at `step` rows even for a
        // short last band, so the copy below finds each channel at the same place every time.
        d.result = reader.readRows(n, band.data(), rowBytes, rowBytes * step);
        if (d.result != psd::Result::Ok)
            return d;
        for (int c = 0; c < channels; ++c)
            std::copy_n(band.begin() + long(c * rowBytes * step), n * rowBytes,
                        d.planes[size_t(c)].begin() + long(r * rowBytes));
        // Moved on only after all channels of the band are copied. A band that fails partway adds
        // nothing to the count, and its contents are dropped.
        d.rowsDelivered = r + n;
    }
    return d;
}

fixture::Psd mergedPsd(uint16_t mode, int16_t channels, uint32_t width, uint32_t height, uint16_t depth,
                       uint16_t compression)
{
    fixture::Psd psd = fixture::Psd::withMode(mode, channels, width, height, depth);
    psd.compression = compression;
    const PlaneShape shape{width, height, depth, 1};
    // The seed changes with the channel, so swapped or repeated channels cannot compare equal by
    // having the same content. At depth 8 and compression 1 the first three seeds are 9, 16 and
    // 23.
    for (int16_t c = 0; c < channels; ++c)
        psd.planes.push_back(fixture::samplePlane(shape, uint32_t(c) * 7 + depth + compression));
    return psd;
}

std::string describe(const fixture::Psd& psd)
{
    return "compression " + std::to_string(psd.compression) + ", " + std::to_string(psd.channels) + " channels of " +
           std::to_string(psd.width) + " x " + std::to_string(psd.height) + " at " + std::to_string(psd.depth) +
           " bits";
}

TEST(MergedReader, EveryCompressionAndDepthStreamsEveryChannel)
{
    // The sizes include awkward ones: 37 pixels at 1 bit take 5 bytes with 3 bits left over, and a
    // single pixel is the smallest image. The 600 rows of 129 pixels make many short rows, the 3
    // rows of 700 a few long ones.
    struct Shape {
        uint16_t mode;
        int16_t channels;
        uint32_t width, height;
        uint16_t depth;
    } shapes[] = {
        {0, 1, 37, 9, 1}, {1, 1, 1, 1, 8}, {3, 3, 300, 41, 8}, {3, 4, 129, 600, 8},
        {1, 2, 250, 300, 16}, {3, 3, 64, 70, 16}, {3, 4, 33, 20, 32}, {1, 1, 700, 3, 32},
    };
    for (const Shape& s : shapes)
        for (uint16_t compression : {0, 1, 2, 3}) {
            // Compression 3 adds prediction between samples, which the reader refuses at 1 bit a
            // sample; the test of damaged data covers that refusal.
            if (compression == 3 && s.depth == 1)
                continue;
            const fixture::Psd psd = mergedPsd(s.mode, s.channels, s.width, s.height, s.depth, compression);
            const StoredMerged m = fixture::storedMerged(psd);
            SCOPED_TRACE(describe(psd));
            fixture::CountedSource source(m.bytes.data(), m.bytes.size());
            for (uint32_t threads : {1u, 4u})
                for (uint32_t step : {1u, 17u, s.height}) {
                    // The source is shared by all the runs, but decodeMerged opens a new reader
                    // each time, so every combination of threads and step starts at row 0.
                    psd::MergedReadOptions options;
                    options.threads = threads;
                    const Decoded d = decodeMerged(source, m, step, options);
                    ASSERT_EQ(d.result, psd::Result::Ok) << step << " rows a read, " << threads << " threads";
                    EXPECT_EQ(d.planes, psd.planes) << step << " rows a read, " << threads << " threads";
                }
        }
}

// PSB: byte counts of 4 bytes each, ahead of the packed rows of every channel.
TEST(MergedReader, VersionTwoByteCountsAreFourBytes)
{
    // The header takes the height before the width, 90 then 400, while PlaneShape and encodePlanes
    // take the width first.
    const psd::Header header{2, 3, 90, 400, 16, 3};
    const PlaneShape shape{400, 90, 16, 2};
    std::vector<Bytes> planes;
    for (uint32_t c = 0; c < 3; ++c)
        planes.push_back(fixture::samplePlane(shape, c + 20));
    const StoredMerged m = fixture::storedMerged(header, 1, fixture::encodePlanes(planes, 400, 90, 16, 1, 2));
    fixture::CountedSource source(m.bytes.data(), m.bytes.size());
    for (uint32_t step : {1u, 90u}) {
        const Decoded d = decodeMerged(source, m, step);
        ASSERT_EQ(d.result, psd::Result::Ok);
        EXPECT_EQ(d.planes, planes);
    }
    // The same bytes taken as a version-1 file's do not decode to the image.
    psd::Header asVersion1 = header;
    // The table has 270 counts, 1080 bytes in this version but 540 when read as version 1. Taken
    // two bytes at a time, the upper half of each big-endian count becomes a row of length zero,
    // since no packed 800-byte row needs more than 16 bits. Whether that ends in a refusal or in a
    // wrong image is left open.
    asVersion1.version = 1;
    const Decoded misread = decodeMerged(source, fixture::storedMerged(asVersion1, 1, fixture::encodePlanes(planes, 400, 90, 16, 1, 2)), 90);
    EXPECT_TRUE(misread.result != psd::Result::Ok || misread.planes != planes);
}

// Each channel is its own stream: read in any order, one channel to its end
// before another starts, and only the first channels when asked.
TEST(MergedReader, ChannelsAreReadInAnyOrderAndOnlyTheOnesAskedFor)
{
    for (uint16_t compression : {0, 1, 2, 3})
        for (uint32_t threads : {1u, 2u}) {
            const fixture::Psd psd = mergedPsd(3, 4, 200, 900, 8, compression);
            const StoredMerged m = fixture::storedMerged(psd);
            SCOPED_TRACE(describe(psd) + ", " + std::to_string(threads) + " threads");
            fixture::CountedSource source(m.bytes.data(), m.bytes.size());
            psd::MergedReadOptions options;
            options.threads = threads;
            psd::MergedReader reader;
            ASSERT_EQ(reader.open(source, m.header, m.merged, options), psd::Result::Ok);
            ASSERT_EQ(reader.channels(), 4);
            // The order is neither ascending nor descending, so a reader that kept one position
            // for all channels would return the wrong plane here.
            for (int c : {2, 0, 3, 1}) {
                Bytes plane(200 * 900);
                ASSERT_EQ(reader.read(c, 900, plane.data(), 200), psd::Result::Ok);
                EXPECT_EQ(plane, psd.planes[size_t(c)]) << "channel " << c;
                EXPECT_EQ(reader.rowsLeft(c), 0u);
                // Reading past the end is an error and not an empty success, so callers have to
                // stop at rowsLeft.
                EXPECT_EQ(reader.read(c, 1, plane.data(), 200), psd::Result::Read) << "no row after the last";
            }

            options.channels = 3;
            const Decoded three = decodeMerged(source, m, 100, options);
            ASSERT_EQ(three.result, psd::Result::Ok);
            // With three channels asked for out of four, the result must have exactly three
            // planes, equal to the first three stored.
            EXPECT_EQ(three.planes, std::vector<Bytes>(psd.planes.begin(), psd.planes.begin() + 3));
        }
}

TEST(MergedReader, BandsEqualTheStreamedRows)
{
    // Only raw and packed data appear here, because their rows can be found without decoding
    // everything before them. ZIP is checked separately at the end.
    for (uint16_t compression : {0, 1}) {
        const fixture::Psd psd = mergedPsd(3, 3, 150, 1100, 16, compression);
        const StoredMerged m = fixture::storedMerged(psd);
        SCOPED_TRACE(describe(psd));
        fixture::CountedSource source(m.bytes.data(), m.bytes.size());
        psd::MergedReader reader;
        ASSERT_EQ(reader.open(source, m.header, m.merged), psd::Result::Ok);
        ASSERT_TRUE(reader.randomAccess());
        const size_t rowBytes = reader.rowBytes();
        // Bands inside one group of the row index, across groups, at the
        // very start and end, single rows and empty bands.
        const std::pair<uint32_t, uint32_t> bands[] = {{0, 1},   {0, 1100}, {255, 2},  {256, 256},
                                                       {300, 0}, {513, 400}, {1099, 1}, {1100, 0}};
        for (int c = 0; c < 3; ++c)
            for (const auto& [first, rows] : bands) {
                // One byte more than the band needs, as a guard against writing too far. For the
                // empty bands it is the whole buffer, so they must write nothing at all.
                Bytes band(rows * rowBytes + 1, 0x5A);
                ASSERT_EQ(reader.readBand(c, first, rows, band.data(), rowBytes), psd::Result::Ok)
                    << "channel " << c << " rows " << first << " + " << rows;
                // Compares up to the guard byte, against the plane from row `first` on. At 150
                // pixels of 16 bits a row takes 300 bytes, so row 255 starts at byte 76500.
                EXPECT_TRUE(std::equal(band.begin(), band.end() - 1,
                                       psd.planes[size_t(c)].begin() + long(first * rowBytes)))
                    << "channel " << c << " rows " << first << " + " << rows;
                EXPECT_EQ(band.back(), 0x5A);
            }
        Bytes row(rowBytes);
        // Row 1100 is one past the last. An empty band may start there, as the list above shows,
        // but a band of one row is refused, and so is channel 3 when the channels are 0 to 2.
        EXPECT_EQ(reader.readBand(0, 1100, 1, row.data(), rowBytes), psd::Result::Read);
        EXPECT_EQ(reader.readBand(3, 0, 1, row.data(), rowBytes), psd::Result::Read);
        // The bands left the streams where they were.
        const Decoded streamed = decodeMerged(source, m, 64);
        EXPECT_EQ(streamed.planes, psd.planes);
    }
    const StoredMerged zip = fixture::storedMerged(mergedPsd(1, 1, 10, 10, 8, 2));
    fixture::CountedSource source(zip.bytes.data(), zip.bytes.size());
    psd::MergedReader reader;
    ASSERT_EQ(reader.open(source, zip.header, zip.merged), psd::Result::Ok);
    // An inflated stream comes out in order from its start, so no band can be fetched on its own.
    // Callers should ask randomAccess() first, since readBand answers Compression for such data.
    EXPECT_FALSE(reader.randomAccess());
    Bytes row(10);
    EXPECT_EQ(reader.readBand(0, 0, 1, row.data(), 10), psd::Result::Compression);
}

// Many threads each decoding bands of every channel over one memory source;
// and ZIP channels inflated on worker threads while the reader takes rows.
// (The thread-sanitizer build runs the Concurrency tests.)
TEST(Concurrency, MergedBandsAndZipChannelsDecodeOnSeveralThreads)
{
    const fixture::Psd psd = mergedPsd(3, 4, 300, 2000, 8, 1);
    const StoredMerged m = fixture::storedMerged(psd);
    fixture::CountedSource source(m.bytes.data(), m.bytes.size());
    psd::MergedReader reader;
    ASSERT_EQ(reader.open(source, m.header, m.merged), psd::Result::Ok);
    std::vector<std::thread> threads;
    // One counter for each thread, written by that thread alone and read after the joins, so the
    // counting needs no lock.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Bytes band(300 * 125);
            // Each thread takes two bands of 125 rows, 1000 rows apart: thread 3 reads from rows
            // 375 and 1375. Eight times 125 is 1000, so together the threads cover all 2000 rows
            // without overlap.
            for (uint32_t first = uint32_t(t) * 125; first < 2000; first += 1000)
                for (int c = 0; c < 4; ++c) {
                    // All threads use the same open reader without a lock and differ only in their
                    // output buffers, so readBand must keep no unguarded state in the reader.
                    if (reader.readBand(c, first, 125, band.data(), 300) != psd::Result::Ok ||
                        !std::equal(band.begin(), band.end(), psd.planes[size_t(c)].begin() + long(first * 300)))
                        ++mismatches[size_t(t)];
                }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));

    for (uint16_t compression : {2, 3}) {
        const fixture::Psd zipped = mergedPsd(3, 4, 300, 2000, 16, compression);
        const StoredMerged z = fixture::storedMerged(zipped);
        fixture::CountedSource zipSource(z.bytes.data(), z.bytes.size());
        psd::MergedReadOptions options;
        options.threads = 0;  // every core
        // Three rows a read means many small calls while the workers are still inflating. 2000 is
        // not a multiple of 3, so the last call takes 2 rows.
        const Decoded d = decodeMerged(zipSource, z, 3, options);
        ASSERT_EQ(d.result, psd::Result::Ok);
        EXPECT_EQ(d.planes, zipped.planes);
    }
}

// Image data the reader refuses, with the code that says why, at open() or
// at the row where it shows; on the calling thread and on workers alike.
TEST(MergedReader, DamagedOrImpossibleDataIsRefusedWithTheCodeThatSaysWhy)
{
    // Most of the cases start from this image: a row takes 128 bytes, a plane 6400 and the three
    // planes together 19200.
    const fixture::Psd zip = mergedPsd(3, 3, 64, 50, 16, 2);
    const Bytes planesJoined = [&] {
        Bytes all;
        for (const Bytes& p : zip.planes)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    }();
    const size_t planeBytes = zip.planes[0].size();
    // Replaces the stored image data with the given bytes but leaves the header and planes alone,
    // so the planes still say what the intact rows should be.
    auto withData = [](fixture::Psd psd, Bytes data) {
        psd.rawImageData = std::move(data);
        return psd;
    };
    Bytes corrupt = fixture::zlibCompress(planesJoined);
    // Flips bits in 16 bytes at the middle and leaves the start of the stream intact, so the
    // damage shows during inflation and not in the zlib header.
    for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i)
        corrupt[i] ^= 0x3C;
    const Bytes packed = fixture::encodePlanes(zip.planes, 64, 50, 16, 1);
    // A version-1 table for 3 channels of 50 rows takes 300 bytes. The zeros added after it keep
    // the table itself complete, so the refusal has to come from the counts. By contrast, the case
    // with 250 bytes ends inside the table.
    Bytes zeroCounts(3 * 50 * 2, 0);
    zeroCounts.resize(zeroCounts.size() + 5000, 0);

    struct Case {
        const char* what;
        fixture::Psd psd;
        psd::Result expected;
        // A minimum, since a reader may deliver more before it notices. The 49s belong to streams
        // whose rows are all intact but whose end is wrong: the end is checked with row 50, so
        // that read fails and the 49 before it stand. In the raw case the last channel keeps 10
        // rows and 5 bytes, which gives 10.
        uint32_t rowsBefore;  // rows of every channel delivered before the failure
    } cases[] = {
        {"a stream ending inside the first channel", withData(zip, fixture::zlibCompress(Bytes(planesJoined.begin(), planesJoined.begin() + long(planeBytes / 2)))),
         psd::Result::Format, 0},
        {"a stream ending inside the last channel (short inflate)",
         withData(zip, fixture::zlibCompress(Bytes(planesJoined.begin(), planesJoined.end() - long(planeBytes / 2)))),
         psd::Result::Format, 0},
        {"a stream a byte longer than the image (over-long inflate)",
         withData(zip, fixture::zlibCompress([&] { Bytes b = planesJoined; b.push_back(1); return b; }())),
         psd::Result::Format, 49},
        {"a damaged stream", withData(zip, corrupt), psd::Result::Read, 0},
        {"a stream cut before its checksum",
         withData(zip, [&] { Bytes b = fixture::zlibCompress(planesJoined); b.resize(b.size() - 3); return b; }()),
         psd::Result::Read, 49},
        {"a stream whose checksum is wrong",
         withData(zip, [&] { Bytes b = fixture::zlibCompress(planesJoined); b.back() ^= 0x01; return b; }()),
         psd::Result::Read, 49},
        {"far fewer bytes than any stream of the image takes",
         [&] { fixture::Psd p = withData(zip, fixture::zlibCompress(Bytes(100, 0))); p.width = p.height = 30000; return p; }(),
         psd::Result::Read, 0},
        {"prediction at 1 bit a sample", [&] { fixture::Psd p = mergedPsd(0, 1, 64, 4, 1, 2); p.rawImageData = fixture::zlibCompress(Bytes(32, 0)); p.compression = 3; return p; }(),
         psd::Result::Format, 0},
        {"compression word 7", [&] { fixture::Psd p = zip; p.compression = 7; p.rawImageData = packed; return p; }(),
         psd::Result::Compression, 0},
        {"byte-count tables longer than the file",
         [&] { fixture::Psd p = mergedPsd(3, 3, 64, 50, 16, 1); p.rawImageData = Bytes(packed.begin(), packed.begin() + 250); return p; }(),
         psd::Result::Read, 0},
        {"byte counts all zero", [&] { fixture::Psd p = mergedPsd(3, 3, 64, 50, 16, 1); p.rawImageData = zeroCounts; return p; }(),
         psd::Result::Read, 0},
        {"packed rows cut off in the last channel",
         [&] { fixture::Psd p = mergedPsd(3, 3, 64, 50, 16, 1); p.rawImageData = Bytes(packed.begin(), packed.end() - 300); return p; }(),
         psd::Result::Read, 0},
        {"raw rows cut off in the last channel",
         [&] { fixture::Psd p = zip; p.compression = 0; Bytes b = planesJoined; b.resize(2 * planeBytes + 10 * 128 + 5); p.rawImageData = b; return p; }(),
         psd::Result::Read, 10},
        {"no channels", [&] { fixture::Psd p = zip; p.channels = 0; return p; }(), psd::Result::Format, 0},
        {"a depth of 12 bits", [&] { fixture::Psd p = zip; p.depth = 12; return p; }(), psd::Result::Format, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StoredMerged m = fixture::storedMerged(c.psd);
        fixture::CountedSource source(m.bytes.data(), m.bytes.size());
        const int32_t blocks = krnLiveMemoryBlocks();
        for (uint32_t threads : {1u, 3u}) {
            psd::MergedReadOptions options;
            options.threads = threads;
            // One row a read, so that rowsDelivered is exact to the row. With larger bands a
            // failure would also hide the good rows ahead of it in the same band.
            const Decoded d = decodeMerged(source, m, 1, options);
            EXPECT_EQ(d.result, c.expected) << threads << " threads";
            EXPECT_GE(d.rowsDelivered, c.rowsBefore) << threads << " threads";
            // Skipped when no rows are promised, as some of those cases change the size. The 128
            // is the row size of the 64-pixel, 16-bit image, so a case with a nonzero rowsBefore
            // has to keep that width and depth.
            for (size_t k = 0; k < d.planes.size() && c.rowsBefore > 0; ++k)
                EXPECT_TRUE(std::equal(d.planes[k].begin(), d.planes[k].begin() + long(c.rowsBefore * 128),
                                       c.psd.planes[k].begin()))
                    << "channel " << k << ": the rows before the failure";
        }
        // The reader is gone by now, so the block count must be back where it was, whether open()
        // refused the data or a row failed later.
        EXPECT_EQ(krnLiveMemoryBlocks(), blocks);
    }

    // A default MergedImage stands for a document without merged data, and open() must refuse it
    // even though the header and source are good.
    psd::MergedImage absent;
    const StoredMerged m = fixture::storedMerged(zip);
    fixture::CountedSource source(m.bytes.data(), m.bytes.size());
    psd::MergedReader reader;
    EXPECT_EQ(reader.open(source, m.header, absent), psd::Result::Read);
}

// Streaming a tall image a row at a time reads each channel a window at a
// time: far fewer read calls than rows.
TEST(MergedReader, RowByRowReadsAWindowAtATimeNotARowAtATime)
{
    for (uint16_t compression : {0, 1, 2, 3}) {
        const fixture::Psd psd = mergedPsd(3, 4, 400, 3000, 8, compression);
        const StoredMerged m = fixture::storedMerged(psd);
        SCOPED_TRACE(describe(psd));
        fixture::CountedSource source(m.bytes.data(), m.bytes.size());
        Decoded d;
        // Counts the reads of the whole decode, opening included, so the bound below also needs
        // room for finding the channels.
        const int64_t reads = fixture::countOperations(KRN_FAULT_READ, [&] {
            d = decodeMerged(source, m, 1);
            return d.result;
        });
        ASSERT_EQ(d.result, psd::Result::Ok);
        EXPECT_EQ(d.planes, psd.planes);
        // For raw data this is 4800000 bytes over 131072, so 36 + 1 = 37 windows. The limit below
        // is then 2 * 37 + 12 + 4 = 90 read calls, where one call a row for each channel would
        // take 12000.
        const int64_t windows = int64_t(m.merged.data.length / (128 * 1024)) + 1;
        EXPECT_LE(reads, 2 * windows + 3 * 4 + 4) << m.merged.data.length << " bytes of image data";
    }
}

TEST(MergedReader, EveryAllocationAndReadFailingInTurn)
{
    for (uint16_t compression : {0, 1, 2, 3}) {
        const fixture::Psd psd = mergedPsd(3, 3, 500, 300, 16, compression);
        const StoredMerged m = fixture::storedMerged(psd);
        for (uint32_t threads : {1u, 3u}) {
            SCOPED_TRACE(describe(psd) + ", " + std::to_string(threads) + " threads");
            psd::MergedReadOptions options;
            options.threads = threads;
            // With workers, the reads of the calling thread (finding the
            // channels, their first strips) fail in turn.
            const int32_t blocks = krnLiveMemoryBlocks();
            for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ}) {
                // The code must tell the two causes apart: a failed allocation may not be reported
                // as a read error, nor the other way round.
                const psd::Result expected = kind == KRN_FAULT_ALLOC ? psd::Result::NoMemory : psd::Result::Read;
                fixture::sweepFaults(
                    kind,
                    [&] {
                        fixture::CountedSource source(m.bytes.data(), m.bytes.size());
                        // Seven rows a read splits the 300 rows into 42 full bands and one of 6,
                        // so a fault can strike in open() or between bands. The source is local to
                        // the run and is gone before the live blocks are compared.
                        return decodeMerged(source, m, 7, options).result;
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
