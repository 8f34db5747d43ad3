// Images with a side beyond the 30,000 pixels of a PSD file are saved as
// PSB (version 2): 8-byte lengths of the layer-and-mask section, the layer
// information and each channel, 4-byte byte counts, sides up to 300,000.
// Checked with the tests' own reader of the written bytes and with our
// reader (the document parser, the merged reader and the channel decoder);
// psd-tools and ImageMagick read the same files in save_interop_test.cpp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/layer_channel.h"
#include "psd/merged_reader.h"
#include "psd/packbits.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/save_fixture.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::layerInfoAt;
using fixture::LiveCounts;
using fixture::OwnedBitmap;
using fixture::OwnedList;
using fixture::parseSaved;
using fixture::RecordingScope;
using fixture::SavedPsd;
using fixture::TempFile;
using fixture::testSaveCall;

// Bytes with no three alike in a row often enough to matter: rows pack to
// about their own length, the longest packed rows there are.
uint8_t noisy(uint32_t x, uint32_t y, uint32_t seed)
{
    uint32_t v = x * 0x9E3779B1u ^ (y + 1) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    v ^= v >> 12;
    return static_cast<uint8_t>(v);
}

void paint(OwnedBitmap& b, uint32_t seed)
{
    for (int32_t y = 0; y < b.bitmap.height; ++y)
        for (int32_t x = 0; x < b.bitmap.bytesPerLine; ++x)
            b.row(y)[x] = noisy(static_cast<uint32_t>(x), static_cast<uint32_t>(y), seed);
}

// Plane c of a bitmap as the file stores it: rows of one byte a sample (the
// packed bits of a 1-bit image), from the top.
Bytes planeOf(OwnedBitmap& b, int32_t c)
{
    const int32_t channels = b.bitmap.bitsPerPixel == 24 ? 3 : 1;
    const int32_t rowBytes = b.bitmap.bitsPerPixel == 1 ? (b.bitmap.width + 7) / 8 : b.bitmap.width;
    Bytes out;
    for (int32_t y = 0; y < b.bitmap.height; ++y)
        for (int32_t x = 0; x < rowBytes; ++x)
            out.push_back(b.row(y)[x * channels + c]);
    return out;
}

// A saved file as our reader sees it.
struct OurReading {
    explicit OurReading(const Bytes& bytes) : source(bytes.data(), bytes.size())
    {
        EXPECT_EQ(psd::parseDocument(source, psd::ParseOptions{}, &document), FLT_SUCCESS);
    }
    // The merged image's planes, decoded by the merged reader.
    std::vector<Bytes> mergedPlanes()
    {
        psd::MergedReader reader;
        EXPECT_EQ(reader.open(source, document.header, document.merged), FLT_SUCCESS);
        std::vector<Bytes> planes;
        for (int c = 0; c < reader.channels(); ++c) {
            Bytes plane(reader.rowBytes() * document.header.height);
            EXPECT_EQ(reader.read(c, document.header.height, plane.data(), reader.rowBytes()), FLT_SUCCESS);
            planes.push_back(plane);
        }
        return planes;
    }
    // Channel j of layer i, decoded by the channel decoder.
    Bytes layerChannel(size_t i, size_t j)
    {
        const psd::LayerRecord& record = document.layers[i];
        const psd::PlaneShape shape{static_cast<uint32_t>(record.rect.width()),
                                    static_cast<uint32_t>(record.rect.height()), 8, document.header.version};
        Bytes plane(static_cast<size_t>(shape.bytes()));
        EXPECT_EQ(psd::decodeChannel(source, document.channelsOf(record)[j], shape, plane.data(), shape.rowBytes()),
                  FLT_SUCCESS);
        return plane;
    }

    psd::MemorySource source;
    psd::Document document;
};

int32_t saveImage(const std::string& path, OwnedBitmap& image, int32_t bpp)
{
    RecordingScope scope;
    SaveCall call = testSaveCall(path, image.get(), bpp);
    const int32_t result = fltSave(&call);
    EXPECT_EQ(scope.recorder.releaseCalls, 1);
    return result;
}

