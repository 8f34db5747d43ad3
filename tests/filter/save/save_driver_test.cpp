// fltSave without layers: the callback protocol, the header, colour-mode
// data, resolution resource and the packed merged image, byte by byte, and
// every failure path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "filter/filter.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"
#include "tests/support/save_fixture.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::fileExists;
using fixture::LiveCounts;
using fixture::OwnedBitmap;
using fixture::parseSaved;
using fixture::RecordingScope;
using fixture::SavedPsd;
using fixture::testSaveCall;
using fixture::TempFile;

// A 24-bit bitmap whose pixel (x, y) is (10x + y, 100 + x, 200 - y).
void paintRgb(OwnedBitmap& bitmap)
{
    // The first two samples climb along a row while the third stays constant within it, so a file
    // built from this holds planes that pack differently and cannot be mistaken for one another.
    // Values past 255 wrap.
    for (int32_t y = 0; y < bitmap.bitmap.height; ++y)
        for (int32_t x = 0; x < bitmap.bitmap.width; ++x) {
            uint8_t* p = bitmap.row(y) + 3 * x;
            p[0] = static_cast<uint8_t>(10 * x + y);
            p[1] = static_cast<uint8_t>(100 + x);
            p[2] = static_cast<uint8_t>(200 - y);
        }
}

// The depth asked of fltSave is checked first of all: even 32, which is the bitmap's own depth
// here, is refused. Since prepare has not run, release must not run either, unlike after a prepare
// that fails.
TEST(SaveDepth, UnsupportedBitsPerPixelFailsBeforeAnyCallback)
{
    OwnedBitmap bitmap(4, 2, 32);
    TempFile file;
    for (int32_t bpp : {32, 0, 4, 16, 48, -1}) {
        // A recorder adds up its counts over every save made under it, so each pass gets its own
        // scope and starts from zero.
        RecordingScope scope;
        SaveCall call = testSaveCall(file.path(), bitmap.get(), bpp);
        EXPECT_EQ(fltSave(&call), FLT_ERR_BITS_PER_PIXEL) << bpp;
        EXPECT_EQ(scope.recorder.prepareCalls, 0) << bpp;
        EXPECT_EQ(scope.recorder.rowCalls, 0) << bpp;
        EXPECT_EQ(scope.recorder.releaseCalls, 0) << bpp;
        EXPECT_FALSE(fileExists(file.path())) << bpp;
    }
}

TEST(SaveCallbacks, ProtocolOfPrepareRowAndRelease)
{
    OwnedBitmap bitmap(3, 2, 8);
    krnBitmapGrayPalette(bitmap.get());
    TempFile file;
    RecordingScope scope;
    // This bit stands for something prepare writes through its flags pointer. It must turn up in
    // what release gets (0x21 | 0x8000 = 0x8021) and nowhere in the call itself.
    scope.recorder.flagsWrittenByPrepare = 0x8000;
    SaveCall call = testSaveCall(file.path(), bitmap.get(), 8);
    const int32_t openBefore = krnOpenFiles();
    ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    const auto& r = scope.recorder;

    EXPECT_EQ(r.prepareCalls, 1);
    EXPECT_EQ(r.prepareBitsPerPixel, 8);
    EXPECT_EQ(r.prepareOne, 1);
    EXPECT_EQ(r.prepareFlags, 0x21u);
    EXPECT_EQ(r.preparePassA, 0xA1A2A3A4u);
    EXPECT_EQ(r.preparePassB, 0xB1B2B3B4u);
    EXPECT_TRUE(r.prepareOutputsWereNull);

    // The prepare callback wrote into a copy: the call's flags never see it.
    EXPECT_EQ(call.flags, 0x21u);
    // One channel of two rows gives two row calls, in order. An RGB image would go through its
    // rows once per channel.
    EXPECT_EQ(r.rowsAsked, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(r.rowFlags, (std::vector<uint32_t>{0x21, 0x21}));
    EXPECT_EQ(r.rowOnes, (std::vector<int32_t>{1, 1}));
    EXPECT_TRUE(r.rowArgumentsMatch);

    // Released once, with the addresses of what was prepared and the copy of
    // the flags, after the file was closed.
    EXPECT_EQ(r.releaseCalls, 1);
    EXPECT_TRUE(r.releaseArgumentsMatch);
    EXPECT_EQ(r.releaseFlags, 0x8021u);
    EXPECT_EQ(r.rowCallsAtRelease, 2);
    // The count of open files is back to what it was before the save, which shows that the output
    // was closed by the time release ran.
    EXPECT_EQ(r.openFilesAtRelease, openBefore);
}

// fltSave adds 0x400 to the flags in the call itself, giving 0x21 | 0x400 = 0x421, and the row
// callback sees it. Prepare and release work on a copy without that bit, so a caller who reads
// call.flags afterwards finds a value that release never got.
TEST(SaveCallbacks, TrueColourBitOnlyWhenImageAndDepthAre24Bits)
{
    struct Case {
        int32_t bitmapBits;
        int32_t saveBits;
        bool bit;
    };
    // The second case has a 24-bit image and an 8-bit save, so it shows that the image's depth
    // alone does not set the bit.
    for (const Case c : {Case{24, 24, true}, Case{24, 8, false}, Case{8, 8, false}, Case{1, 1, false}}) {
        OwnedBitmap bitmap(4, 2, c.bitmapBits);
        krnBitmapGrayPalette(bitmap.get());
        TempFile file;
        RecordingScope scope;
        SaveCall call = testSaveCall(file.path(), bitmap.get(), c.saveBits);
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS) << c.bitmapBits << " " << c.saveBits;
        const uint32_t expected = c.bit ? 0x421u : 0x21u;
        EXPECT_EQ(call.flags, expected);
        EXPECT_EQ(scope.recorder.prepareFlags, 0x21u) << "prepare sees the flags as they came";
        for (uint32_t flags : scope.recorder.rowFlags)
            EXPECT_EQ(flags, expected);
        EXPECT_EQ(scope.recorder.releaseFlags, 0x21u);
    }
}

