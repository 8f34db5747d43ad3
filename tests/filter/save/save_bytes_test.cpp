// fltSave's files stay byte for byte what the earlier writers made: the size
// and a 64-bit FNV-1a hash of every file below were recorded from them. The
// first ten from the writer that sought to each packed row and back to its
// byte count and packed every row on the calling thread; the rest (names of
// every length, empty, turned and 1-bit-transparency layers, saves without
// layer infos, the empty image) from the writer that followed it, which
// spelled out each record's byte offsets itself. The images are drawn here,
// so the table holds no image data of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/save_fixture.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::OwnedBitmap;
using fixture::OwnedList;
using fixture::TempFile;

uint64_t fnv1a(const Bytes& bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Smooth shading, flat patches and a little noise: rows that pack into both
// runs and literals.
uint8_t sampleAt(int32_t x, int32_t y, int32_t channel)
{
    if ((x / 16 + y / 8) % 3 == 0)
        return static_cast<uint8_t>(40 * channel + 17);
    uint32_t state = static_cast<uint32_t>(x * 7919 + y * 104729 + channel * 31);
    state ^= state >> 13;
    state *= 0x5bd1e995u;
    return static_cast<uint8_t>((x * 3 + y * 2 + channel * 50) + (state >> 29));
}

void paint(BitmapHandle& bitmap, int32_t seed)
{
    const int32_t bpp = bitmap.bitsPerPixel;
    for (int32_t y = 0; y < bitmap.height; ++y) {
        uint8_t* row = krnBitmapRow(&bitmap, y);
        if (bpp == 1) {
            for (int32_t i = 0; i < (bitmap.width + 7) / 8; ++i)
                row[i] = sampleAt(i, y, seed) > 128 ? 0xF0 : static_cast<uint8_t>(i * 37 + y);
        } else {
            const int32_t channels = bpp / 8;
            for (int32_t x = 0; x < bitmap.width; ++x)
                for (int32_t c = 0; c < channels; ++c)
                    row[x * channels + c] = sampleAt(x, y, c + seed);
        }
    }
}

struct Layer {
    int32_t width, height, left, top;
    int32_t alphaBits;  // the supplied transparency: 0 none (opaque), 8, or 1 (written raw)
    std::string name;
    int32_t orientation = 1;
};

struct Case {
    const char* name;
    int32_t width, height, bitsPerPixel;  // of the image
    int32_t saveBits;                     // asked of fltSave
    int32_t orientation;
    int palette;  // 0 gray, 1 colour, 2 black-on-white two entries
    std::vector<Layer> layers;
    size_t size;
    uint64_t hash;
    bool withInfos = true;  // false: the save carries no LayerInfo entries
};

void setPalette(BitmapHandle& bitmap, int palette)
{
    if (palette == 0) {
        krnBitmapGrayPalette(&bitmap);
    } else if (palette == 1) {
        fixture::setColourPalette(&bitmap);
    } else {
        fixture::setTwoColourPalette(&bitmap, 255, 0);
    }
}

Bytes saveCase(const Case& c)
{
    OwnedBitmap image(c.width, c.height, c.bitsPerPixel);
    paint(image.bitmap, 0);
    if (c.bitsPerPixel <= 8)
        setPalette(image.bitmap, c.palette);
    image.bitmap.orientation = c.orientation;

    OwnedList list;
    std::vector<OwnedBitmap> bitmaps(c.layers.size());
    std::vector<OwnedBitmap> alphas(c.layers.size());
    std::vector<LayerInfo> infos;
    for (size_t i = 0; i < c.layers.size(); ++i) {
        const Layer& l = c.layers[i];
        EXPECT_TRUE(fixture::makeBitmap(bitmaps[i], l.width, l.height, c.saveBits == 8 ? 8 : 24));
        paint(bitmaps[i].bitmap, static_cast<int32_t>(i) + 1);
        if (c.saveBits == 8)
            krnBitmapGrayPalette(bitmaps[i].get());
        bitmaps[i].bitmap.orientation = l.orientation;
        list.add(bitmaps[i].get());
        LayerInfo info = fixture::layerInfoAt(l.left, l.top, l.name, static_cast<uint8_t>(200 + i));
        if (l.alphaBits != 0) {
            EXPECT_TRUE(fixture::makeBitmap(alphas[i], l.width, l.height, l.alphaBits));
            krnBitmapGrayPalette(alphas[i].get());
            paint(alphas[i].bitmap, 7);
            info.alphaBitmap = alphas[i].get();
        }
        infos.push_back(info);
    }

    TempFile file;
    SaveCall call{};
    call.fileName = file.path().c_str();
    call.bitmap = image.get();
    call.bitsPerPixel = c.saveBits;
    call.prepareCallback = krnSavePrepare;
    call.saveRowCallback = krnSaveRow;
    call.releaseCallback = krnSaveRelease;
    if (!c.layers.empty()) {
        call.layerList = list.list;
        call.layerInfos = c.withInfos ? infos.data() : nullptr;
        call.layerCount = static_cast<int32_t>(infos.size());
    }
    EXPECT_EQ(fltSave(&call), FLT_SUCCESS) << c.name;
    return fixture::readFile(file.path());
}

// Small layers named with 0 (a generated name) to 255 characters, across
// every remainder of the padded name field, with bytes above 127 too.
std::vector<Layer> namedLayers()
{
    std::vector<Layer> layers;
    for (size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 8, 126, 127, 128, 252, 253, 254, 255}) {
        std::string name;
        for (size_t k = 0; k < length; ++k)
            name += static_cast<char>(k % 5 == 4 ? 0xC3 : 'a' + k % 26);
        layers.push_back({3, 2, static_cast<int32_t>(length % 5), 1, 0, name});
    }
    return layers;
}