TEST(SaveLarge, VersionFollowsTheSides)
{
    struct Case {
        const char* what;
        int32_t width, height, bpp;
        int palette;  // 0 gray, 1 colour (indexed), 2 two entries, white first
        uint16_t version;
    };
    const Case cases[] = {
        {"30,000 wide", 30000, 2, 24, 0, 1},
        {"30,000 tall", 1, 30000, 8, 0, 1},
        {"30,001 wide", 30001, 2, 24, 0, 2},
        {"30,001 tall", 2, 30001, 8, 0, 2},
        {"30,001 wide, indexed", 30001, 2, 8, 1, 2},
        {"30,008 wide, 1 bit", 30008, 2, 1, 2, 2},
        {"300,000 wide", 300000, 1, 24, 0, 2},
        {"300,000 tall", 1, 300000, 8, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedBitmap image(c.width, c.height, c.bpp);
        if (c.palette == 0)
            krnBitmapGrayPalette(image.get());
        else if (c.palette == 1)
            fixture::setColourPalette(image.get());
        else
            fixture::setTwoColourPalette(image.get(), 255, 0);
        paint(image, 1);
        TempFile file;
        ASSERT_EQ(saveImage(file.path(), image, c.bpp), FLT_SUCCESS);
        const Bytes bytes = file.read();

        // The tests' own reader, which reads the lengths and counts of the
        // version in the header and takes the file apart to its last byte.
        const SavedPsd saved = parseSaved(bytes);
        EXPECT_EQ(saved.version, c.version);
        EXPECT_EQ(saved.width, uint32_t(c.width));
        EXPECT_EQ(saved.height, uint32_t(c.height));
        EXPECT_EQ(saved.colourModeLength, c.palette == 1 ? 768u : 0u);
        EXPECT_EQ(saved.resourcesLength, 28u);
        EXPECT_EQ(saved.layerSectionLength, 0u);
        const size_t lengthBytes = c.version == 2 ? 8 : 4;
        EXPECT_EQ(saved.imageDataAt, saved.layerSectionAt + lengthBytes);
        ASSERT_EQ(saved.planes.size(), size_t(c.bpp == 24 ? 3 : 1));
        for (int32_t p = 0; p < int32_t(saved.planes.size()); ++p)
            EXPECT_EQ(saved.planes[size_t(p)], planeOf(image, p)) << "plane " << p;

        // Our reader finds the same structure and pixels.
        OurReading ours(bytes);
        const psd::Document& document = ours.document;
        EXPECT_EQ(document.header.version, c.version);
        EXPECT_EQ(document.header.width, uint32_t(c.width));
        EXPECT_EQ(document.header.height, uint32_t(c.height));
        EXPECT_EQ(document.layers.size(), 0u);
        EXPECT_TRUE(document.merged.present);
        EXPECT_EQ(document.merged.compression, 1);
        const uint64_t countBytes = c.version == 2 ? 4 : 2;
        uint64_t packed = 0;
        for (uint32_t count : saved.rowCounts)
            packed += count;
        EXPECT_EQ(document.merged.data.length, countBytes * saved.rowCounts.size() + packed);
        EXPECT_EQ(ours.mergedPlanes(), saved.planes);
    }
}

// A row of 300,000 bytes without runs packs to more than a 2-byte count
// holds; its 4-byte count says so.
TEST(SaveLarge, WidestRowsHaveTheirWholeCount)
{
    OwnedBitmap image(300000, 1, 8);
    krnBitmapGrayPalette(image.get());
    paint(image, 3);
    TempFile file;
    ASSERT_EQ(saveImage(file.path(), image, 8), FLT_SUCCESS);
    const SavedPsd saved = parseSaved(file.read());
    ASSERT_EQ(saved.rowCounts.size(), 1u);
    EXPECT_GT(saved.rowCounts[0], 300000u);
    EXPECT_LE(saved.rowCounts[0], 300000u + (300000 + 126) / 127);
    EXPECT_EQ(saved.planes[0], planeOf(image, 0));
}

// Layers of a PSB file: channel lengths of 8 bytes, byte counts of 4, and a
// layer may be as wide as the file (beyond what a PSD layer may be).
TEST(SaveLarge, LayersOfALargeImage)
{
    for (const int32_t bpp : {24, 8}) {
        SCOPED_TRACE(bpp);
        OwnedBitmap image(30001, 3, bpp);
        krnBitmapGrayPalette(image.get());
        paint(image, 5);
        OwnedBitmap wide(30001, 3, bpp), small(5, 4, bpp), empty(0, 0, bpp), bits(9, 2, bpp);
        OwnedBitmap alphaSmall(5, 4, 8), alphaBits(9, 2, 1);
        for (OwnedBitmap* b : {&wide, &small, &bits, &alphaSmall, &alphaBits}) {
            krnBitmapGrayPalette(b->get());
            paint(*b, static_cast<uint32_t>(b->bitmap.width));
        }
        OwnedList list;
        std::vector<LayerInfo> infos = {layerInfoAt(0, 0, "Wide"), layerInfoAt(29990, 1, "Small", 128, "mul "),
                                        layerInfoAt(3, 3, "Empty"), layerInfoAt(-4, 2, "")};
        infos[1].alphaBitmap = alphaSmall.get();
        infos[3].alphaBitmap = alphaBits.get();
        for (OwnedBitmap* b : {&wide, &small, &empty, &bits})
            list.add(b->get());
        TempFile file;
        RecordingScope scope;
        SaveCall call = testSaveCall(file.path(), image.get(), bpp);
        call.layerList = list.list;
        call.layerInfos = infos.data();
        call.layerCount = static_cast<int32_t>(infos.size());
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
        const Bytes bytes = file.read();

        const SavedPsd saved = parseSaved(bytes);
        EXPECT_EQ(saved.version, 2);
        EXPECT_EQ(saved.layerSectionLength, saved.layerInfoLength + 8);
        EXPECT_EQ(saved.layerInfoLength % 2, 0u);
        ASSERT_EQ(saved.layers.size(), 4u);
        const size_t channels = bpp == 24 ? 4 : 2;
        OwnedBitmap* layers[] = {&wide, &small, &empty, &bits};
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const fixture::SavedLayer& layer = saved.layers[i];
            EXPECT_EQ(layer.left, infos[i].left);
            EXPECT_EQ(layer.top, infos[i].top);
            EXPECT_EQ(layer.width(), layers[i]->bitmap.width);
            EXPECT_EQ(layer.height(), layers[i]->bitmap.height);
            // Bounds, channel count, entries of 10 bytes, blend block, extra data.
            EXPECT_EQ(layer.recordSize, 18 + 10 * channels + 16 + layer.extraLength);
            ASSERT_EQ(layer.channels.size(), channels);
            for (size_t j = 0; j < channels; ++j) {
                const fixture::SavedChannel& channel = layer.channels[j];
                EXPECT_EQ(channel.id, int16_t(j) - 1);
                EXPECT_EQ(channel.length, channel.dataBytes);
                if (channel.compression == 1) {
                    EXPECT_EQ(channel.rowCounts.size(), size_t(layer.height()));
                }
            }
            if (layer.width() > 0 && layer.height() > 0) {
                EXPECT_EQ(layer.channels[1].samples, planeOf(*layers[i], 0));
            }
        }
        EXPECT_EQ(saved.layers[1].channels[0].samples, planeOf(alphaSmall, 0));
        EXPECT_EQ(saved.layers[3].channels[0].compression, 0);  // a 1-bit transparency goes raw
        EXPECT_EQ(saved.layers[3].name, "KOLT  3");
        for (size_t p = 0; p < saved.planes.size(); ++p)
            EXPECT_EQ(saved.planes[p], planeOf(image, int32_t(p)));

        // Our reader: the same records, each channel's data where its
        // 8-byte length puts it, the same pixels.
        OurReading ours(bytes);
        const psd::Document& document = ours.document;
        ASSERT_EQ(document.layers.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            const psd::LayerRecord& record = document.layers[i];
            EXPECT_EQ(record.rect.left, saved.layers[i].left);
            EXPECT_EQ(record.rect.right, saved.layers[i].right);
            EXPECT_EQ(record.rect.bottom, saved.layers[i].bottom);
            const auto entries = document.channelsOf(record);
            ASSERT_EQ(entries.size(), channels);
            for (size_t j = 0; j < channels; ++j) {
                EXPECT_EQ(entries[j].data.length, saved.layers[i].channels[j].length);
                if (!record.rect.empty()) {
                    EXPECT_EQ(ours.layerChannel(i, j), saved.layers[i].channels[j].samples) << i << " " << j;
                }
            }
        }
        EXPECT_EQ(document.layers[1].opacity, 128);
        EXPECT_EQ(std::string(document.layers[1].blendKey, 4), "mul ");
        const auto name = document.displayName(document.layers[0]);
        EXPECT_EQ(std::string(name.begin(), name.end()), "Wide");
        EXPECT_EQ(ours.mergedPlanes(), saved.planes);
    }
}