// Whatever prepare returns comes back from fltSave unchanged, and release still runs exactly once,
// because a failed prepare may already have made some of its outputs. The file is created only
// after prepare succeeds, so none is left behind.
TEST(SaveCallbacks, FailedPrepareIsReleasedAndEndsTheSave)
{
    OwnedBitmap bitmap(4, 2, 8);
    struct Case {
        int32_t result;
        bool makesNothing;
    };
    // A result of 0 is no success either: it stops the save before the first row and is passed on
    // as it is.
    for (const Case c : {Case{FLT_ERR_NO_MEMORY, false}, Case{0, false}, Case{-3, true}, Case{-1234, true}}) {
        TempFile file;
        const LiveCounts before = LiveCounts::now();
        RecordingScope scope;
        scope.recorder.prepareResult = c.result;
        scope.recorder.prepareMakesNothing = c.makesNothing;
        SaveCall call = testSaveCall(file.path(), bitmap.get(), 8);
        EXPECT_EQ(fltSave(&call), c.result);
        EXPECT_EQ(scope.recorder.releaseCalls, 1);
        EXPECT_TRUE(scope.recorder.releaseArgumentsMatch);
        EXPECT_EQ(scope.recorder.rowCalls, 0);
        EXPECT_FALSE(fileExists(file.path()));
        EXPECT_EQ(LiveCounts::now(), before);
    }
}

TEST(SaveCallbacks, FailedRowEndsTheSaveWithItsResult)
{
    OwnedBitmap bitmap(4, 3, 24);
    // Three rows in three channels make nine row calls, numbered 0 to 8. These are the very first
    // call, the last row of the first channel, the middle row of the second and the very last
    // call.
    for (int32_t failing : {0, 2, 4, 8}) {
        TempFile file;
        const LiveCounts before = LiveCounts::now();
        RecordingScope scope;
        scope.recorder.failRowCall = failing;
        // Call 4 fails with 0 rather than a negative number, so a save that tested only for
        // negative results would carry on and miss it.
        scope.recorder.rowFailure = failing == 4 ? 0 : -4321;
        SaveCall call = testSaveCall(file.path(), bitmap.get(), 24);
        EXPECT_EQ(fltSave(&call), scope.recorder.rowFailure) << failing;
        // The failing call is counted too, and nothing is asked for after it: a failure at call 4
        // leaves a count of 5.
        EXPECT_EQ(scope.recorder.rowCalls, failing + 1);
        EXPECT_EQ(scope.recorder.releaseCalls, 1);
        EXPECT_EQ(LiveCounts::now(), before);
    }
}

