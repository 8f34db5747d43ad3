// fltLoad's frame: request checks, staging, header, target preparation,
// converter, the layer path's row delivery and the release of everything.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter/load/load_driver.h"
#include "psd/colour_converter.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::Layer;
using fixture::Psd;

// The row bytes are copied inside the callback, so a test can compare them after fltLoad has
// returned and released its buffers.
struct Delivered {
    int32_t flags;
    int32_t rowNumber;
    Bytes row;
};

// One fltLoad call and everything its row callback saw.
struct LoadRun {
    BitmapHandle target{};
    LayerInfo info{};
    // Wired into info.alphaBitmap by the constructor, so a layer load stores its alpha copy here.
    // The run owns that copy and must free it.
    BitmapHandle alpha{};
    std::vector<Delivered> rows;
    // Row numbers start at 0, so the default of -1 matches no row and the callback lets the load
    // run to its end.
    int32_t failOnRow = -1;       // the callback returns failResult on this row
    int32_t failResult = 0;
    int32_t result = 0;
    bool argumentsSeen = true;    // every call had the expected pass-through arguments
    // The callback is not told how long a row is, so a test that compares pixels sets this before
    // loading. At 0 the delivered rows are recorded with empty contents, and only their flags and
    // numbers can be checked.
    size_t rowBytes = 0;          // bytes kept of each delivered row

    LoadRun(int32_t bitsPerPixel, int32_t width, int32_t height)
    {
        krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, width, height, bitsPerPixel);
        // Values the load is expected to overwrite: later tests look for orientation 1 and order
        // 0, which would prove nothing if the handle already held them.
        target.orientation = 4;
        target.order = 9;
        // A layer request with another tag is refused with FLT_ERR_LAYER_REQUEST, so the tag has
        // to be set before the first load.
        info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
        info.alphaBitmap = &alpha;
    }
    // Frees whatever the load left with the caller. Some tests free alpha by hand before they
    // compare live counts, so this second free relies on krnBitmapFree accepting a handle that is
    // already freed.
    ~LoadRun()
    {
        krnBitmapFree(&target);
        krnBitmapFree(&alpha);
    }
    // info.alphaBitmap points into the object itself, so a copy would refer to the alpha of the
    // first object and both destructors would free the same bitmaps.
    LoadRun(const LoadRun&) = delete;

    static int32_t onRow(void* callbackInfo, BitmapHandle* bitmap, uint8_t* row, int32_t flags, int32_t rowNumber,
                         int32_t rowCount, void* callbackData)
    {
        auto* self = static_cast<LoadRun*>(callbackData);
        // load passes the address of rows as callbackInfo purely as a recognisable pointer. A
        // mismatch is noted in a flag rather than asserted here, and the test reads it after the
        // load.
        if (callbackInfo != &self->rows || bitmap != &self->target || rowCount != 1)
            self->argumentsSeen = false;
        self->rows.push_back({flags, rowNumber, Bytes(row, row + self->rowBytes)});
        // A result of 1 lets the load go on. CallbackResultEndsTheLoad shows that 0, a negative
        // value and even 2 stop it and become the result of fltLoad.
        return rowNumber == self->failOnRow ? self->failResult : 1;
    }

    // Runs one load with this object as target, sink and callback data. rows is not cleared first,
    // so a second load on the same run appends to what the first one delivered.
    int32_t load(const char* fileName, bool layer, int32_t layerIndex = 0)
    {
        LoadCall call{};
        call.fileName = fileName;
        call.bitmap = &target;
        call.rowCallback = &LoadRun::onRow;
        call.callbackData = this;
        call.callbackInfo = &rows;
        call.layerIndex = layerIndex;
        // The presence of a LayerInfo selects the path: with one, fltLoad delivers the layer at
        // layerIndex; with null, it delivers the merged image and the index plays no part in these
        // tests.
        call.layerInfo = layer ? &info : nullptr;
        result = fltLoad(&call);
        return result;
    }
};

// Samples rise by 3 from base and wrap at 256, so neighbouring pixels and rows differ and a
// shifted or swapped row is noticed. For example ramp(3, 2, 40) holds 40, 43, 46 and then 49, 52,
// 55.
Bytes ramp(int32_t w, int32_t h, uint8_t base = 0)
{
    Bytes b(size_t(w) * size_t(h));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(base + 3 * i);
    return b;
}

// A 6 x 5 gray document whose merged image is all 0, so ramp values in a delivered row must have
// come from a layer.
Psd grayWithLayers(std::vector<Layer> layers)
{
    Psd psd = Psd::gray(6, 5);
    psd.flatPlanes(0);
    psd.layers = std::move(layers);
    return psd;
}

// The transparency channel, id -1, is added before the gray channel, id 0.
// LayerExtractionFailureIsPassedUp depends on this order when it alters channels[1]. Compression 1
// is run-length coding and 0 is raw data.
Layer grayLayer(int32_t top, int32_t left, int32_t bottom, int32_t right, uint8_t base = 0, uint16_t compression = 1)
{
    Layer layer = Layer::at(top, left, bottom, right);
    layer.flatChannel(-1, 255, compression);
    layer.channel(0, ramp(layer.width(), layer.height(), base), compression);
    return layer;
}

// A fresh directory that TMPDIR names while the object lives.
class TempDirectory {
public:
    // TMPDIR belongs to the whole process, so objects of this class must end in the reverse order
    // of their creation for the restored values to be right. A source file made before this object
    // does not show up in entries().
    TempDirectory()
    {
        const char* old = std::getenv("TMPDIR");
        if (old)
            saved_ = old;
        // Kept apart from saved_ because an unset variable and an empty one both leave saved_
        // empty, yet they must be restored differently.
        hadOld_ = old != nullptr;
        std::string pattern = std::string(hadOld_ && *old ? old : "/tmp") + "/psdstage-XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer with its
        // own terminator rather than the string's c_str().
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()))
            path_ = name.data();
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~TempDirectory()
    {
        // rmdir removes nothing but an empty directory, so files left behind by a failed test have
        // to go first.
        for (const std::string& entry : entries())
            std::remove((path_ + "/" + entry).c_str());
        ::rmdir(path_.c_str());
        if (hadOld_)
            ::setenv("TMPDIR", saved_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // Lists the names found now, in the order readdir gives them, which is not sorted. A directory
    // that cannot be opened yields an empty list, the same as one without files.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(path_.c_str())) {
            while (dirent* e = ::readdir(dir)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..")
                    names.push_back(n);
            }
            ::closedir(dir);
        }
        return names;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string saved_;
    bool hadOld_ = false;
};

// While it lives, the disk check reports that files are not on a fixed disk, which makes fltLoad
// work from a temporary copy. The destructor resets the switch even when a fatal assertion leaves
// the test early, so later tests read their files directly.
class ForcedNotFixed {
public:
    ForcedNotFixed() { osForceNotFixedDisk(1); }
    ~ForcedNotFixed() { osForceNotFixedDisk(0); }
};