const std::vector<Case>& cases()
{
    static const std::vector<Case> table = {
        {"flat RGB", 301, 97, 24, 24, 1, 0, {}, 64618, 0x19135ea54bf9b021ull},
        {"tall RGB, more rows than a band", 40, 1500, 24, 24, 1, 0, {}, 143982, 0xfd2b2e5e458d8324ull},
        {"gray", 255, 64, 8, 8, 1, 0, {}, 12078, 0xed514320ad14e416ull},
        {"indexed", 130, 41, 8, 8, 1, 1, {}, 4878, 0xe43d25ffc9ed0efdull},
        {"1-bit, white first", 203, 33, 1, 1, 1, 2, {}, 1013, 0x1287ba3272e2af42ull},
        {"1-bit from gray", 77, 20, 8, 1, 1, 0, {}, 253, 0xd1e87d6a148a0956ull},
        {"bottom-up RGB", 64, 50, 24, 24, 4, 0, {}, 7356, 0xfe7cb0ffcc4e33bfull},
        {"turned RGB", 50, 64, 24, 24, 6, 0, {}, 7991, 0x629f891a9f5ebf68ull},
        {"layered RGB",
         120,
         80,
         24,
         24,
         1,
         0,
         {{60, 40, 10, 5, 8, "Star"}, {120, 80, 0, 0, 0, ""}, {33, 17, -4, 70, 8, "Edge"}},
         52989, 0xd93a3eeb317c6c38ull},
        {"layered gray", 90, 60, 8, 8, 1, 0, {{30, 20, 5, 5, 8, "One"}, {90, 60, 0, 0, 0, "Two"}}, 9703, 0x960964bdbcbdef4aull},
        {"names of every length", 8, 6, 24, 24, 1, 0, namedLayers(), 3958, 0x3f041b6a8a8a1609ull},
        {"empty layers among others",
         20,
         10,
         24,
         24,
         1,
         0,
         {{7, 0, 1, 1, 0, "no rows"}, {0, 4, 2, 2, 0, "no columns"}, {0, 0, 0, 0, 0, ""}, {9, 5, 3, 2, 8, "kept"}},
         1000,
         0xdac85a0b04f02adaull},
        {"1-bit transparency, turned layers",
         40,
         30,
         24,
         24,
         1,
         0,
         {{21, 7, 2, 3, 1, "bits"}, {12, 30, 5, 0, 0, "turned", 6}, {9, 17, 0, 4, 0, "mirrored turn", 8}},
         4917,
         0x98ee135cdaea1570ull},
        {"without layer infos", 16, 12, 24, 24, 1, 0, {{16, 12, 0, 0, 0, ""}, {5, 3, 0, 0, 0, ""}}, 1062, 0x1cd874a5532229e4ull, false},
        {"gray layers of an indexed image", 50, 20, 8, 8, 1, 1, {{50, 20, 0, 0, 8, "All"}, {7, 9, 40, 15, 1, "Corner"}}, 3532, 0xf9470ec53eca54b8ull},
        {"bottom-up image with layers", 30, 25, 24, 24, 4, 0, {{30, 25, 0, 0, 8, "Whole"}}, 4416, 0x51b22c05c29f9cd7ull},
        {"empty image", 0, 0, 24, 24, 1, 0, {}, 68, 0x507792ebb20aceeeull},
        {"gray rows longer than a literal", 1000, 3, 8, 8, 1, 0, {}, 2253, 0x86b9486cc37eec6dull},
    };
    return table;
}

// The same bytes whether the rows are packed on the calling thread alone or
// on worker threads too.
TEST(SaveBytes, FilesAreThoseOfTheSeekPerRowWriterForAnyNumberOfThreads)
{
    const int32_t before = krnWorkerThreads();
    for (int32_t threads : {1, 3, 8}) {
        krnSetWorkerThreads(threads);
        for (const Case& c : cases()) {
            const Bytes bytes = saveCase(c);
            EXPECT_NO_THROW(fixture::parseSaved(bytes)) << c.name;
            EXPECT_EQ(bytes.size(), c.size) << c.name << ", " << threads << " threads";
            EXPECT_EQ(fnv1a(bytes), c.hash) << c.name << ", " << threads << " threads: 0x" << std::hex << fnv1a(bytes);
        }
    }
    krnSetWorkerThreads(before);
}

// With worker threads, a row callback that fails in the middle of a band
// (or of a later channel) still ends the save with its result, every row
// callback is on the calling thread, and nothing stays allocated.
TEST(SaveBytes, FailedRowWithWorkerThreadsEndsTheSaveCleanly)
{
    const int32_t before = krnWorkerThreads();
    krnSetWorkerThreads(4);
    OwnedBitmap bitmap(300, 400, 24);
    paint(bitmap.bitmap, 0);
    for (int32_t failing : {0, 37, 399, 400 + 250}) {
        TempFile file;
        const fixture::LiveCounts live = fixture::LiveCounts::now();
        fixture::RecordingScope scope;
        scope.recorder.failRowCall = failing;
        scope.recorder.rowFailure = -4321;
        SaveCall call = fixture::testSaveCall(file.path(), bitmap.get(), 24);
        EXPECT_EQ(fltSave(&call), -4321) << failing;
        EXPECT_EQ(scope.recorder.rowCalls, failing + 1);
        EXPECT_EQ(scope.recorder.releaseCalls, 1);
        EXPECT_EQ(fixture::LiveCounts::now(), live);
    }
    krnSetWorkerThreads(before);
}

}  // namespace