// Layers up to the file's side: 30,000 in a PSD file, whose 2-byte counts
// take any row that wide; 300,000 in a PSB file.
TEST(SaveLarge, LayerWidthLimitsFollowTheVersion)
{
    struct Case {
        const char* what;
        int32_t imageWidth;
        int32_t layerWidth;
        int32_t expected;
    };
    const Case cases[] = {
        {"PSD, layer 30,000 wide", 100, 30000, FLT_SUCCESS},
        {"PSD, layer 30,001 wide", 100, 30001, FLT_ERR_TOO_WIDE},
        {"PSB, layer 300,000 wide", 30001, 300000, FLT_SUCCESS},
        {"PSB, layer 300,001 wide", 30001, 300001, FLT_ERR_TOO_WIDE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedBitmap image(c.imageWidth, 1, 24);
        OwnedBitmap layer(c.layerWidth, 1, 24);
        paint(layer, 9);
        OwnedList list;
        list.add(layer.get());
        LayerInfo info = layerInfoAt(-10, 0, "edge");
        TempFile file;
        const LiveCounts before = LiveCounts::now();
        RecordingScope scope;
        SaveCall call = testSaveCall(file.path(), image.get(), 24);
        call.layerList = list.list;
        call.layerInfos = &info;
        call.layerCount = 1;
        ASSERT_EQ(fltSave(&call), c.expected);
        EXPECT_EQ(scope.recorder.releaseCalls, 1);
        EXPECT_EQ(LiveCounts::now(), before);
        if (c.expected != FLT_SUCCESS) {
            EXPECT_FALSE(fixture::fileExists(file.path()));
            continue;
        }
        const SavedPsd saved = parseSaved(file.read());
        ASSERT_EQ(saved.layers.size(), 1u);
        EXPECT_EQ(saved.layers[0].width(), c.layerWidth);
        EXPECT_EQ(saved.layers[0].channels[3].samples, planeOf(layer, 2));
    }
}

// Every allocation, write and seek of a layered PSB save failing in turn.
TEST(SaveLarge, EveryFaultOfALargeSave)
{
    OwnedBitmap image(30001, 2, 24), layer(30001, 1, 24), alpha(30001, 1, 8);
    paint(image, 11);
    paint(layer, 12);
    paint(alpha, 13);
    OwnedList list;
    list.add(layer.get());
    LayerInfo info = layerInfoAt(0, 1, "strip");
    info.alphaBitmap = alpha.get();
    TempFile file;
    const auto save = [&](fixture::SaveRecorder* seen) {
        RecordingScope scope;
        SaveCall call = testSaveCall(file.path(), image.get(), 24);
        call.layerList = list.list;
        call.layerInfos = &info;
        call.layerCount = 1;
        const int32_t result = fltSave(&call);
        *seen = scope.recorder;
        return result;
    };
    fixture::SaveRecorder seen;
    ASSERT_EQ(save(&seen), FLT_SUCCESS);
    const Bytes good = file.read();
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_WRITE, KRN_FAULT_SEEK}) {
        const LiveCounts before = LiveCounts::now();
        fixture::sweepFaults(
            kind, [&] { return save(&seen); },
            [&](int32_t result, int64_t n) {
                const std::string where = std::string(fixture::faultKindName(kind)) + " " + std::to_string(n);
                EXPECT_EQ(seen.releaseCalls, 1) << where;
                EXPECT_EQ(LiveCounts::now(), before) << where;
                if (result == FLT_SUCCESS) {
                    EXPECT_EQ(kind, KRN_FAULT_SEEK) << where;
                    EXPECT_EQ(file.read(), good) << where;
                } else {
                    EXPECT_LT(result, 0) << where;
                }
            });
    }
}