TEST(LoadDriver, DepthIsCheckedBeforeTheFileName)
{
    for (int32_t bpp : {0, 2, 3, 12, 64, -8}) {
        SCOPED_TRACE(bpp);
        LoadRun run(8, 1, 1);
        // Set after the constructor so that the bad depth reaches fltLoad itself and does not pass
        // through krnBitmapInit.
        run.target.bitsPerPixel = bpp;
        EXPECT_EQ(run.load(nullptr, false), FLT_ERR_BITS_PER_PIXEL);
    }
    // With an accepted depth the same call gets one check further and fails on the null name,
    // which fixes the order of the two checks.
    for (int32_t bpp : {1, 4, 8, 16, 24, 32, 48}) {
        SCOPED_TRACE(bpp);
        LoadRun run(bpp, 1, 1);
        EXPECT_EQ(run.load(nullptr, false), FLT_ERR_NO_FILE_NAME);
    }
}

TEST(LoadDriver, OverlongNamesAreRefusedBeforeTheFileSystem)
{
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    LoadRun run(8, 1, 1);
    // The capacity includes the terminating null, so the longest usable name has kLoadNameCapacity
    // - 1 characters and one more is already too long.
    const std::string longest(kLoadNameCapacity - 1, 'a');
    const std::string tooLong(kLoadNameCapacity, 'a');
    krnFaultReset();
    EXPECT_EQ(run.load(tooLong.c_str(), false), FLT_ERR_FILE_NAME_TOO_LONG);
    // The fault counters were just reset, so a count of 0 means the refusal came before any
    // allocation was attempted.
    EXPECT_EQ(krnFaultCount(KRN_FAULT_ALLOC), 0);
    EXPECT_EQ(run.load((tooLong + tooLong).c_str(), false), FLT_ERR_FILE_NAME_TOO_LONG);
    // The longest name that fits is tried, and does not exist.
    EXPECT_EQ(run.load(longest.c_str(), false), FLT_ERR_OPEN);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

TEST(LoadDriver, MissingFileAndShortFilesFail)
{
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    LoadRun run(8, 6, 5);
    // A TempFile built without bytes supplies a path at which nothing exists yet, hence the open
    // error.
    fixture::TempFile missing;
    EXPECT_EQ(run.load(missing.c_str(), false), FLT_ERR_OPEN);

    // The bytes and the offsets come from two equal documents, so the offsets fit the bytes
    // exactly. The two calls must stay the same if either is changed.
    const Bytes whole = grayWithLayers({grayLayer(0, 0, 2, 2)}).build();
    const Psd::Offsets at = grayWithLayers({grayLayer(0, 0, 2, 2)}).offsets();
    // Cut inside the header, each section length and the compression word.
    for (size_t cut : {size_t{0}, size_t{29}, at.resources + 2, at.layerSection + 3, at.imageData + 1}) {
        SCOPED_TRACE(cut);
        // The header is 26 bytes and the colour-mode length 4, so a cut at 29 leaves that length
        // one byte short. The cuts at +2 and +3 likewise end inside a section length, and the one
        // at +1 halves the compression word.
        fixture::TempFile file(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        EXPECT_EQ(run.load(file.c_str(), false), FLT_ERR_READ);
        EXPECT_EQ(run.load(file.c_str(), true), FLT_ERR_READ);
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
}

// Preparation of the target, seen through a layer request on a file without
// layers: it ends with FLT_ERR_LAYER_REQUEST after the target is prepared.
TEST(LoadDriver, IndexedPaletteComesFromOffset30)
{
    // The 40 x 20 image makes the file long enough for 768 bytes to be read from offset 30 even
    // when the colour-mode data shrink to 3 bytes.
    Psd indexed = Psd::withMode(2, 1, 40, 20);
    indexed.flatPlanes(1);
    Bytes palette(768);
    for (size_t i = 0; i < 768; ++i)
        palette[i] = static_cast<uint8_t>(i * 7 + 1);
    // A full palette, and colour-mode data of 3 bytes: 768 bytes are still
    // read from offset 30, so the palette takes bytes from the next sections.
    for (size_t length : {size_t{768}, size_t{3}}) {
        SCOPED_TRACE(length);
        indexed.colourModeData.assign(palette.begin(), palette.begin() + static_cast<long>(length));
        const Bytes bytes = indexed.build();
        // 798 is 30 + 768, the end of the palette read. Below that the load would fail with
        // FLT_ERR_READ, as the next test shows, and the loop further down would index past the
        // bytes.
        ASSERT_GE(bytes.size(), 798u);
        fixture::TempFile file(bytes);
        LoadRun run(8, 40, 20);
        EXPECT_EQ(run.load(file.c_str(), true), FLT_ERR_LAYER_REQUEST);
        EXPECT_EQ(run.target.paletteColours, 256);
        for (int i = 0; i < 256; ++i) {
            // The file stores 256 reds, then 256 greens, then 256 blues, while a target entry is
            // blue, green, red, 0. Entry 1 therefore takes its blue from byte 543, its green from
            // byte 287 and its red from byte 31.
            EXPECT_EQ(run.target.palette[i][0], bytes[30 + 512 + i]) << i;
            EXPECT_EQ(run.target.palette[i][1], bytes[30 + 256 + i]) << i;
            EXPECT_EQ(run.target.palette[i][2], bytes[30 + i]) << i;
            EXPECT_EQ(run.target.palette[i][3], 0) << i;
        }
        // The constructor put 4 and 9 in these fields, so 1 and 0 show that the target was
        // prepared even though the request itself failed.
        EXPECT_EQ(run.target.orientation, 1);
        EXPECT_EQ(run.target.order, 0);
    }
}

TEST(LoadDriver, IndexedFileTooShortForItsPaletteFails)
{
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    Psd indexed = Psd::withMode(2, 1, 2, 2);
    indexed.flatPlanes(1);
    fixture::TempFile file(indexed.build());  // far shorter than 798 bytes
    LoadRun run(8, 2, 2);
    // Without storage allocated beforehand the null check on pixels would pass whether or not the
    // load freed the target.
    krnBitmapAllocate(&run.target, 1);
    EXPECT_EQ(run.load(file.c_str(), true), FLT_ERR_READ);
    EXPECT_EQ(run.target.pixels, nullptr);  // given back freed
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// A failing seek to the palette gives FLT_ERR_SEEK and the target back
// freed; a failing seek while the sections are walked, FLT_ERR_READ.
TEST(LoadDriver, IndexedPaletteSeekFailure)
{
    Psd indexed = Psd::withMode(2, 1, 40, 20);
    indexed.flatPlanes(1);
    indexed.colourModeData.assign(768, 7);
    fixture::TempFile file(indexed.build());
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    // Collects the result of each swept run, so that the distribution of errors can be judged once
    // the sweep is over.
    std::vector<int32_t> results;
    bool seekFailureFreedTarget = false;
    fixture::sweepFaults(
        KRN_FAULT_SEEK,
        [&] {
            // The run lives inside the lambda, so its destructor has finished before the second
            // lambda compares live counts.
            LoadRun run(8, 40, 20);
            krnBitmapAllocate(&run.target, 1);
            const int32_t result = run.load(file.c_str(), true);
            // The target must be inspected here, while the run still exists. The flag carries the
            // finding out of the sweep.
            if (result == FLT_ERR_SEEK)
                seekFailureFreedTarget = run.target.pixels == nullptr;
            return result;
        },
        [&](int32_t result, int64_t) {
            results.push_back(result);
            EXPECT_EQ(fixture::LiveCounts::now(), before);
        });
    // Exactly one seek reports its failure as FLT_ERR_SEEK, the one to the palette. Failures
    // elsewhere show as FLT_ERR_READ, or change nothing and leave the usual FLT_ERR_LAYER_REQUEST.
    EXPECT_EQ(std::count(results.begin(), results.end(), FLT_ERR_SEEK), 1);
    EXPECT_TRUE(seekFailureFreedTarget);
    for (int32_t result : results)
        EXPECT_TRUE(result == FLT_ERR_SEEK || result == FLT_ERR_READ || result == FLT_ERR_LAYER_REQUEST) << result;
}

TEST(LoadDriver, BitmapAndGrayPalettesAndSixteenBitRangeFields)
{
    struct Case {
        const char* what;
        uint16_t mode;
        uint16_t depth;
        int32_t targetBits;
        // 0 where the target is expected to have no palette.
        int32_t paletteColours;
        bool range;
    };
    // The columns are the label, the file's colour mode and depth, the target depth, the expected
    // number of palette entries, and whether the value range fields are expected to be filled.
    const std::vector<Case> cases = {
        {"bitmap", 0, 1, 1, 2, false},
        {"gray into 8 bits", 1, 8, 8, 256, false},
        {"gray into 16 bits", 1, 16, 16, 0, true},
        {"duotone into 8 bits", 8, 8, 8, 256, false},
        {"RGB into 24 bits", 3, 8, 24, 0, false},
        {"RGB 16-bit into 48 bits", 3, 16, 48, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // RGB needs three channels, and the other modes in the table have one.
        Psd psd = Psd::withMode(c.mode, c.mode == 3 ? 3 : 1, 8, 2, c.depth);
        psd.flatPlanes(0);
        fixture::TempFile file(psd.build());
        LoadRun run(c.targetBits, 8, 2);
        // The document has no layers, so the request fails, but only after the target was
        // prepared. That leaves its palette and range fields to be inspected without decoding any
        // pixels.
        EXPECT_EQ(run.load(file.c_str(), true), FLT_ERR_LAYER_REQUEST);
        EXPECT_EQ(run.target.paletteColours, c.paletteColours);
        // In a bitmap-mode file a set bit is black, so entry 0 has to be white and entry 1 black
        // for the bits to be used unchanged.
        if (c.mode == 0) {
            EXPECT_EQ(run.target.palette[0][0], 255);
            EXPECT_EQ(run.target.palette[0][1], 255);
            EXPECT_EQ(run.target.palette[0][2], 255);
            EXPECT_EQ(run.target.palette[1][0], 0);
            EXPECT_EQ(run.target.palette[1][1], 0);
            EXPECT_EQ(run.target.palette[1][2], 0);
        }
        if (c.paletteColours == 256) {
            EXPECT_EQ(krnBitmapIsGray(&run.target), 1);
        }
        if (c.range) {
            // Sixteen-bit gray has no palette, so the target states its range instead: bits 0 to
            // 15 and values 0 to 65535.
            EXPECT_EQ(run.target.lowBit, 0);
            EXPECT_EQ(run.target.highBit, 15);
            EXPECT_EQ(run.target.lowValue, 0);
            EXPECT_EQ(run.target.highValue, 65535);
        } else {
            // A range left at 0 shows that the fields are not filled for palettes or for colour
            // targets, including the one with 48 bits.
            EXPECT_EQ(run.target.highValue, 0);
        }
    }
}

TEST(LoadDriver, LayerRequestChecks)
{
    const Psd psd = grayWithLayers({grayLayer(0, 0, 2, 2), grayLayer(1, 1, 3, 3)});
    fixture::TempFile file(psd.build());
    {
        LoadRun run(8, 2, 2);
        // Any value other than FLT_LAYER_INFO_SIZE_TAG serves here; the layer index is valid, so
        // the tag alone causes the refusal.
        run.info.sizeTag = 281;
        EXPECT_EQ(run.load(file.c_str(), true), FLT_ERR_LAYER_REQUEST);
    }
    // The file has two layers, so 0 and 1 are valid and 2 is the first index past the end.
    // INT32_MIN covers the lowest value an index can have.
    for (int32_t index : {-1, 2, 1000, INT32_MIN}) {
        SCOPED_TRACE(index);
        LoadRun run(8, 2, 2);
        krnBitmapAllocate(&run.target, 1);
        EXPECT_EQ(run.load(file.c_str(), true, index), FLT_ERR_LAYER_INDEX);
        EXPECT_TRUE(run.rows.empty());
        EXPECT_NE(run.target.pixels, nullptr);  // these early exits leave the target alone
    }
}

TEST(LoadDriver, LayerRowsCarryTheirFlags)
{
    struct Case {
        int32_t height;
        std::vector<int32_t> flags;
    };
    // Bits 1 and 2 are set on each row, 4 is added on the first and 8 on the last. Three rows thus
    // give 7, 3, 11, and a single row, being first and last at once, gives 3 + 4 + 8 = 15.
    const std::vector<Case> cases = {{1, {15}}, {3, {7, 3, 11}}, {4, {7, 3, 3, 11}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        // The layer is 3 pixels wide and starts at row 1 and column 2, so the position in the
        // document and the position within the layer cannot be confused.
        Layer layer = grayLayer(1, 2, 1 + c.height, 5, 40);
        layer.named("Rows");
        layer.opacity = 99;
        // The layer in front has another size, another ramp and raw data, so loading index 1 has
        // to step over it correctly to find the expected pixels.
        const Psd psd = grayWithLayers({grayLayer(0, 0, 5, 6, 7, 0), layer});
        fixture::TempFile file(psd.build());
        LoadRun run(8, 6, 5);
        run.rowBytes = 3;
        // Taken after the run was built, so the difference at the end covers the load alone.
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        ASSERT_EQ(run.load(file.c_str(), true, 1), FLT_SUCCESS);
        ASSERT_EQ(run.rows.size(), size_t(c.height));
        // Row r is made of bytes 3r to 3r + 2 of this ramp; row 1 is 49, 52, 55.
        const Bytes pixels = ramp(3, c.height, 40);
        for (int32_t r = 0; r < c.height; ++r) {
            EXPECT_EQ(run.rows[r].flags, c.flags[r]);
            // Rows are numbered from the layer's own top: the first is 0 although the layer begins
            // at row 1 of the document.
            EXPECT_EQ(run.rows[r].rowNumber, r);
            EXPECT_EQ(run.rows[r].row, Bytes(pixels.begin() + 3 * r, pixels.begin() + 3 * r + 3));
        }
        EXPECT_TRUE(run.argumentsSeen);
        EXPECT_EQ(run.info.sizeTag, FLT_LAYER_INFO_SIZE_TAG);
        EXPECT_EQ(run.info.left, 2);
        EXPECT_EQ(run.info.top, 1);
        EXPECT_EQ(run.info.opacity, 99);
        EXPECT_STREQ(run.info.name, "Rows");
        // The layer's transparency channel is 255 throughout, so its copy in the caller's alpha
        // bitmap must begin with 255.
        EXPECT_EQ(krnBitmapRow(&run.alpha, 0)[0], 255);
        EXPECT_EQ(run.target.orientation, 1);
        EXPECT_EQ(run.target.paletteColours, 256);
        // The alpha copy is the caller's; everything else is released.
        krnBitmapFree(&run.alpha);
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
}

TEST(LoadDriver, RgbLayerIsDeliveredAsRedGreenBlue)
{
    Psd psd = Psd::rgb(6, 5);
    psd.flatPlanes(0);
    Layer layer = Layer::at(1, 1, 3, 3);
    // The green channel is raw and the others are run-length coded, so the compression has to be
    // read for each channel and not once for the layer.
    layer.flatChannel(-1, 255, 1).channel(0, {1, 2, 3, 4}, 1).channel(1, {5, 6, 7, 8}, 0).channel(2, {9, 10, 11, 12}, 1);
    psd.layers = {layer};
    fixture::TempFile file(psd.build());
    LoadRun run(24, 6, 5);
    run.rowBytes = 6;
    ASSERT_EQ(run.load(file.c_str(), true), FLT_SUCCESS);
    ASSERT_EQ(run.rows.size(), 2u);
    // The file keeps one plane per channel and the delivered row is interleaved: pixel 0 takes the
    // first sample of each plane, 1, 5, 9, and pixel 1 the second, 2, 6, 10.
    EXPECT_EQ(run.rows[0].row, (Bytes{1, 5, 9, 2, 6, 10}));
    EXPECT_EQ(run.rows[1].row, (Bytes{3, 7, 11, 4, 8, 12}));
    EXPECT_EQ(run.target.paletteColours, 0);
}

// A vector mask's layer (as PhotoshopAPI's mask samples store one) may keep
// a user mask whose rectangle is empty or inverted, 0, 0, 0, -1, and whose
// channel holds only its compression word: the mask covers nothing, and the
// layer's pixels load as any others.
TEST(LoadDriver, AnEmptyOrInvertedMaskRectangleDoesNotStopTheLayer)
{
    // In the format's order of top, left, bottom, right these are a width of -1, an empty
    // rectangle, one inverted both ways and a height of -3. A size computed from them without a
    // check would be negative or zero.
    const std::vector<std::vector<int32_t>> rectangles = {{0, 0, 0, -1}, {0, 0, 0, 0}, {4, 4, 1, 1}, {0, 0, -3, 2}};
    for (const std::vector<int32_t>& rect : rectangles) {
        SCOPED_TRACE(::testing::PrintToString(rect));
        Psd psd = Psd::rgb(6, 5);
        psd.flatPlanes(0);
        Layer layer = Layer::at(1, 1, 3, 3);
        layer.flatChannel(-1, 255, 1).channel(0, {1, 2, 3, 4}, 1).channel(1, {5, 6, 7, 8}, 0).channel(2, {9, 10, 11, 12}, 1);
        fixture::Channel mask;
        // Channel id -2 is the layer's user mask.
        mask.id = -2;
        mask.encodedOverride = Bytes{};  // the compression word alone
        layer.channels.push_back(mask);
        layer.maskRect = rect;
        layer.additional = fixture::vectorMaskBlock({{{fixture::PathKnot::corner(1, 1), fixture::PathKnot::corner(3, 1),
                                                       fixture::PathKnot::corner(3, 3)}}},
                                                    6, 5);
        // The layer under test is second, so its channel data is found by adding up the stored
        // lengths of the layer before it.
        psd.layers = {grayLayer(0, 0, 1, 1), layer};
        fixture::TempFile file(psd.build());
        LoadRun run(24, 6, 5);
        run.rowBytes = 6;
        // The same rows as in RgbLayerIsDeliveredAsRedGreenBlue are expected, since a mask that
        // covers nothing must not change the pixels.
        ASSERT_EQ(run.load(file.c_str(), true, 1), FLT_SUCCESS);
        ASSERT_EQ(run.rows.size(), 2u);
        EXPECT_EQ(run.rows[0].row, (Bytes{1, 5, 9, 2, 6, 10}));
        EXPECT_EQ(run.rows[1].row, (Bytes{3, 7, 11, 4, 8, 12}));
    }
}

// The colour of pixel x of a delivered row at the target's depth, read
// through the target's palette at paletted depths: red, green, blue.
std::array<int32_t, 3> deliveredColour(const BitmapHandle& target, const Bytes& row, int32_t x)
{
    // Palette entries are stored blue, green, red, so the indices run backwards to return red
    // first.
    auto fromPalette = [&](int32_t index) {
        return std::array<int32_t, 3>{target.palette[index][2], target.palette[index][1], target.palette[index][0]};
    };
    switch (target.bitsPerPixel) {
    case 1:
        // The leftmost pixel is in the highest bit of its byte: x = 0 shifts by 7 and x = 3 by 4.
        return fromPalette((row[size_t(x / 8)] >> (7 - x % 8)) & 1);
    case 4:
        // Two pixels share a byte, the even one in the upper four bits.
        return fromPalette((row[size_t(x / 2)] >> (x % 2 ? 0 : 4)) & 0xF);
    case 8:
        return fromPalette(row[size_t(x)]);
    case 16: {
        // Sixteen-bit samples are delivered high byte first. The one gray value is repeated, so
        // callers can compare three samples at any depth.
        const int32_t v = (row[2 * size_t(x)] << 8 | row[2 * size_t(x) + 1]);
        return {v, v, v};
    }
    case 24:
    case 32: {
        // At 32 bits the step is 4 bytes, and the fourth byte of a pixel is not looked at.
        const size_t at = size_t(x) * size_t(target.bitsPerPixel / 8);
        return {row[at], row[at + 1], row[at + 2]};
    }
    case 48: {
        const size_t at = size_t(x) * 6;
        return {row[at] << 8 | row[at + 1], row[at + 2] << 8 | row[at + 3], row[at + 4] << 8 | row[at + 5]};
    }
    default:
        // No sample can be -1, so a depth not handled here makes the comparison fail and does not
        // pass by accident.
        return {-1, -1, -1};
    }
}

size_t rowBytesFor(int32_t width, int32_t bitsPerPixel)
{
    // Rounds up to whole bytes: 4 pixels at 1 bit give (4 + 7) / 8 = 1 byte, and at 4 bits (16 +
    // 7) / 8 = 2 bytes.
    return (size_t(width) * size_t(bitsPerPixel) + 7) / 8;
}

// A layer is converted to the depth the caller asks for; at paletted depths
// the target gets the palette the delivered indices refer to.
TEST(LoadDriver, LayersAreDeliveredAtEveryTargetDepth)
{
    struct Source {
        const char* what;
        Psd psd;
        std::vector<std::array<int32_t, 3>> colours;  // of the layer's 4 pixels, 8 bits a sample
    };
    Psd gray = Psd::gray(4, 4);
    gray.flatPlanes(0);
    // No transparency channel is given, so this also covers layers that store colour channels
    // alone.
    gray.layers = {Layer::at(0, 0, 1, 4).channel(0, {0, 255, 255, 0}, 1)};
    Psd rgb = Psd::rgb(4, 4);
    rgb.flatPlanes(0);
    // Read down the three planes for the pixels: black, white, then 255, 0, 0 for red and 0, 0,
    // 255 for blue.
    rgb.layers = {Layer::at(0, 0, 1, 4).channel(0, {0, 255, 255, 0}).channel(1, {0, 255, 0, 0}).channel(2, {0, 255, 0, 255})};
    const std::vector<Source> sources = {
        {"gray", gray, {{0, 0, 0}, {255, 255, 255}, {255, 255, 255}, {0, 0, 0}}},
        {"RGB", rgb, {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}}},
    };
    for (const Source& source : sources) {
        fixture::TempFile file(source.psd.build());
        for (int32_t bpp : {1, 4, 8, 16, 24, 32, 48}) {
            const bool grayOnly = bpp == 1 || bpp == 16;
            if (grayOnly && std::string(source.what) == "RGB")
                continue;  // a gray depth cannot hold the colours
            SCOPED_TRACE(std::string(source.what) + " into " + std::to_string(bpp) + " bits");
            LoadRun run(bpp, 4, 4);
            // The kept length must follow the target depth: too small a value would make
            // deliveredColour index past the recorded bytes.
            run.rowBytes = rowBytesFor(4, bpp);
            ASSERT_EQ(run.load(file.c_str(), true), FLT_SUCCESS);
            ASSERT_EQ(run.rows.size(), 1u);
            // 255 * 257 = 65535, so multiplying by 257 stretches an 8-bit sample over the full
            // 16-bit range, with 0 staying 0.
            const int32_t scale = (bpp == 16 || bpp == 48) ? 257 : 1;
            for (int32_t x = 0; x < 4; ++x) {
                const std::array<int32_t, 3> got = deliveredColour(run.target, run.rows[0].row, x);
                for (int c = 0; c < 3; ++c)
                    EXPECT_EQ(got[c], source.colours[size_t(x)][c] * scale) << "pixel " << x << " sample " << c;
            }
        }
    }
}

TEST(LoadDriver, EmptyLayerDeliversNoRow)
{
    // Top equals bottom, so this layer has width 6 but no height. The other one below has height 4
    // but no width, because emptiness in either direction must be recognised.
    Layer empty = Layer::at(3, 3, 3, 9);
    empty.channel(0, {});
    empty.named("</Layer group>");
    empty.blendKey = "pass";
    empty.opacity = 12;
    Layer alsoEmpty = Layer::at(1, 4, 5, 4);
    alsoEmpty.channel(0, {});
    alsoEmpty.named("Curves 1");
    alsoEmpty.clipping = 1;
    const Psd psd = grayWithLayers({empty, alsoEmpty, grayLayer(0, 0, 2, 2)});
    fixture::TempFile file(psd.build());
    // Held in the same order as in the file, so one index serves for the request and for the
    // expected values.
    const std::vector<Layer> layers = {empty, alsoEmpty};
    for (int32_t index : {0, 1}) {
        SCOPED_TRACE(index);
        LoadRun run(8, 6, 5);
        EXPECT_EQ(run.load(file.c_str(), true, index), FLT_SUCCESS);
        EXPECT_TRUE(run.rows.empty());
        // Described all the same.
        const Layer& layer = layers[size_t(index)];
        EXPECT_EQ(run.info.sizeTag, FLT_LAYER_INFO_SIZE_TAG);
        EXPECT_EQ(run.info.left, layer.left);
        EXPECT_EQ(run.info.top, layer.top);
        EXPECT_STREQ(run.info.name, layer.name.c_str());
        // The length is given because the key is four characters and is not taken to be
        // null-terminated.
        EXPECT_EQ(std::string(run.info.blendKey, 4), layer.blendKey);
        EXPECT_EQ(run.info.opacity, layer.opacity);
        EXPECT_EQ(run.info.clipping, layer.clipping);
        // With no pixels there is no alpha copy either, so the caller's handle stays without
        // storage.
        EXPECT_EQ(run.alpha.pixels, nullptr);
    }
}

TEST(LoadDriver, CallbackResultEndsTheLoad)
{
    const Psd psd = grayWithLayers({grayLayer(0, 0, 4, 2)});
    fixture::TempFile file(psd.build());
    // The values show that the callback's result is handed back unchanged, and that 2 ends the
    // load although it is positive.
    for (int32_t failResult : {0, -5, 2}) {
        SCOPED_TRACE(failResult);
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        LoadRun run(8, 6, 5);
        krnBitmapAllocate(&run.target, 1);
        run.failOnRow = 1;
        run.failResult = failResult;
        EXPECT_EQ(run.load(file.c_str(), true), failResult);
        // Of the four rows, rows 0 and 1 were delivered; the refusal on row 1 must stop the third
        // from being sent.
        EXPECT_EQ(run.rows.size(), 2u);
        EXPECT_EQ(run.target.pixels, nullptr);  // the layer path's late exits free the target
        // The alpha copy stays with the caller even when the load fails, so it has to be freed
        // before the counts can match.
        krnBitmapFree(&run.alpha);
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
}

TEST(LoadDriver, LayerExtractionFailureIsPassedUp)
{
    Layer unknown = grayLayer(0, 0, 2, 2);
    // channels[1] is the gray channel, because grayLayer adds transparency first. The fault
    // therefore lies in the pixels and not in the alpha.
    unknown.channels[1].compression = 7;  // no compression of the format
    fixture::TempFile file(grayWithLayers({unknown}).build());
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    LoadRun run(8, 6, 5);
    krnBitmapAllocate(&run.target, 1);
    EXPECT_EQ(run.load(file.c_str(), true), FLT_ERR_COMPRESSION);
    EXPECT_EQ(run.target.pixels, nullptr);
    krnBitmapFree(&run.alpha);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

TEST(LoadDriver, GetBitmapRowReportsWholeRowsOnly)
{
    BitmapHandle bitmap{};
    ASSERT_EQ(krnBitmapInit(&bitmap, FLT_BITMAP_SIZE_TAG, 5, 2, 8), FLT_SUCCESS);
    uint8_t buffer[8] = {};
    // krnBitmapInit describes the bitmap without allocating, so there is no row to copy and the
    // result is 0.
    EXPECT_EQ(psdGetBitmapRow(&bitmap, buffer, 0), 0);  // no storage
    ASSERT_EQ(krnBitmapAllocate(&bitmap, 1), FLT_SUCCESS);
    // The last pixel of the last row: it arrives in the buffer only if the right row is copied
    // over its full width of 5.
    krnBitmapRow(&bitmap, 1)[4] = 42;
    EXPECT_EQ(psdGetBitmapRow(&bitmap, buffer, 1), 1);
    EXPECT_EQ(buffer[4], 42);
    // The bitmap has rows 0 and 1, so 2 is the first row past the end, and -1 checks the other
    // side.
    EXPECT_EQ(psdGetBitmapRow(&bitmap, buffer, 2), 0);
    EXPECT_EQ(psdGetBitmapRow(&bitmap, buffer, -1), 0);
    krnBitmapFree(&bitmap);
}

TEST(LoadDriver, MergedPathFailureGivesTheTargetBackFreed)
{
    // A file cut inside the image data: the merged image cannot be decoded.
    Psd psd = Psd::gray(4, 4);
    psd.rawImageData = Bytes{1, 2};
    fixture::TempFile file(psd.build());
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    LoadRun run(8, 4, 4);
    krnBitmapAllocate(&run.target, 1);
    // Any negative result will do: what matters here is the state of the target, not which error
    // the decoder chose.
    EXPECT_LT(run.load(file.c_str(), false), 0);
    EXPECT_EQ(run.target.pixels, nullptr);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

TEST(LoadDriver, SuccessfulMergedLoadKeepsTheTarget)
{
    Psd psd = Psd::gray(4, 3);
    psd.planes = {ramp(4, 3, 9)};
    fixture::TempFile file(psd.build());
    LoadRun run(8, 4, 3);
    run.rowBytes = 4;
    krnBitmapAllocate(&run.target, 1);
    ASSERT_EQ(run.load(file.c_str(), false), FLT_SUCCESS);
    // Unlike the failure in the test above, success must leave the caller's storage in place.
    EXPECT_NE(run.target.pixels, nullptr);
    ASSERT_EQ(run.rows.size(), 3u);
    const Bytes pixels = ramp(4, 3, 9);
    // Row 2 starts at byte 2 * 4 = 8 of the ramp, and its first sample is 9 + 3 * 8 = 33.
    EXPECT_EQ(run.rows[2].row, Bytes(pixels.begin() + 8, pixels.end()));
}

// A Lab layer goes through the load's converter, as the merged image does.
TEST(LoadDriver, LabLayerIsConvertedByTheLoadsConverter)
{
    Psd lab = Psd::withMode(9, 3, 4, 4);
    lab.flatPlanes(0);
    Layer layer = Layer::at(0, 0, 2, 2);
    layer.flatChannel(0, 100).flatChannel(1, 128).flatChannel(2, 128);
    lab.layers = {layer};
    fixture::TempFile file(lab.build());
    psd::ColourConverter converter;
    ASSERT_EQ(converter.create(9), FLT_SUCCESS);
    // Two interleaved pixels equal to the layer's flat channels, which makes one row of the 2 x 2
    // layer.
    const Bytes source = {100, 128, 128, 100, 128, 128};
    Bytes rgb(6 + 4);
    // The expected colours come from a converter of the same kind, not from fixed numbers, so the
    // test checks that the layer goes through the conversion and does not depend on its exact
    // output.
    ASSERT_EQ(clrConvert(converter.get(), source.data(), rgb.data(), 2, 1, 0, 0), FLT_SUCCESS);
    // Taken while this test's own converter exists, so that one is in both counts and cancels out.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    {
        LoadRun run(24, 2, 2);
        run.rowBytes = 6;
        ASSERT_EQ(run.load(file.c_str(), true), FLT_SUCCESS);
        ASSERT_EQ(run.rows.size(), 2u);
        EXPECT_EQ(run.rows[0].row, Bytes(rgb.begin(), rgb.begin() + 6));
        EXPECT_EQ(run.rows[1].row, Bytes(rgb.begin(), rgb.begin() + 6));
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// A large document of more than 2 GiB, sparse: a huge first layer whose
// raw data (never written) take 2.2 GB, a 3 x 2 layer and the 4 x 4 merged
// image after it. Empty when the file system cannot hold it.
class BeyondTwoGigabytes {
public:
    // 50000 * 44000 = 2,200,000,000 bytes, just above the 2,147,483,647 that a signed 32-bit
    // offset can hold. Smaller sizes could let 32-bit arithmetic pass.
    static constexpr uint32_t kHugeWidth = 50000, kHugeHeight = 44000;

    BeyondTwoGigabytes()
    {
        const uint64_t huge = uint64_t{kHugeWidth} * kHugeHeight;
        fixture::ByteWriter records;
        records.i16(2);
        // The huge layer: one raw channel.
        records.i32(0).i32(0).i32(int32_t(kHugeHeight)).i32(int32_t(kHugeWidth)).u16(1);
        // Channel 0 with its stored length. Large documents use 8 bytes for it, and the length
        // counts the 2-byte compression word as well as the samples.
        records.i16(0).u64(2 + huge);
        // The extra data are 12 bytes: an empty mask, empty blending ranges and an empty name
        // padded to 4 bytes. The small layer's name takes the same 4 bytes, a length of 3 and
        // three letters.
        records.text("8BIMnorm").u8(255).u8(0).u8(0).u8(0).u32(12).u32(0).u32(0).u32(0);
        // The small one.
        records.i32(0).i32(0).i32(2).i32(3).u16(1);
        records.i16(0).u64(2 + 6);
        records.text("8BIMnorm").u8(200).u8(0).u8(0).u8(0).u32(12).u32(0).u32(0).u8(3).text("far");
        // 2 + 6 bytes of the small layer's channel after the huge one's.
        const uint64_t info = records.size() + 2 + huge + 2 + 6;
        fixture::ByteWriter head;
        // Version 2 marks the large document format, which is what makes the section and channel
        // lengths below 8 bytes wide.
        head.text("8BPS").u16(2).zeros(6).u16(1).u32(4).u32(4).u16(8).u16(1);
        head.u32(0).u32(0);
        // The outer section holds the 8-byte info length, the info itself and the 4-byte length of
        // the global mask.
        head.u64(8 + info + 4).u64(info);
        head.bytes(records.data);
        head.u16(0);  // the huge channel's compression word; its data is the hole
        // head ends right after the huge channel's compression word, so adding the sample count
        // gives the place where the small layer's channel begins.
        smallLayerAt_ = head.size() + huge;
        fixture::ByteWriter tail;
        tail.u16(0).bytes(small_);
        tail.u32(0);  // the global mask
        tail.u16(0).bytes(merged_);
        // Past the small layer's 8 bytes, the 4-byte global mask length and the 2-byte compression
        // word comes the first merged sample.
        mergedAt_ = smallLayerAt_ + 8 + 4 + 2;
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        // The second write starts far past the end of the first, and the gap becomes a hole that
        // reads as zeros. A short or failed write leaves made_ false, which the test turns into a
        // skip.
        made_ = ::pwrite(fd, head.data.data(), head.size(), 0) == ssize_t(head.size()) &&
                ::pwrite(fd, tail.data.data(), tail.size(), off_t(smallLayerAt_)) == ssize_t(tail.size());
        ::close(fd);
    }
    bool made() const { return made_; }
    const char* path() const { return file_.c_str(); }
    const Bytes& small() const { return small_; }
    const Bytes& merged() const { return merged_; }
    uint64_t mergedAt() const { return mergedAt_; }

private:
    fixture::TempFile file_;
    // The constructor body writes these two members into the file. That works because member
    // initialisers run before the body.
    Bytes small_ = {10, 20, 30, 40, 50, 60};
    Bytes merged_ = ramp(4, 4, 1);
    uint64_t smallLayerAt_ = 0;
    uint64_t mergedAt_ = 0;
    bool made_ = false;
};

TEST(LoadDriver, FilesBeyondTwoGigabytesAreDescribedAndLoaded)
{
    BeyondTwoGigabytes file;
    if (!file.made())
        GTEST_SKIP() << "the temporary directory cannot hold a sparse file of 2.2 GB";
    // Confirms the premise: the merged samples really start where a signed 32-bit offset cannot
    // reach.
    ASSERT_GT(file.mergedAt(), uint64_t{INT32_MAX});
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    // fltInfo on the caller's handle.
    {
        const int32_t handle = krnFileOpen(file.path(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
        ASSERT_GE(handle, 0);
        FileInfo info{};
        LayerInfo place{};
        place.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
        LoadCall request{};
        // With a layer named in the request, fltInfo reports that layer's size, 3 x 2, and not the
        // document's 4 x 4.
        request.layerIndex = 1;
        request.layerInfo = &place;
        FileInfoCall call{handle, &info, &request};
        EXPECT_EQ(fltInfo(&call), FLT_SUCCESS);
        EXPECT_EQ(info.layers, 2);
        EXPECT_EQ(info.width, 3);
        EXPECT_EQ(info.height, 2);
        // fltInfo leaves the handle open, so the caller closes it, and does so before the counts
        // are compared.
        krnFileClose(handle);
    }
    // The merged image, read beyond 2 GiB.
    {
        LoadRun run(8, 4, 4);
        run.rowBytes = 4;
        ASSERT_EQ(run.load(file.path(), false), FLT_SUCCESS);
        ASSERT_EQ(run.rows.size(), 4u);
        for (size_t y = 0; y < 4; ++y)
            EXPECT_EQ(run.rows[y].row, Bytes(file.merged().begin() + long(4 * y), file.merged().begin() + long(4 * y + 4)));
    }
    // The small layer, found by the stored lengths past the huge one.
    {
        LoadRun run(8, 3, 2);
        run.rowBytes = 3;
        ASSERT_EQ(run.load(file.path(), true, 1), FLT_SUCCESS);
        ASSERT_EQ(run.rows.size(), 2u);
        EXPECT_EQ(run.rows[0].row, (Bytes{10, 20, 30}));
        EXPECT_EQ(run.rows[1].row, (Bytes{40, 50, 60}));
        EXPECT_EQ(run.info.opacity, 200);
        EXPECT_STREQ(run.info.name, "far");
    }
    // The huge layer is refused before anything is sized from it.
    {
        LoadRun run(8, 100, 1);
        krnFaultReset();
        EXPECT_EQ(run.load(file.path(), true, 0), FLT_ERR_FORMAT);
        // The peak must stay under 1 MiB, although the layer's stored size would call for 2.2 GB.
        // This catches a load that allocates first and refuses afterwards.
        EXPECT_LT(krnMemLastScopePeak(), size_t{1} << 20);
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// The rows of one layer load, loaded directly or through staging.
// A layer index below 0 here loads the merged image.
std::vector<Delivered> layerRows(const char* path, int32_t index, int32_t* result, int32_t bitsPerPixel = 8)
{
    LoadRun run(bitsPerPixel, 4, 4);
    // Room for four pixels of whole bytes, so the helper suits depths from 8 bits up; at 1 or 4
    // bits the division would give 0.
    run.rowBytes = 4 * size_t(bitsPerPixel / 8);
    *result = run.load(path, index >= 0, index);
    // The records are copied out before the run is destroyed, so its target and alpha are already
    // released when the caller compares live counts.
    return run.rows;
}

bool sameRows(const std::vector<Delivered>& a, const std::vector<Delivered>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].flags != b[i].flags || a[i].rowNumber != b[i].rowNumber || a[i].row != b[i].row)
            return false;
    return true;
}

Psd stagingFile()
{
    Layer first = grayLayer(0, 0, 5, 6, 3, 0);
    // The rectangle from 1, 1 to 3, 3 is 2 x 2 and has to agree with the mask channel's width,
    // height and four samples below.
    first.maskRect = std::vector<int32_t>{1, 1, 3, 3};
    fixture::Channel mask;
    mask.id = -2;
    mask.width = 2;
    mask.height = 2;
    mask.samples = Bytes(4, 0);
    mask.compression = 1;
    first.channels.push_back(mask);
    // Layer 1 is the one the staging tests load: 3 rows of 4 pixels, run-length coded. The masked
    // layer before it gives the reader an extra channel to step over.
    return grayWithLayers({first, grayLayer(1, 1, 4, 5, 60, 1)});
}

TEST(LoadDriver, StagedLoadReadsATemporaryCopyAndRemovesIt)
{
    fixture::TempFile file(stagingFile().build());
    int32_t directResult = 0;
    const std::vector<Delivered> direct = layerRows(file.c_str(), 1, &directResult);
    ASSERT_EQ(directResult, FLT_SUCCESS);
    ASSERT_EQ(direct.size(), 3u);

    // Created after the source file, so whatever appears in this directory during a load was put
    // there by the load.
    TempDirectory temp;
    // A file on a fixed disk is read where it is.
    {
        LoadRun direct(8, 6, 5);
        // Starts with a marker entry, so the list can be empty at the end only if the callback ran
        // and found no file in the directory.
        std::vector<std::string> seen = {"(not called)"};
        struct Probe {
            LoadRun* run;
            const TempDirectory* temp;
            std::vector<std::string>* seen;
        } probe{&direct, &temp, &seen};
        LoadCall call{};
        call.fileName = file.c_str();
        call.bitmap = &direct.target;
        call.callbackInfo = &direct.rows;
        // callbackData is the probe here, not the run, so the callback has to hand p->run on to
        // LoadRun::onRow, which expects a LoadRun.
        call.callbackData = &probe;
        call.layerIndex = 1;
        call.layerInfo = &direct.info;
        call.rowCallback = [](void* info, BitmapHandle* bitmap, uint8_t* row, int32_t flags, int32_t number,
                              int32_t count, void* data) -> int32_t {
            auto* p = static_cast<Probe*>(data);
            *p->seen = p->temp->entries();
            return LoadRun::onRow(info, bitmap, row, flags, number, count, p->run);
        };
        ASSERT_EQ(fltLoad(&call), FLT_SUCCESS);
        EXPECT_TRUE(seen.empty());
    }

    ForcedNotFixed notFixed;
    // The copy exists while the rows are delivered, and is gone afterwards.
    LoadRun run(8, 6, 5);
    // Four pixels at 8 bits, matching the width that layerRows records, so the two sets of rows
    // can be compared.
    run.rowBytes = 4;
    std::vector<std::string> seenDuringLoad;
    struct Probe {
        LoadRun* run;
        const TempDirectory* temp;
        std::vector<std::string>* seen;
        // Starts at 0777 so that the permission check fails if the copy was never found and its
        // mode never read.
        unsigned mode;
    } probe{&run, &temp, &seenDuringLoad, 0777};
    LoadCall call{};
    call.fileName = file.c_str();
    call.bitmap = &run.target;
    call.callbackInfo = &run.rows;
    call.callbackData = &probe;
    call.layerIndex = 1;
    call.layerInfo = &run.info;
    call.rowCallback = [](void* info, BitmapHandle* bitmap, uint8_t* row, int32_t flags, int32_t number,
                          int32_t count, void* data) -> int32_t {
        auto* p = static_cast<Probe*>(data);
        // Once a row has seen the copy, later rows leave the recorded list and mode alone.
        if (p->seen->empty()) {
            *p->seen = p->temp->entries();
            struct stat st {};
            if (!p->seen->empty() && ::stat((p->temp->path() + "/" + p->seen->front()).c_str(), &st) == 0)
                p->mode = st.st_mode & 0777;
        }
        return LoadRun::onRow(info, bitmap, row, flags, number, count, p->run);
    };
    ASSERT_EQ(fltLoad(&call), FLT_SUCCESS);
    EXPECT_TRUE(sameRows(run.rows, direct));
    ASSERT_EQ(seenDuringLoad.size(), 1u);
    // rfind with position 0 can match at the start alone, so this tests for the prefix PSD.
    EXPECT_EQ(seenDuringLoad[0].rfind("PSD", 0), 0u) << seenDuringLoad[0];
    EXPECT_TRUE(temp.entries().empty());
    // The mask 077 selects the rights of group and others. A mode of 0600 gives 0, while 0644
    // would give 044 and fail.
    EXPECT_EQ(probe.mode & 077, 0u) << std::oct << probe.mode;
}

TEST(LoadDriver, StagedMergedLoadDeliversTheSameRows)
{
    Psd psd = Psd::gray(4, 3);
    psd.compression = 1;
    psd.planes = {ramp(4, 3, 20)};
    fixture::TempFile file(psd.build());
    LoadRun direct(8, 4, 3);
    direct.rowBytes = 4;
    // The direct load must run before ForcedNotFixed is created, or both loads would be staged and
    // the comparison would show nothing.
    ASSERT_EQ(direct.load(file.c_str(), false), FLT_SUCCESS);
    ASSERT_EQ(direct.rows.size(), 3u);

    TempDirectory temp;
    ForcedNotFixed notFixed;
    LoadRun staged(8, 4, 3);
    staged.rowBytes = 4;
    ASSERT_EQ(staged.load(file.c_str(), false), FLT_SUCCESS);
    EXPECT_TRUE(sameRows(staged.rows, direct.rows));
    EXPECT_TRUE(temp.entries().empty());
}

TEST(LoadDriver, StagingFailuresFallBackToTheSource)
{
    fixture::TempFile file(stagingFile().build());
    int32_t directResult = 0;
    const std::vector<Delivered> direct = layerRows(file.c_str(), 1, &directResult);
    ASSERT_EQ(directResult, FLT_SUCCESS);

    // TMPDIR names a directory that does not exist: no copy can be made.
    TempDirectory temp;
    // Overrides the value that TempDirectory set. The variable is pointed back at the real
    // directory once the load is done.
    const std::string gone = temp.path() + "/missing";
    ::setenv("TMPDIR", gone.c_str(), 1);
    ForcedNotFixed notFixed;
    int32_t result = 0;
    // A staging failure must not be visible to the caller: the rows and the result equal those of
    // the direct load.
    EXPECT_TRUE(sameRows(layerRows(file.c_str(), 1, &result), direct));
    EXPECT_EQ(result, FLT_SUCCESS);
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    EXPECT_TRUE(temp.entries().empty());
}

// Every allocation, read, write and seek of a layer load, direct and staged,
// made to fail in turn. A fault inside the staging only sends the load back to
// the source, and a failed seek whose result the header and layer-table
// readers do not look at (a seek to where the file already is, or back to
// where it was) changes nothing; such runs may still succeed, with the same
// rows. Every other fault ends the load with a failure.
void sweepLayerLoads(const Psd& psd, int32_t index, int32_t bitsPerPixel)
{
    fixture::TempFile file(psd.build());
    int32_t cleanResult = 0;
    // The run without faults is the standard for the sweep. An empty one would make the later
    // comparisons meaningless, hence the assertion.
    const std::vector<Delivered> clean = layerRows(file.c_str(), index, &cleanResult, bitsPerPixel);
    ASSERT_EQ(cleanResult, FLT_SUCCESS);
    ASSERT_FALSE(clean.empty());

    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "direct");
        TempDirectory temp;
        osForceNotFixedDisk(staged ? 1 : 0);
        for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ, KRN_FAULT_SEEK, KRN_FAULT_WRITE}) {
            SCOPED_TRACE(fixture::faultKindName(kind));
            // Shared by the two lambdas: run replaces it as a whole on each call, and the check
            // then reads the rows of that same call.
            std::vector<Delivered> rows;
            auto run = [&] {
                int32_t result = 0;
                rows = layerRows(file.c_str(), index, &result, bitsPerPixel);
                return result;
            };
            const fixture::LiveCounts before = fixture::LiveCounts::now();
            fixture::sweepFaults(kind, run, [&](int32_t result, int64_t n) {
                if (result == FLT_SUCCESS) {
                    // A direct load that reports success although an allocation or a read failed
                    // would have swallowed the error, so success is accepted just for staged runs
                    // and for seeks.
                    EXPECT_TRUE(staged || kind == KRN_FAULT_SEEK) << "fault " << n << " reported as success";
                    EXPECT_TRUE(sameRows(rows, clean)) << "fault " << n;
                } else {
                    EXPECT_LE(result, 0) << "fault " << n;
                }
                // layerRows has already destroyed its run by now, so a difference means that the
                // load itself kept something on this exit.
                EXPECT_EQ(fixture::LiveCounts::now(), before) << "fault " << n;
                EXPECT_TRUE(temp.entries().empty()) << "fault " << n;
            });
        }
        osForceNotFixedDisk(0);
    }
}

TEST(LoadDriver, FaultSweepOverLayerLoads)
{
    sweepLayerLoads(stagingFile(), 1, 8);
}

TEST(LoadDriver, FaultSweepOverLayerLoadsWithDepthConversion)
{
    // Turning the 8-bit gray layer into 24 bits sends the sweep through the conversion step, with
    // its own chances to fail.
    sweepLayerLoads(stagingFile(), 1, 24);
}

Psd cmykFile()
{
    Psd psd = Psd::withMode(4, 4, 4, 4);
    psd.flatPlanes(0);
    Layer layer = Layer::at(0, 0, 2, 3);
    // CMYK samples are stored inverted, so 255 means no ink. Pixel 0 has 255 in all four planes
    // and is white, pixel 1 has black at 0 and is black, and the last one has black at 127 and is
    // mid gray.
    layer.flatChannel(-1, 255, 1)
        .channel(0, {255, 255, 0, 255, 255, 255}, 1)
        .channel(1, {255, 255, 255, 0, 255, 255}, 0)
        .channel(2, {255, 255, 255, 255, 0, 255}, 1)
        .channel(3, {255, 0, 255, 255, 255, 127}, 0);
    psd.layers = {grayLayer(0, 0, 1, 1), layer};
    // grayLayer supplies transparency and channel 0 alone, while a CMYK layer has four colour
    // channels, so the other three are added here.
    psd.layers[0].flatChannel(1, 0).flatChannel(2, 0).flatChannel(3, 0);
    return psd;
}

TEST(LoadDriver, CmykLayerIsDeliveredWithItsColours)
{
    fixture::TempFile file(cmykFile().build());
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    LoadRun run(24, 4, 4);
    // The layer is 3 pixels wide, at 3 bytes each.
    run.rowBytes = 9;
    ASSERT_EQ(run.load(file.c_str(), true, 1), FLT_SUCCESS);
    ASSERT_EQ(run.rows.size(), 2u);
    // Row 0 is white, black and cyan; row 1 is magenta, yellow and gray. Index 15 falls in row 15
    // / 9 = 1 at byte 15 % 9 = 6, the red sample of the gray pixel.
    const Bytes expected = {255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 0, 255, 255, 255, 0, 127, 127, 127};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(run.rows[i / 9].row[i % 9], expected[i], 1) << "byte " << i;
    krnBitmapFree(&run.alpha);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

TEST(LoadDriver, FaultSweepOverCmykLayerLoads)
{
    sweepLayerLoads(cmykFile(), 1, 24);
}

// The merged path through the driver: converter, decoder and every exit.
TEST(LoadDriver, FaultSweepOverMergedLoads)
{
    Psd cmyk = cmykFile();
    cmyk.compression = 1;
    cmyk.planes = {ramp(4, 4, 1), ramp(4, 4, 2), ramp(4, 4, 3), ramp(4, 4, 4)};
    // The index of -1 makes layerRows ask for the merged image and not for a layer.
    sweepLayerLoads(cmyk, -1, 24);
    Psd gray = stagingFile();
    // stagingFile is 6 x 5, but layerRows loads into a 4 x 4 target, so the document is resized
    // and its plane replaced by one of 16 samples. The layers stay in the file and have to be
    // skipped to reach the merged data.
    gray.width = 4;
    gray.height = 4;
    gray.planes = {ramp(4, 4, 5)};
    sweepLayerLoads(gray, -1, 8);
}

}  // namespace