// A prepare that hands back a bitmap the file cannot be written from.
int32_t g_prepareShape = 0;
// The real test prepare runs first, so the recorder notes everything as usual, and then one output
// is spoiled. The result is still that of testPrepare, so fltSave cannot learn of the problem from
// it and has to check the prepared bitmap and palette itself.
int32_t shapedPrepare(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t bpp, uint32_t* flags,
                      uint8_t** rowBuffer, int32_t one, uint32_t a, uint32_t b, SavePalette** palette)
{
    const int32_t result = fixture::testPrepare(bitmap, prepared, bpp, flags, rowBuffer, one, a, b, palette);
    switch (g_prepareShape) {
    case 0:
        (*prepared)->bytesPerLine = 4;  // 5 samples do not fit
        break;
    // The same fault, further from the 5 bytes that a row of five 8-bit samples needs.
    case 1:
        (*prepared)->bytesPerLine = 2;
        break;
    case 2:
        krnMemFree(*palette);
        *palette = nullptr;
        // The recorder holds its own pointer to the palette. It is cleared along with the output,
        // or it would go on pointing at freed memory when release is checked.
        fixture::activeRecorder->palette = nullptr;
        break;
    // A negative width, for which no row size makes sense.
    default:
        (*prepared)->width = -1;
        break;
    }
    return result;
}

// The refusal comes between prepare and the creation of the file: release is due because prepare
// succeeded, but no row is asked for and no file appears.
TEST(SaveCallbacks, PreparedBitmapThatDoesNotFitIsRefused)
{
    OwnedBitmap bitmap(5, 2, 8);
    for (int32_t shape = 0; shape < 4; ++shape) {
        TempFile file;
        const LiveCounts before = LiveCounts::now();
        RecordingScope scope;
        // The callback has no parameter for a context, so the shape reaches it through this
        // global, which must be set before fltSave is called.
        g_prepareShape = shape;
        SaveCall call = testSaveCall(file.path(), bitmap.get(), 8);
        call.prepareCallback = shapedPrepare;
        EXPECT_EQ(fltSave(&call), FLT_ERR_UNSUPPORTED) << shape;
        EXPECT_EQ(scope.recorder.rowCalls, 0);
        EXPECT_EQ(scope.recorder.releaseCalls, 1);
        EXPECT_FALSE(fileExists(file.path()));
        EXPECT_EQ(LiveCounts::now(), before);
    }
}

// Prepare has already run when the file is opened, so a save that cannot create its file must
// still release once.
TEST(SaveFile, CannotCreateTheFile)
{
    OwnedBitmap bitmap(4, 2, 8);
    RecordingScope scope;
    const std::string path = "/nonexistent-directory/out.psd";
    SaveCall call = testSaveCall(path, bitmap.get(), 8);
    const LiveCounts before = LiveCounts::now();
    EXPECT_EQ(fltSave(&call), FLT_ERR_CREATE);
    EXPECT_EQ(scope.recorder.releaseCalls, 1);
    EXPECT_EQ(scope.recorder.rowCalls, 0);
    EXPECT_EQ(LiveCounts::now(), before);

    // A null file name takes the same path as one that cannot be created. The recorder is the same
    // as before, so its release count goes on to 2.
    call.fileName = nullptr;
    EXPECT_EQ(fltSave(&call), FLT_ERR_CREATE);
    EXPECT_EQ(scope.recorder.releaseCalls, 2);
}

TEST(SaveFile, SavingOverALongerFileLeavesExactlyTheNewFile)
{
    OwnedBitmap bitmap(6, 3, 24);
    paintRgb(bitmap);
    TempFile fresh;
    {
        // The braces end this scope before the next one opens, so the two saves never share a
        // recorder.
        RecordingScope scope;
        SaveCall call = testSaveCall(fresh.path(), bitmap.get(), 24);
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    }
    const Bytes expected = fresh.read();

    // The old content is far longer than the new file, so any of it left past the new end would
    // make the comparison below fail.
    TempFile old(Bytes(100000, 0xEE));
    RecordingScope scope;
    SaveCall call = testSaveCall(old.path(), bitmap.get(), 24);
    ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    EXPECT_EQ(old.read(), expected);
}