// A host whose image is made row by row as the save asks for it, so that a
// file of more than 2 GiB needs no image in memory: every row is one row of
// noise (which PackBits cannot shrink) turned by a few pixels more than the
// row above it, so that each row is told from the others.
class TurnedNoise {
public:
    static constexpr int32_t kTurn = 7;

    TurnedNoise(int32_t width, int32_t height) : width_(width), noise_(size_t(2) * size_t(width) * 3)
    {
        for (size_t i = 0; i < size_t(width) * 3; ++i)
            noise_[i] = noise_[i + size_t(width) * 3] = noisy(static_cast<uint32_t>(i), 0, 17);
        krnBitmapInit(&image_, FLT_BITMAP_SIZE_TAG, width, height, 24);
        image_.orientation = 1;
        image_.xResolution = image_.yResolution = 72;
        prepared_ = image_;
        row_.resize(size_t(image_.bytesPerLine));
    }

    // Sample c of pixel x in row y.
    uint8_t sample(int32_t y, int32_t x, int32_t c) const
    {
        return noise_[size_t((x + turnOf(y)) % width_) * 3 + size_t(c)];
    }

    int32_t save(const std::string& path)
    {
        SaveCall call{};
        call.fileName = path.c_str();
        call.bitmap = &image_;
        call.bitsPerPixel = 24;
        call.prepareCallback = prepare;
        call.saveRowCallback = fetchRow;
        call.releaseCallback = release;
        call.passThroughA = 0x5A5A;
        active_ = this;
        const int32_t result = fltSave(&call);
        active_ = nullptr;
        return result;
    }

private:
    int32_t turnOf(int32_t y) const { return int32_t((int64_t{y} * kTurn) % width_); }