// Sides up to 30,000 make a PSD file, up to 300,000 a PSB file (tested in
// save_large_test.cpp); beyond that no Photoshop file holds the image.
TEST(SaveFile, SideBeyondWhatTheFormatAllowsIsRefusedBeforeTheFileIsCreated)
{
    // One past the limit, once in each direction. Too great a height gives the same error code as
    // too great a width.
    for (const auto& [width, height] : {std::pair{300001, 1}, std::pair{1, 300001}}) {
        for (int32_t bpp : {1, 8, 24}) {
            OwnedBitmap bitmap(width, height, bpp);
            krnBitmapGrayPalette(bitmap.get());
            TempFile file;
            const LiveCounts before = LiveCounts::now();
            RecordingScope scope;
            SaveCall call = testSaveCall(file.path(), bitmap.get(), bpp);
            EXPECT_EQ(fltSave(&call), FLT_ERR_TOO_WIDE) << width << " x " << height << ", " << bpp;
            EXPECT_FALSE(fileExists(file.path()));
            // The size is refused after prepare, so the prepared data must still be released.
            EXPECT_EQ(scope.recorder.releaseCalls, 1);
            EXPECT_EQ(scope.recorder.rowCalls, 0);
            EXPECT_EQ(LiveCounts::now(), before);
        }
    }
}

TEST(SaveFile, WidestImageIsWritten)
{
    OwnedBitmap bitmap(30000, 2, 24);
    for (int32_t x = 0; x < 30000; ++x) {
        uint8_t* p = bitmap.row(0) + 3 * x;  // no two neighbours alike in the red plane
        // Neighbours differ by 7, or by 8 where x >> 8 steps up, and never by a multiple of 256.
        // With no runs the row packs as literals only and grows: 30000 bytes in groups of at most
        // 128 need 235 count bytes, 30235 in all, which still fits a 16-bit row count.
        p[0] = static_cast<uint8_t>(x * 7 + (x >> 8));
    }
    TempFile file;
    RecordingScope scope;
    SaveCall call = testSaveCall(file.path(), bitmap.get(), 24);
    ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    const SavedPsd psd = parseSaved(file.read());
    EXPECT_EQ(psd.width, 30000u);
    // Only row 0 was painted, so only the first 30000 samples of the red plane are compared. The
    // expected bytes are every third byte of that row.
    EXPECT_EQ(Bytes(psd.planes[0].begin(), psd.planes[0].begin() + 30000),
              [&] {
                  Bytes red(30000);
                  for (int32_t x = 0; x < 30000; ++x)
                      red[x] = bitmap.row(0)[3 * x];
                  return red;
              }());
}

TEST(SaveLayout, HeaderResourcesAndEmptyLayerSection)
{
    OwnedBitmap bitmap(7, 3, 8);
    krnBitmapGrayPalette(bitmap.get());
    TempFile file;
    RecordingScope scope;
    SaveCall call = testSaveCall(file.path(), bitmap.get(), 8);
    ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    const Bytes bytes = file.read();
    const Bytes header(bytes.begin(), bytes.begin() + 26);
    // The fields are big-endian: the signature, version 1, six zero bytes, 1 channel, height 3,
    // width 7, depth 8 and mode 1 (grayscale). Height comes before width, which the unequal sides
    // would reveal if swapped.
    EXPECT_EQ(header, (Bytes{'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 7, 0, 8, 0, 1}));
    const SavedPsd psd = parseSaved(bytes);
    EXPECT_EQ(psd.colourModeLength, 0u);
    // One resolution resource, 72 pixels per inch, units 1.
    EXPECT_EQ(psd.resourcesLength, 28u);
    // The 28 bytes are a 12-byte resource head (signature, number, empty padded name, size 16) and
    // 16 bytes of data. Each resolution is a 16.16 fixed-point number, so 72 is stored as 0, 72,
    // 0, 0.
    EXPECT_EQ(psd.resources, (Bytes{'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 16, 0, 72, 0, 0, 0, 1, 0, 1,
                                    0, 72, 0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(psd.layerSectionLength, 0u);
    // An empty layer section is just its own 4-byte length of zero, with the image data right
    // behind it.
    EXPECT_EQ(psd.imageDataAt, psd.layerSectionAt + 4);
    EXPECT_EQ(psd.compression, 1);
    EXPECT_EQ(psd.rowCounts.size(), 3u);
}

// The whole part of the stored resolution has 16 bits, so larger values lose their upper bits
// instead of being clamped: 70000 is 0x11170 and is written as 0x1170, or 4464.
TEST(SaveLayout, ResolutionKeepsTheLow16Bits)
{
    struct Case {
        int32_t x, y;
        Bytes xBytes, yBytes;
    };
    for (const Case& c : {Case{300, 150, {0x01, 0x2C, 0, 0}, {0, 0x96, 0, 0}},
                          Case{70000, 65535, {0x11, 0x70, 0, 0}, {0xFF, 0xFF, 0, 0}}}) {
        OwnedBitmap bitmap(2, 2, 24);
        bitmap.bitmap.xResolution = c.x;
        bitmap.bitmap.yResolution = c.y;
        TempFile file;
        RecordingScope scope;
        SaveCall call = testSaveCall(file.path(), bitmap.get(), 24);
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
        const SavedPsd psd = parseSaved(file.read());
        // The data starts after the 12-byte resource head. The horizontal value is at 12, and two
        // 2-byte unit fields separate it from the vertical value at 20.
        EXPECT_EQ(Bytes(psd.resources.begin() + 12, psd.resources.begin() + 16), c.xBytes) << c.x;
        EXPECT_EQ(Bytes(psd.resources.begin() + 20, psd.resources.begin() + 24), c.yBytes) << c.y;
        EXPECT_EQ(psd.resources[12] * 256 + psd.resources[13], c.x & 0xFFFF);
    }
}

TEST(SaveModes, GrayPaletteIsGrayscaleWithoutColourModeData)
{
    OwnedBitmap bitmap(5, 2, 8);
    krnBitmapGrayPalette(bitmap.get());
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 5; ++x)
            bitmap.row(y)[x] = static_cast<uint8_t>(40 * x + y);
    TempFile file;
    RecordingScope scope;
    SaveCall call = testSaveCall(file.path(), bitmap.get(), 8);
    ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    const SavedPsd psd = parseSaved(file.read());
    EXPECT_EQ(psd.mode, 1);
    EXPECT_EQ(psd.channels, 1);
    EXPECT_EQ(psd.depth, 8);
    EXPECT_EQ(psd.colourModeLength, 0u);
    // Rows follow each other without padding: five samples of row 0, then five of row 1, whatever
    // the bitmap's own line length is.
    EXPECT_EQ(psd.planes[0], (Bytes{0, 40, 80, 120, 160, 1, 41, 81, 121, 161}));
}

TEST(SaveModes, ColourPaletteIsIndexedWithTheTableRedFirst)
{
    OwnedBitmap bitmap(4, 1, 8);
    fixture::setColourPalette(bitmap.get());
    const Bytes indexes = {0, 7, 255, 128};
    std::memcpy(bitmap.row(0), indexes.data(), 4);
    TempFile file;
    RecordingScope scope;
    SaveCall call = testSaveCall(file.path(), bitmap.get(), 8);
    ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    const Bytes bytes = file.read();
    const SavedPsd psd = parseSaved(bytes);
    EXPECT_EQ(psd.mode, 2);
    EXPECT_EQ(psd.channels, 1);
    ASSERT_EQ(psd.colourModeLength, 768u);
    // The table starts at 30, after the 26-byte header and the 4-byte length. It is planar: 256
    // reds, then 256 greens, then 256 blues, 768 bytes in all.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(bytes[30 + i], i);
        EXPECT_EQ(bytes[30 + 256 + i], 255 - i);
        EXPECT_EQ(bytes[30 + 512 + i], i / 2);
    }
    EXPECT_EQ(psd.planes[0], indexes);
}

TEST(SaveModes, OneBitWrittenSoThatASetBitIsBlack)
{
    // Stored bits 1010 0000 / 0110 0000 of a 3 x 2 image (plus padding bits).
    struct Case {
        uint8_t level0, level1;
        bool complemented;
    };
    // The bits are kept only when the entries are exactly 255 and 0. An entry 0 of 254 is nearly
    // white, yet the bits are complemented just as for a black one.
    for (const Case c : {Case{255, 0, false}, Case{0, 255, true}, Case{254, 0, true}}) {
        OwnedBitmap bitmap(3, 2, 1);
        fixture::setTwoColourPalette(bitmap.get(), c.level0, c.level1);
        bitmap.row(0)[0] = 0xA0;
        bitmap.row(1)[0] = 0x60;
        TempFile file;
        RecordingScope scope;
        SaveCall call = testSaveCall(file.path(), bitmap.get(), 1);
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
        const SavedPsd psd = parseSaved(file.read());
        EXPECT_EQ(psd.mode, 0);
        EXPECT_EQ(psd.depth, 1);
        EXPECT_EQ(psd.channels, 1);
        EXPECT_EQ(psd.colourModeLength, 0u);
        ASSERT_EQ(psd.planes[0].size(), 2u);
        // Whole bytes are complemented, padding bits included: 1010 0000 becomes 0101 1111 (0x5F)
        // and 0110 0000 becomes 1001 1111 (0x9F).
        const Bytes expected = c.complemented ? Bytes{0x5F, 0x9F} : Bytes{0xA0, 0x60};
        EXPECT_EQ(psd.planes[0], expected) << int(c.level0);
    }
}

TEST(SaveModes, RgbFiveByTwoHasSixTableEntriesChannelByChannel)
{
    OwnedBitmap bitmap(5, 2, 24);
    paintRgb(bitmap);
    TempFile file;
    RecordingScope scope;
    SaveCall call = testSaveCall(file.path(), bitmap.get(), 24);
    ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    const Bytes bytes = file.read();
    const SavedPsd psd = parseSaved(bytes);
    EXPECT_EQ(psd.mode, 3);
    EXPECT_EQ(psd.channels, 3);
    EXPECT_EQ(psd.rowCounts.size(), 6u);
    // Each row is asked for again in every channel, so a row callback must be able to give the
    // same row three times, not just once in sequence.
    EXPECT_EQ(scope.recorder.rowsAsked, (std::vector<int32_t>{0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(psd.planes[0], (Bytes{0, 10, 20, 30, 40, 1, 11, 21, 31, 41}));
    EXPECT_EQ(psd.planes[1], (Bytes{100, 101, 102, 103, 104, 100, 101, 102, 103, 104}));
    EXPECT_EQ(psd.planes[2], (Bytes{200, 200, 200, 200, 200, 199, 199, 199, 199, 199}));
    // The packed rows follow the table directly, in table order: a run of
    // five 200s packs to FC C8.
    const size_t firstRow = psd.imageDataAt + 2 + 12;
    // Two red and two green rows come before the first blue one, so blue row 0 is entry 4 of the
    // table.
    const size_t blueRow0 = firstRow + psd.rowCounts[0] + psd.rowCounts[1] + psd.rowCounts[2] + psd.rowCounts[3];
    EXPECT_EQ(psd.rowCounts[4], 2);
    // As a signed byte 0xFC is -4, which in PackBits means that the next byte is repeated 1 + 4 =
    // 5 times.
    EXPECT_EQ(bytes[blueRow0], 0xFC);
    EXPECT_EQ(bytes[blueRow0 + 1], 200);
}

TEST(SaveModes, BottomUpBitmapIsAskedForItsLastRowFirst)
{
    OwnedBitmap bitmap(2, 3, 8);
    krnBitmapGrayPalette(bitmap.get());
    // Orientation 4 means that the stored rows run from bottom to top. The rows hold 10, 20 and
    // 30, and the file must show 30 first.
    bitmap.bitmap.orientation = 4;
    for (int32_t r = 0; r < 3; ++r)
        bitmap.row(r)[0] = bitmap.row(r)[1] = static_cast<uint8_t>(10 * (r + 1));
    TempFile file;
    RecordingScope scope;
    SaveCall call = testSaveCall(file.path(), bitmap.get(), 8);
    ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    EXPECT_EQ(scope.recorder.rowsAsked, (std::vector<int32_t>{2, 1, 0}));
    const SavedPsd psd = parseSaved(file.read());
    EXPECT_EQ(psd.planes[0], (Bytes{30, 30, 20, 20, 10, 10}));
}

TEST(SaveModes, EmptyImageIsAConsistentFile)
{
    for (auto [w, h] : {std::pair{0, 3}, std::pair{4, 0}}) {
        OwnedBitmap bitmap(w, h, 24);
        TempFile file;
        RecordingScope scope;
        SaveCall call = testSaveCall(file.path(), bitmap.get(), 24);
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
        const SavedPsd psd = parseSaved(file.read());
        // The counts depend on the height alone: three rows without columns still have 3 * 3 = 9
        // entries, while no rows give none.
        EXPECT_EQ(psd.rowCounts.size(), size_t(3 * h));
        EXPECT_EQ(scope.recorder.releaseCalls, 1);
    }
}

TEST(SaveFaults, EveryAllocationAndWriteFailureIsReportedAndReleased)
{
    OwnedBitmap bitmap(9, 4, 8);
    // A colour palette makes the save write the 768-byte colour table as well, so the sweep also
    // reaches that step.
    fixture::setColourPalette(bitmap.get());
    TempFile file;
    {
        RecordingScope scope;
        SaveCall call = testSaveCall(file.path(), bitmap.get(), 8);
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
    }
    const Bytes good = file.read();
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_WRITE, KRN_FAULT_SEEK}) {
        // Kept outside the first lambda because the recorder is gone by the time the second one
        // checks the outcome.
        int32_t releases = 0;
        const LiveCounts before = LiveCounts::now();
        fixture::sweepFaults(
            kind,
            [&] {
                RecordingScope scope;
                SaveCall call = testSaveCall(file.path(), bitmap.get(), 8);
                const int32_t result = fltSave(&call);
                releases = scope.recorder.releaseCalls;
                return result;
            },
            [&](int32_t result, int64_t n) {
                // A failed seek that did not matter may leave the save intact.
                if (result == FLT_SUCCESS) {
                    // Failed allocations and writes must never end in success. A failed seek may,
                    // but then the file has to match the good one byte for byte.
                    EXPECT_EQ(kind, KRN_FAULT_SEEK) << n;
                    EXPECT_EQ(file.read(), good) << fixture::faultKindName(kind) << " " << n;
                } else {
                    EXPECT_LT(result, 0) << fixture::faultKindName(kind) << " " << n;
                }
                EXPECT_EQ(releases, 1) << fixture::faultKindName(kind) << " " << n;
                EXPECT_EQ(LiveCounts::now(), before) << fixture::faultKindName(kind) << " " << n;
            });
    }
}

// Samples of one channel differ by 93 from pixel to pixel, so the planes hardly pack and some
// 180000 bytes meet a limit of 4096. The save has to report the short write rather than leave a
// cut-off file as a success.
TEST(SaveFaults, FullDiskIsAFailure)
{
    OwnedBitmap bitmap(300, 200, 24);
    for (int32_t y = 0; y < 200; ++y)
        for (int32_t x = 0; x < 900; ++x)
            bitmap.row(y)[x] = static_cast<uint8_t>(x * 31 + y * 17);
    TempFile file;
    RecordingScope scope;
    SaveCall call = testSaveCall(file.path(), bitmap.get(), 24);

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Once it is ignored, a write beyond the limit simply
    // fails, and fltSave can report it.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, because an ordinary process could not raise the hard one
    // again.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the signal handler belong to the whole process, so both are put back before
    // the result is checked.
    const int32_t result = fltSave(&call);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, FLT_ERR_WRITE);
    EXPECT_EQ(scope.recorder.releaseCalls, 1);
}

// ---------------------------------------------------------------------------
// With the kernel's own save callbacks

SaveCall kernelSaveCall(const std::string& path, BitmapHandle* bitmap, int32_t bpp)
{
    SaveCall call = testSaveCall(path, bitmap, bpp);
    fixture::useKernelCallbacks(&call);
    return call;
}

// The colours a bitmap of orientation 1 shows, one byte a sample: red, green,
// blue for colour images, the gray level for gray ones.
Bytes shownRgb(const BitmapHandle& b)
{
    Bytes out;
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x) {
            const uint8_t* row = krnBitmapRow(&b, y);
            // 24-bit samples are copied in the order they are stored. Otherwise each byte is an
            // index into a palette whose entries keep red last, so they are read backwards.
            if (b.bitsPerPixel == 24)
                out.insert(out.end(), row + 3 * x, row + 3 * x + 3);
            else
                out.insert(out.end(), {b.palette[row[x]][2], b.palette[row[x]][1], b.palette[row[x]][0]});
        }
    return out;
}

// Takes one sample from each plane in turn, which gives the same order as shownRgb, so the two can
// be compared directly. The planes must be of equal length, since the first one sets the count.
Bytes interleave(const SavedPsd& psd)
{
    Bytes out;
    for (size_t k = 0; k < psd.planes[0].size(); ++k)
        for (const Bytes& plane : psd.planes)
            out.push_back(plane[k]);
    return out;
}

TEST(SaveKernelCallbacks, EveryOrientationIsWrittenTopRowFirst)
{
    for (int32_t orientation = 1; orientation <= 8; ++orientation) {
        OwnedBitmap bitmap(5, 3, 24);
        paintRgb(bitmap);
        bitmap.bitmap.orientation = orientation;
        // The expected picture comes from a copy turned upright by the kernel, so the bitmap being
        // saved keeps its own orientation.
        BitmapHandle upright{};
        ASSERT_EQ(krnBitmapCopy(&upright, bitmap.get(), FLT_BITMAP_SIZE_TAG), FLT_SUCCESS);
        ASSERT_EQ(krnBitmapReorient(&upright, &upright, FLT_BITMAP_SIZE_TAG, 1), FLT_SUCCESS);
        const Bytes expected = shownRgb(upright);
        // The sides are read from the upright copy before it is freed. A quarter turn swaps them,
        // so the 5 x 3 bitmap can make a file 3 wide and 5 high.
        const uint32_t width = static_cast<uint32_t>(upright.width), height = static_cast<uint32_t>(upright.height);
        krnBitmapFree(&upright);

        TempFile file;
        // The counter is shared by all saves that use the kernel callbacks, so it is reset before
        // each one.
        fixture::kernelReleases = 0;
        SaveCall call = kernelSaveCall(file.path(), bitmap.get(), 24);
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS) << orientation;
        EXPECT_EQ(fixture::kernelReleases, 1);
        const SavedPsd psd = parseSaved(file.read());
        EXPECT_EQ(psd.width, width) << orientation;
        EXPECT_EQ(psd.height, height) << orientation;
        EXPECT_EQ(interleave(psd), expected) << orientation;
        EXPECT_EQ(call.flags, 0x421u);
    }
}

TEST(SaveKernelCallbacks, OtherDepthsArePreparedAtTheSaveDepth)
{
    // A 32-bit bitmap saved at 24 bits keeps its colours; an 8-bit gray one
    // saved at 8 bits is grayscale; a 1-bit one saved at 1 bit keeps its bits.
    OwnedBitmap wide(4, 2, 32);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            uint8_t* p = wide.row(y) + 4 * x;
            p[0] = static_cast<uint8_t>(50 * x);
            p[1] = static_cast<uint8_t>(100 + y);
            p[2] = 7;
            p[3] = 99;
        }
    {
        TempFile file;
        SaveCall call = kernelSaveCall(file.path(), wide.get(), 24);
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
        EXPECT_EQ(call.flags, 0x21u) << "a 32-bit image is not a 24-bit one";
        const SavedPsd psd = parseSaved(file.read());
        EXPECT_EQ(psd.mode, 3);
        // The first byte of each 4-byte pixel is 50 * x, so plane 0 repeats 0, 50, 100, 150 on
        // both rows, while plane 1 changes only with y.
        EXPECT_EQ(psd.planes[0], (Bytes{0, 50, 100, 150, 0, 50, 100, 150}));
        EXPECT_EQ(psd.planes[1], (Bytes{100, 100, 100, 100, 101, 101, 101, 101}));
    }
    OwnedBitmap gray(3, 1, 8);
    krnBitmapGrayPalette(gray.get());
    gray.row(0)[0] = 3;
    gray.row(0)[1] = 30;
    gray.row(0)[2] = 250;
    {
        TempFile file;
        SaveCall call = kernelSaveCall(file.path(), gray.get(), 8);
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
        const SavedPsd psd = parseSaved(file.read());
        EXPECT_EQ(psd.mode, 1);
        EXPECT_EQ(psd.planes[0], (Bytes{3, 30, 250}));
    }
    for (bool whiteFirst : {true, false}) {
        OwnedBitmap bits(10, 1, 1);
        fixture::setTwoColourPalette(bits.get(), whiteFirst ? 255 : 0, whiteFirst ? 0 : 255);
        bits.row(0)[0] = 0xC3;
        bits.row(0)[1] = 0x80;
        TempFile file;
        SaveCall call = kernelSaveCall(file.path(), bits.get(), 1);
        ASSERT_EQ(fltSave(&call), FLT_SUCCESS);
        const SavedPsd psd = parseSaved(file.read());
        EXPECT_EQ(psd.mode, 0);
        // A set bit is black: pixels 0, 1, 6, 7 and 8 are black when entry 1 is.
        const Bytes black = whiteFirst ? Bytes{0xC3, 0x80} : Bytes{0x3C, 0x7F};
        EXPECT_EQ(psd.planes[0][0], black[0]) << whiteFirst;
        // Ten pixels use only the top two bits of the second byte. The other six are padding, so
        // the mask keeps them out of the comparison.
        EXPECT_EQ(psd.planes[0][1] & 0xC0, black[1] & 0xC0) << whiteFirst;
    }
}

TEST(SaveKernelCallbacks, FaultSweepsReleaseOnce)
{
    OwnedBitmap bitmap(6, 4, 24);
    paintRgb(bitmap);
    // A turned image, so that the faults also strike while the kernel's callbacks deal with an
    // orientation other than 1.
    bitmap.bitmap.orientation = 6;
    TempFile file;
    fixture::sweepKernelCallbackFaults([&] {
        // The call is built anew for every run, since fltSave changes the flags in the one it is
        // given.
        SaveCall call = kernelSaveCall(file.path(), bitmap.get(), 24);
        return fltSave(&call);
    });
}

}  // namespace