    static int32_t prepare(BitmapHandle*, BitmapHandle** prepared, int32_t, uint32_t*, uint8_t** rowBuffer, int32_t,
                           uint32_t, uint32_t, SavePalette**)
    {
        *prepared = &active_->prepared_;
        *rowBuffer = active_->row_.data();
        return FLT_SUCCESS;
    }
    static int32_t fetchRow(BitmapHandle*, BitmapHandle*, uint8_t* rowBuffer, int32_t rowNumber, int32_t, uint32_t,
                            uint32_t, uint32_t, SavePalette*)
    {
        const TurnedNoise& image = *active_;
        std::memcpy(rowBuffer, image.noise_.data() + size_t(image.turnOf(rowNumber)) * 3, size_t(image.width_) * 3);
        return FLT_SUCCESS;
    }
    static void release(BitmapHandle*, BitmapHandle** prepared, uint32_t*, uint8_t** rowBuffer, SavePalette**)
    {
        *prepared = nullptr;
        *rowBuffer = nullptr;
    }

    static inline TurnedNoise* active_ = nullptr;
    int32_t width_;
    Bytes noise_;  // one row of noise, twice
    BitmapHandle image_{};
    BitmapHandle prepared_{};
    Bytes row_;
};

Bytes readAt(int fd, uint64_t offset, size_t count)
{
    Bytes bytes(count);
    EXPECT_EQ(::pread(fd, bytes.data(), count, off_t(offset)), ssize_t(count)) << "at " << offset;
    return bytes;
}

uint32_t bigEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Enough room in the temporary directory for a file of a little more than 2 GiB.
bool roomForTwoGigabytes(const std::string& path)
{
    struct statvfs space {};
    const std::string folder = path.substr(0, path.rfind('/'));
    return ::statvfs(folder.c_str(), &space) == 0 && uint64_t{space.f_bavail} * space.f_frsize >= (uint64_t{5} << 29);
}

// A PSB file of more than 2 GiB: its rows go on past the last 32-bit
// position and its byte-count table, written last, is patched in before
// them. Our reader takes the file apart; the rows on either side of 2 GiB
// and the last one decode to the image's.
TEST(SaveLarge, FilesBeyondTwoGigabytes)
{
    // 40,000 wide, a PSB file: 3 x 18,200 packed rows of about 40,315 bytes, 2.2 GB.
    constexpr int32_t kWidth = 40000, kHeight = 18200;
    TempFile file;
    if (!roomForTwoGigabytes(file.path()))
        GTEST_SKIP() << "the temporary directory has no room for a file of 2.2 GB";
    TurnedNoise image(kWidth, kHeight);
    {
        // Packing on threads, as the tool does, to keep the test short.
        const int32_t threads = krnSetWorkerThreads(4);
        const LiveCounts before = LiveCounts::now();
        const int32_t result = image.save(file.path());
        krnSetWorkerThreads(threads);
        EXPECT_EQ(LiveCounts::now(), before);
        ASSERT_EQ(result, FLT_SUCCESS);
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    const auto size = uint64_t(info.st_size);
    ASSERT_GT(size, uint64_t{INT32_MAX});

    // fltInfo and our reader on the kernel's handle.
    const int32_t handle = krnFileOpen(file.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    ASSERT_GE(handle, 0);
    FileInfo described{};
    FileInfoCall call{handle, &described, nullptr};
    EXPECT_EQ(fltInfo(&call), FLT_SUCCESS);
    EXPECT_EQ(described.width, kWidth);
    EXPECT_EQ(described.height, kHeight);
    EXPECT_EQ(described.bitsPerPixel, 24);
    EXPECT_STREQ(described.compression, "Run Length");
    psd::KernelFileSource source(handle, size);
    psd::Document document;
    ASSERT_EQ(psd::parseDocument(source, psd::ParseOptions{}, &document), FLT_SUCCESS);
    krnFileClose(handle);
    EXPECT_EQ(document.header.version, 2);
    EXPECT_EQ(document.merged.compression, 1);
    EXPECT_EQ(document.merged.data.end(), size);

    // The table: one 4-byte count for each row of each channel, their sum
    // the rest of the file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const size_t rows = size_t{3} * kHeight;
    const Bytes table = readAt(fd, document.merged.data.offset, 4 * rows);
    std::vector<uint64_t> rowAt(rows + 1, document.merged.data.offset + table.size());
    for (size_t k = 0; k < rows; ++k)
        rowAt[k + 1] = rowAt[k] + bigEndian32(&table[4 * k]);
    EXPECT_EQ(rowAt[rows], size);

    // Rows to decode: the first, the two on either side of 2 GiB, the last.
    size_t straddling = 0;
    while (rowAt[straddling + 1] <= uint64_t{INT32_MAX})
        ++straddling;
    for (const size_t k : {size_t{0}, straddling, straddling + 1, rows - 1}) {
        SCOPED_TRACE("packed row " + std::to_string(k));
        const auto channel = static_cast<int32_t>(k / kHeight);
        const auto y = static_cast<int32_t>(k % kHeight);
        const Bytes packed = readAt(fd, rowAt[k], size_t(rowAt[k + 1] - rowAt[k]));
        Bytes row(kWidth), expected(kWidth);
        psd::unpackRow(packed.data(), packed.size(), row.data(), row.size(), 1);
        for (int32_t x = 0; x < kWidth; ++x)
            expected[size_t(x)] = image.sample(y, x, channel);
        EXPECT_EQ(row, expected);
    }
    ::close(fd);
}

// A PSD file stays within 2 GiB: a 30,000 x 24,000 image whose rows do not
// pack (2.18 GB) is refused with FLT_ERR_WRITE where it would pass it,
// everything released; it is not written as a PSD file larger than the
// format's readers take.
TEST(SaveLarge, PsdFilesStopAtTwoGigabytes)
{
    TempFile file;
    if (!roomForTwoGigabytes(file.path()))
        GTEST_SKIP() << "the temporary directory has no room for a file of 2 GiB";
    TurnedNoise image(30000, 24000);
    const int32_t threads = krnSetWorkerThreads(4);
    const LiveCounts before = LiveCounts::now();
    EXPECT_EQ(image.save(file.path()), FLT_ERR_WRITE);
    krnSetWorkerThreads(threads);
    EXPECT_EQ(LiveCounts::now(), before);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_LE(uint64_t(info.st_size), uint64_t{INT32_MAX});
}

}  // namespace
