// fltInfo: header checks, the bits-per-pixel table, the image size, the
// resource walk and the resolution rule, the compression name, the layer
// count and the layer request, on files composed with the fixture builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "filter/file_info.h"
#include "psd/limits.h"
#include "filter/resolution.h"
#include "tests/support/caller_info.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::callerInfo;
using fixture::kCallerCompression;
using fixture::kUntouched;
using fixture::Psd;
using fixture::Resource;

// A read-only in-memory kernel file over the given bytes.
class MemoryFile {
public:
    // The bytes are moved into a member before their address is registered, so the buffer lasts as
    // long as the registration. The counter gives each object its own name, which lets several
    // files exist at once. If the open fails, the negative handle stays for the caller to test, as
    // runInfo does.
    explicit MemoryFile(Bytes bytes) : bytes_(std::move(bytes)), name_("memory:file-info-" + std::to_string(next_++))
    {
        krnMemFileRegister(name_.c_str(), bytes_.data(), bytes_.size());
        handle_ = krnFileOpen(name_.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    }
    // The handle is closed before the name is unregistered, and both happen before the members
    // that hold the bytes and the name are destroyed.
    ~MemoryFile()
    {
        if (handle_ >= 0)
            krnFileClose(handle_);
        krnMemFileUnregister(name_.c_str());
    }
    // A copy would close the same handle and unregister the same name a second time.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int32_t handle() const { return handle_; }

private:
    static inline int next_ = 0;
    Bytes bytes_;
    std::string name_;
    int32_t handle_ = -1;
};

// The signature is a parameter so that a test can give a block the resolution's id but a signature
// that must keep it from being read as one.
Resource makeResource(std::string signature, uint16_t id, std::string name, Bytes data)
{
    Resource r;
    r.signature = std::move(signature);
    r.id = id;
    r.name = std::move(name);
    r.data = std::move(data);
    return r;
}

// The result code together with the structure as the call left it. Both are kept because a failed
// call is also tested for the fields it must not have written.
struct InfoResult {
    int32_t result = 0;
    FileInfo info{};
};

// Describes the bytes through a fresh in-memory file. The structure starts with the values of
// callerInfo(), so a field the call does not write can be told from one it sets to 0. The load
// call is optional and is passed on as given; layer positions come back through its layerInfo.
InfoResult runInfo(const Bytes& bytes, LoadCall* load = nullptr)
{
    MemoryFile file(bytes);
    EXPECT_GE(file.handle(), 0);
    InfoResult out;
    out.info = callerInfo();
    FileInfoCall call{file.handle(), &out.info, load};
    out.result = fltInfo(&call);
    return out;
}

// The length is bounded by the array, so a text that fills it without a NUL is not read past its
// end.
std::string compressionText(const FileInfo& info)
{
    return std::string(info.compression, strnlen(info.compression, sizeof info.compression));
}

// ---------------------------------------------------------------------------
// Header checks and short files

TEST(FileInfoHeader, FilesShorterThanTheHeaderBlockAreTruncated)
{
    const Bytes full = Psd::rgb(4, 2).build();
    // 26 bytes are the header alone, and 29 are one short of the header with the 4-byte
    // colour-mode length after it.
    for (size_t length : {size_t{0}, size_t{1}, size_t{4}, size_t{26}, size_t{29}}) {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        const InfoResult r = runInfo(cut);
        EXPECT_EQ(r.result, FLT_ERR_READ) << length << " bytes";
        // The format still has the caller's value, so nothing is stored before that first block is
        // complete.
        EXPECT_EQ(r.info.format, kUntouched) << length << " bytes";
    }
}

TEST(FileInfoHeader, EveryPrefixEndingBeforeTheCompressionWordIsTruncated)
{
    // Each section is given some content, with a name and an odd data size among the resources, so
    // that the cuts below fall inside all these fields.
    Psd psd = Psd::rgb(4, 2);
    psd.colourModeData = Bytes(6, 0x11);
    psd.resources = {makeResource("8BIM", 1000, "ab", Bytes(5, 1)), fixture::resolutionResource(300, 300)};
    psd.layers.push_back(fixture::Layer::at(0, 0, 1, 1).flatChannel(0, 9));
    psd.compression = 1;
    const Bytes full = psd.build();
    // Just past the two bytes of the compression word. The longest prefix tried has one of them,
    // so half a word must fail as well.
    const size_t end = psd.offsets().imageData + 2;
    // The whole file has to succeed first; otherwise a failure below could have a cause other than
    // the cut.
    ASSERT_EQ(runInfo(full).result, FLT_SUCCESS);
    for (size_t length = 0; length < end; ++length) {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(runInfo(cut).result, FLT_ERR_READ) << length << " of " << end << " bytes";
    }
}

TEST(FileInfoHeader, SignatureAndVersionAreChecked)
{
    struct Case {
        std::string signature;
        uint16_t version;
        uint16_t mode;
        int32_t expected;
    };
    // Rows with two faults fix the order of the checks: a bad signature or version is reported as
    // a format error even with mode 7, which gives the unsupported code only when both are good.
    const Case cases[] = {
        {"8BPS", 1, 3, FLT_SUCCESS},
        {"8BPX", 1, 3, FLT_ERR_FORMAT},
        {"8bps", 1, 3, FLT_ERR_FORMAT},
        {"\0\0\0\0", 1, 3, FLT_ERR_FORMAT},
        {"8BPS", 2, 3, FLT_SUCCESS},  // version 2: a large document (PSB)
        {"8BPS", 2, 7, FLT_ERR_UNSUPPORTED},
        {"8BPS", 2, 1, FLT_SUCCESS},
        {"8BPS", 0, 3, FLT_ERR_FORMAT},
        {"8BPS", 3, 3, FLT_ERR_FORMAT},
        {"8BPS", 0, 7, FLT_ERR_FORMAT},  // version before colour mode
        {"8BPX", 1, 7, FLT_ERR_FORMAT},
        {"8BPS", 1, 7, FLT_ERR_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        Psd psd = Psd::withMode(c.mode, 3, 5, 5);
        psd.signature = c.signature;
        psd.version = c.version;
        const InfoResult r = runInfo(psd.build());
        EXPECT_EQ(r.result, c.expected) << c.signature << " v" << c.version << " mode " << c.mode;
        if (c.expected != FLT_SUCCESS) {
            EXPECT_EQ(r.info.format, kUntouched);
        }
    }
}

// ---------------------------------------------------------------------------
// Bits per pixel, image size and the fixed fields

struct BitsCase {
    uint16_t mode;
    uint16_t depth;
    // Signed, so that a row can hold a count such as -3, which the reader takes as negative and
    // not as 65533.
    int16_t channels;
    int32_t expected;  // result
    int32_t bitsPerPixel;
    int32_t colourSpace;
};

TEST(FileInfoBitsPerPixel, ByColourModeDepthAndChannelCount)
{
    // The result is not always depth times channels. RGB with 5 channels of 8 bits is clamped to 4
    // x 8 = 32, but an accepted CMYK file is described as 24 bits at either depth, and a Lab file
    // with 3 channels of 16 bits as 3 x 8 = 24.
    const BitsCase cases[] = {
        // bitmap, indexed, RGB and unknown modes: depth x clamped channels
        {0, 1, 1, FLT_SUCCESS, 1, 0},
        {2, 8, 1, FLT_SUCCESS, 8, 0},
        {2, 16, 1, FLT_SUCCESS, 16, 0},
        {3, 8, 3, FLT_SUCCESS, 24, 0},
        {3, 8, 4, FLT_SUCCESS, 32, 0},
        {3, 8, 5, FLT_SUCCESS, 32, 0},  // clamped to 4
        {3, 8, 12, FLT_SUCCESS, 32, 0},
        {3, 16, 3, FLT_SUCCESS, 48, 0},
        {3, 16, 4, FLT_SUCCESS, 64, 0},
        {3, 32, 3, FLT_SUCCESS, 96, 0},
        {3, 8, 1, FLT_SUCCESS, 8, 0},
        {3, 8, 0, FLT_SUCCESS, 0, 0},
        {3, 8, -3, FLT_SUCCESS, -24, 0},       // signed channel count, not clamped from below
        {3, 0xFFFF, 3, FLT_SUCCESS, -3, 0},    // depth taken as signed 16 bits
        {5, 8, 2, FLT_SUCCESS, 16, 0},         // unknown mode
        {6, 4, 3, FLT_SUCCESS, 12, 0},
        // grayscale and duotone: 16 for depth 16, 8 otherwise
        {1, 8, 1, FLT_SUCCESS, 8, 0},
        {1, 16, 1, FLT_SUCCESS, 16, 0},
        {1, 16, 3, FLT_SUCCESS, 16, 0},
        {1, 32, 1, FLT_SUCCESS, 8, 0},
        {1, 1, 1, FLT_SUCCESS, 8, 0},
        {1, 8, 2, FLT_SUCCESS, 8, 0},
        {8, 8, 1, FLT_SUCCESS, 8, 0},
        {8, 16, 1, FLT_SUCCESS, 16, 0},
        // CMYK: 4 channels (5 clamped to 4) of 8 or 16 bits
        {4, 8, 4, FLT_SUCCESS, 24, 2},
        {4, 16, 4, FLT_SUCCESS, 24, 2},
        {4, 8, 5, FLT_SUCCESS, 24, 2},
        {4, 16, 5, FLT_SUCCESS, 24, 2},
        {4, 8, 3, FLT_ERR_UNSUPPORTED, 0, 0},
        {4, 8, 6, FLT_ERR_UNSUPPORTED, 0, 0},  // clamped to 5
        {4, 8, 7, FLT_ERR_UNSUPPORTED, 0, 0},
        {4, 1, 4, FLT_ERR_UNSUPPORTED, 0, 0},
        {4, 32, 4, FLT_ERR_UNSUPPORTED, 0, 0},
        {4, 8, 1, FLT_ERR_UNSUPPORTED, 0, 0},
        // Lab: 8 x clamped channels, whatever the depth
        {9, 8, 3, FLT_SUCCESS, 24, 3},
        {9, 16, 3, FLT_SUCCESS, 24, 3},
        {9, 32, 3, FLT_SUCCESS, 24, 3},
        {9, 8, 4, FLT_SUCCESS, 32, 3},
        {9, 8, 6, FLT_SUCCESS, 32, 3},
        {9, 8, 1, FLT_SUCCESS, 8, 3},
        // multichannel is refused
        {7, 8, 3, FLT_ERR_UNSUPPORTED, 0, 0},
        {7, 16, 1, FLT_ERR_UNSUPPORTED, 0, 0},
    };
    for (const BitsCase& c : cases) {
        const Psd psd = Psd::withMode(c.mode, c.channels, 7, 3, c.depth);
        const InfoResult r = runInfo(psd.build());
        const std::string what = "mode " + std::to_string(c.mode) + " depth " + std::to_string(c.depth) +
                                 " channels " + std::to_string(c.channels);
        ASSERT_EQ(r.result, c.expected) << what;
        if (c.expected != FLT_SUCCESS) {
            // Format and size are set before the table is consulted, except
            // for multichannel, which is refused first.
            EXPECT_EQ(r.info.format, c.mode == 7 ? kUntouched : FLT_FORMAT_PSD) << what;
            // A refused combination leaves these fields alone, so a caller cannot take a 0 or an
            // old total for an answer.
            EXPECT_EQ(r.info.bitsPerPixel, kUntouched) << what;
            EXPECT_EQ(r.info.layers, kUntouched) << what;
            continue;
        }
        EXPECT_EQ(r.info.format, FLT_FORMAT_PSD) << what;
        EXPECT_EQ(r.info.width, 7) << what;
        EXPECT_EQ(r.info.height, 3) << what;
        EXPECT_EQ(r.info.bitsPerPixel, c.bitsPerPixel) << what;
        // The marker follows the total, not the depth: two channels of 8 bits make 16 and set it,
        // while three channels of 16 bits make 48 and do not.
        EXPECT_EQ(r.info.sixteenBitMarker, c.bitsPerPixel == 16 ? 2 : 0) << what;
        EXPECT_EQ(r.info.colourSpace, c.colourSpace) << what;
        EXPECT_EQ(r.info.infoFlagA, 1) << what;
        EXPECT_EQ(r.info.infoFlagB, 1) << what;
        // These files have no layers, and the count is written as 0 instead of being left at the
        // caller's value.
        EXPECT_EQ(r.info.layers, 0) << what;
    }
}

TEST(FileInfoImageSize, RowsPaddedToFourBytesInUnsigned32BitArithmetic)
{
    struct Case {
        uint16_t mode;
        uint16_t depth;
        int16_t channels;
        uint32_t width;
        uint32_t height;
        uint32_t imageSize;
    };
    // A row takes (bits x width + 31) / 32 x 4 bytes, with the division rounded down. For 33
    // pixels of 1 bit that is 64 / 32 x 4 = 8. The 30000 x 30000 image needs 3600000000 bytes,
    // more than a signed 32-bit number can hold.
    const Case cases[] = {
        {0, 1, 1, 100, 10, 160},   // 100 bits -> 13 bytes -> 16
        {0, 1, 1, 32, 3, 12},
        {0, 1, 1, 33, 1, 8},
        {1, 8, 1, 5, 2, 16},
        {3, 8, 3, 3, 2, 24},       // 9 bytes -> 12
        {3, 8, 3, 4, 1, 12},
        {3, 16, 3, 1, 1, 8},       // 6 bytes -> 8
        {3, 8, 4, 30000, 30000, 3600000000u},
        {3, 32, 3, 0x40000000u, 7, 0},      // 96 x 2^30 bits wraps to 0
        {1, 8, 1, 1, 0x40000001u, 4},       // 4 x (2^30 + 1) wraps to 4
        {3, 8, -3, 1, 5, 0},                // -24 + 31 = 7 bits -> 0
        {3, 8, 3, 0, 9, 0},
    };
    for (const Case& c : cases) {
        const Psd psd = Psd::withMode(c.mode, c.channels, c.width, c.height, c.depth);
        const InfoResult r = runInfo(psd.build());
        if (c.width > psd::kMaxSideVersion1 || c.height > psd::kMaxSideVersion1) {
            // No such file is read; the arithmetic is the same for any size.
            EXPECT_EQ(r.result, FLT_ERR_FORMAT);
            // In the rows that get here neither clamping nor a special mode applies, so this
            // product is the bits per pixel: 32 x 3 = 96 and 8 x 1 = 8.
            EXPECT_EQ(filter::paddedImageSize(c.depth * c.channels, c.width, c.height), c.imageSize);
            continue;
        }
        ASSERT_EQ(r.result, FLT_SUCCESS);
        EXPECT_EQ(r.info.imageSize, c.imageSize) << "mode " << c.mode << " " << c.width << " x " << c.height;
        EXPECT_EQ(r.info.width, static_cast<int32_t>(c.width));
        EXPECT_EQ(r.info.height, static_cast<int32_t>(c.height));
    }
}

// ---------------------------------------------------------------------------
// Colour-mode data and the layer section are skipped by their lengths

TEST(FileInfoSections, ColourModeDataAndLayerSectionAreSkippedByLength)
{
    // The odd sizes 5 and 1001 show that this section is skipped by its exact length, with no
    // padding.
    for (size_t colourBytes : {size_t{0}, size_t{5}, size_t{768}, size_t{1001}}) {
        Psd psd = Psd::withMode(2, 1, 8, 8);
        psd.colourModeData = Bytes(colourBytes, 0x42);
        psd.resources = {fixture::resolutionResource(96, 120)};
        psd.rawLayerSection = Bytes(37, 0x5A);  // not parsed by the skip; count query reads 0x5A5A
        psd.compression = 1;
        const InfoResult r = runInfo(psd.build());
        ASSERT_EQ(r.result, FLT_SUCCESS) << colourBytes;
        // Finding the resolution shows that the colour-mode skip ended in the right place; finding
        // the compression name shows the same for the layer section.
        EXPECT_EQ(r.info.xResolution, 96);
        EXPECT_EQ(r.info.yResolution, 120);
        EXPECT_EQ(compressionText(r.info), "Run Length");
    }
}

TEST(FileInfoSections, LengthsBeyondAnyFilePositionAreTruncation)
{
    // A length that no 32-bit file position can reach would make the seek
    // fail and leave the file where it stands; it is a truncated file.
    Psd colour = Psd::rgb(2, 2);
    // As a signed 32-bit offset this is the lowest negative number, and 0xFFFFFFF0 below is -16,
    // which would step back in the file instead of forward.
    colour.colourModeLengthOverride = 0x80000000u;
    EXPECT_EQ(runInfo(colour.build()).result, FLT_ERR_READ);
    colour.colourModeLengthOverride = 0xFFFFFFF0u;
    EXPECT_EQ(runInfo(colour.build()).result, FLT_ERR_READ);

    Psd layers = Psd::rgb(2, 2);
    layers.sectionLengthOverride = 0xFFFFFFFEu;
    EXPECT_EQ(runInfo(layers.build()).result, FLT_ERR_READ);

    Psd past = Psd::rgb(2, 2);
    // A file position can reach this length, so here it is the size of the file that rules it out.
    past.sectionLengthOverride = 1000;  // past the end of the file
    EXPECT_EQ(runInfo(past.build()).result, FLT_ERR_READ);
}

// ---------------------------------------------------------------------------
// Compression word

// ZIP words have their names; every other non-zero word is read as
// PackBits and named so; raw data leave the caller's text.
TEST(FileInfoCompression, WordsNameTheirCompression)
{
    struct Case {
        uint16_t word;
        const char* text;  // null: the caller's
    };
    for (const Case c : {Case{0, nullptr}, Case{1, "Run Length"}, Case{2, "ZIP"}, Case{3, "ZIP with prediction"},
                         Case{4, "Run Length"}, Case{0xFFFF, "Run Length"}}) {
        Psd psd = Psd::gray(3, 3);
        psd.compression = c.word;
        // No pixel data follow the word, so a success also shows that the description does not
        // need any.
        psd.rawImageData = Bytes{};
        const InfoResult r = runInfo(psd.build());
        ASSERT_EQ(r.result, FLT_SUCCESS) << c.word;
        if (c.text) {
            EXPECT_EQ(compressionText(r.info), c.text) << c.word;
            // The text and its NUL are copied; the bytes after it stay.
            const size_t used = std::strlen(c.text) + 1;
            // "ZIP" with its NUL takes 4 bytes, so the comparison starts at byte 4 and runs to the
            // end of the field.
            EXPECT_EQ(std::memcmp(r.info.compression + used, kCallerCompression + used,
                                  sizeof kCallerCompression - used),
                      0);
        } else {
            EXPECT_EQ(compressionText(r.info), kCallerCompression) << c.word;
        }
    }
}

// ---------------------------------------------------------------------------
// Resolution

TEST(FileInfoResolution, UnitsAndTheSinglePrecisionFactor)
{
    struct Case {
        uint16_t horizontal, horizontalUnit, vertical, verticalUnit;
        int32_t x, y;
    };
    // Unit 1 counts pixels per inch and is taken as it is; unit 2 counts them per centimetre and
    // is multiplied, with the fraction dropped: 118 x 2.54 = 299.72 gives 299. The two directions
    // have units of their own, so an unknown one leaves only its own field alone.
    const Case cases[] = {
        {72, 1, 72, 1, 72, 72},
        {300, 1, 150, 1, 300, 150},
        {50, 2, 28, 2, 126, 71},  // 50 x 2.5399999618 = 126.99999 -> 126
        {100, 2, 100, 2, 253, 253},
        {1, 2, 2, 2, 2, 5},
        {118, 2, 0, 2, 299, 0},
        {65535, 2, 65535, 1, 166458, 65535},
        {0, 1, 0, 1, 0, 0},
        {72, 3, 72, 3, kUntouched, kUntouched},  // unknown unit: caller's value
        {72, 0, 96, 1, kUntouched, 96},
        {72, 1, 96, 0xFFFF, 72, kUntouched},
    };
    for (const Case& c : cases) {
        Psd psd = Psd::rgb(2, 2);
        psd.resources = {makeResource("8BIM", 1005, "",
                                  fixture::resolutionData(c.horizontal, c.horizontalUnit, c.vertical, c.verticalUnit))};
        const InfoResult r = runInfo(psd.build());
        ASSERT_EQ(r.result, FLT_SUCCESS);
        EXPECT_EQ(r.info.xResolution, c.x) << c.horizontal << " unit " << c.horizontalUnit;
        EXPECT_EQ(r.info.yResolution, c.y) << c.vertical << " unit " << c.verticalUnit;
    }
}

TEST(FileInfoResolution, FractionIsDropped)
{
    // 72.99 ppi and 49.75 ppcm as 16.16 fixed point.
    fixture::ByteWriter data;
    // The high half of each value is its whole part: 0x0048 is 72 and 0x0031 is 49. The fraction
    // must go before the conversion: 49 x 2.54 = 124.46 gives 124, while 49.75 x 2.54 = 126.365
    // would give 126.
    data.u32(0x0048FD70u).u16(1).u16(1).u32(0x0031C000u).u16(2).u16(1);
    Psd psd = Psd::rgb(2, 2);
    psd.resources = {makeResource("8BIM", 1005, "", data.data)};
    const InfoResult r = runInfo(psd.build());
    ASSERT_EQ(r.result, FLT_SUCCESS);
    EXPECT_EQ(r.info.xResolution, 72);
    EXPECT_EQ(r.info.yResolution, 124);  // 49 x 2.54
}

TEST(FileInfoResolution, ConversionRule)
{
    // Every integer part by unit 2, against the exact product with the float factor.
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        // Reset in each round, so a call that returns true without storing a value is caught.
        int32_t value = -1;
        ASSERT_TRUE(psdPixelsPerInch(static_cast<uint16_t>(v), 2, &value));
        // The product has to be formed in double. The float nearest to 2.54 lies slightly below
        // it, so 50 gives 126.999998 and drops to 126; rounded to single precision the product
        // would already be 127.
        ASSERT_EQ(value, static_cast<int32_t>(static_cast<double>(v) * static_cast<double>(2.54f))) << v;
    }
    int32_t value = 5;
    EXPECT_TRUE(psdPixelsPerInch(50, 2, &value));
    EXPECT_EQ(value, 126);
    EXPECT_TRUE(psdPixelsPerInch(28, 2, &value));
    EXPECT_EQ(value, 71);
    EXPECT_TRUE(psdPixelsPerInch(100, 2, &value));
    EXPECT_EQ(value, 253);
    EXPECT_FALSE(psdPixelsPerInch(100, 3, &value));
    // An unknown unit returns false and stores nothing, so the 253 of the call before is still
    // there.
    EXPECT_EQ(value, 253);
}

TEST(FileInfoResolution, ReadResolutionLeavesTheFileAtTheEndOfTheBlock)
{
    // 16 is the size of the values alone; the larger sizes add 2 and 24 bytes that must be stepped
    // over.
    for (int32_t blockSize : {16, 18, 40}) {
        fixture::ByteWriter w;
        // The word after the block keeps the block's end from also being the end of the file, so a
        // position one step too far would show.
        w.bytes(fixture::resolutionData(50, 2, 72, 1)).zeros(static_cast<size_t>(blockSize - 16)).u16(0xABCD);
        MemoryFile file(w.data);
        FileInfo info = callerInfo();
        ASSERT_EQ(psdReadResolution(file.handle(), &info, blockSize), FLT_SUCCESS);
        EXPECT_EQ(info.xResolution, 126);
        EXPECT_EQ(info.yResolution, 72);
        EXPECT_EQ(krnFileSeek(file.handle(), 0, KRN_SEEK_CUR), blockSize);
    }
    // A short read of the vertical part keeps the horizontal value already set.
    const Bytes data = fixture::resolutionData(300, 1, 72, 1);
    // Ten bytes hold the whole 8-byte horizontal half but only two of the four bytes of the
    // vertical value.
    MemoryFile cut(Bytes(data.begin(), data.begin() + 10));
    FileInfo info = callerInfo();
    EXPECT_EQ(psdReadResolution(cut.handle(), &info, 16), FLT_ERR_READ);
    EXPECT_EQ(info.xResolution, 300);
    EXPECT_EQ(info.yResolution, kUntouched);
}

// ---------------------------------------------------------------------------
// The image-resource walk

Resource block(uint16_t id, std::string name, size_t dataBytes, std::string signature = "8BIM")
{
    // With this filler, a walk that lands inside the data finds no valid signature or sensible
    // size there.
    return makeResource(std::move(signature), id, std::move(name), Bytes(dataBytes, 0xEE));
}

// A resolution block with a name of choice. The name stands before the data, so its padded length
// decides where the values are found.
Resource resolution(uint16_t x, uint16_t y, std::string name = "")
{
    Resource r = fixture::resolutionResource(x, y);
    r.name = std::move(name);
    return r;
}

TEST(FileInfoResources, BlocksBeforeTheResolutionAreSkippedByTheirLengths)
{
    struct Case {
        const char* what;
        std::vector<Resource> resources;
        int32_t x, y;
    };
    // The name with its length byte and the data are each rounded up to an even size: "ab" takes 3
    // bytes and so fills 4, and 7 data bytes fill 8. One wrong step puts the walk out of place for
    // every block after it, and the resolution at the end of the list is missed.
    const Case cases[] = {
        {"no resources", {}, kUntouched, kUntouched},
        {"resolution alone", {resolution(300, 200)}, 300, 200},
        {"names of length 0, 1, 2, 5, 6 before it",
         {block(1000, "", 4), block(1001, "a", 4), block(1002, "ab", 4), block(1003, "abcde", 4),
          block(1004, "abcdef", 4), resolution(301, 201)},
         301, 201},
        {"resolution with a name of length 1", {resolution(302, 202, "r")}, 302, 202},
        {"resolution with a name of length 6", {resolution(303, 203, "reso66")}, 303, 203},
        {"resolution with a name of length 255", {resolution(304, 204, std::string(255, 'n'))}, 304, 204},
        {"odd data sizes are padded", {block(1000, "", 1), block(1001, "x", 7), resolution(305, 205)}, 305, 205},
        {"empty data", {block(1000, "", 0), resolution(306, 206)}, 306, 206},
        {"other signature with id 1005 is skipped",
         {makeResource("8BIX", 1005, "", fixture::resolutionData(1, 1, 1, 1)), resolution(307, 207)},
         307, 207},
        {"MeSa signature is skipped", {makeResource("MeSa", 1005, "", fixture::resolutionData(1, 1, 1, 1))}, kUntouched,
         kUntouched},
        {"the first resolution wins", {resolution(308, 208), resolution(9, 9)}, 308, 208},
        {"no resolution among others", {block(1000, "", 8), block(1036, "thumb", 100)}, kUntouched, kUntouched},
        {"data size 14 is skipped like any block",
         {makeResource("8BIM", 1005, "", Bytes(14, 0x01)), resolution(309, 209)},
         309, 209},
        {"data size 15 pads to 16 and is read",
         {makeResource("8BIM", 1005, "", [] {
                                                  // Only the last byte is cut off. It belongs to the
                                                  // field after the vertical unit, so both values and
                                                  // both units are still whole.
                                                  Bytes d = fixture::resolutionData(310, 1, 210, 1);
                                                  d.resize(15);
                                                  return d;
                                              }())},
         310, 210},
        {"longer resolution data", {makeResource("8BIM", 1005, "", [] {
                                                  // The 24 bytes after the values are filler that must
                                                  // be stepped over and not read as another block.
                                                  Bytes d = fixture::resolutionData(311, 1, 211, 1);
                                                  d.resize(40, 0x33);
                                                  return d;
                                              }())},
         311, 211},
    };
    for (const Case& c : cases) {
        Psd psd = Psd::rgb(2, 2);
        psd.resources = c.resources;
        psd.compression = 1;
        const InfoResult r = runInfo(psd.build());
        ASSERT_EQ(r.result, FLT_SUCCESS) << c.what;
        EXPECT_EQ(r.info.xResolution, c.x) << c.what;
        EXPECT_EQ(r.info.yResolution, c.y) << c.what;
        // The walk ends where the section ends: the compression word is found.
        EXPECT_EQ(compressionText(r.info), "Run Length") << c.what;
    }
}

TEST(FileInfoResources, BlocksAfterTheResolutionAreNotLookedAt)
{
    Psd psd = Psd::rgb(2, 2);
    fixture::ByteWriter raw;
    // A block header takes at least 12 bytes: 4 of signature, 2 of id, 2 for an empty name and 4
    // of data size. The 16 data bytes follow it directly.
    raw.text("8BIM").u16(1005).u16(0).u32(16).bytes(fixture::resolutionData(144, 1, 144, 1));
    raw.zeros(5);  // would be a malformed block: fewer than 12 bytes left
    psd.rawResources = raw.data;
    psd.compression = 1;
    // A success shows that the walk stops at the resolution and goes straight to the end of the
    // section by its stored length.
    const InfoResult r = runInfo(psd.build());
    ASSERT_EQ(r.result, FLT_SUCCESS);
    EXPECT_EQ(r.info.xResolution, 144);
    EXPECT_EQ(compressionText(r.info), "Run Length");
}

TEST(FileInfoResources, MalformedSectionsAreRefused)
{
    struct Case {
        const char* what;
        Bytes section;                    // the bytes after the length field
        // When set, this goes into the length field in place of the real size, so the field and
        // the bytes can disagree.
        std::optional<uint32_t> length;   // stored length, when not the bytes' size
    };
    std::vector<Case> cases;
    // All the remainders too short for a block header. A remainder of 0 is not among them, as it
    // is the regular end of the walk.
    for (size_t left = 1; left <= 11; ++left) {
        cases.push_back({"remaining below 12 at the start", Bytes(left, 0), std::nullopt});
        fixture::ByteWriter w;
        // One complete block of 12 + 2 bytes comes first, so the check is also made after a step
        // and not just on entry.
        w.text("8BIM").u16(1000).u16(0).u32(2).u16(0).zeros(left);
        cases.push_back({"remaining below 12 after a block", w.data, std::nullopt});
    }
    {
        fixture::ByteWriter w;  // 12 bytes, but a name of length 5 needs 16
        w.text("8BIM").u16(1000).u8(5).text("abcde");
        cases.push_back({"name larger than the section", w.data, std::nullopt});
    }
    {
        fixture::ByteWriter w;
        // The header promises 10 bytes of data and 8 are left.
        w.text("8BIM").u16(1000).u16(0).u32(10).zeros(8);
        cases.push_back({"data larger than what is left", w.data, std::nullopt});
    }
    {
        fixture::ByteWriter w;
        w.text("8BIM").u16(1000).u16(0).u32(13).zeros(12);  // 13 pads to 14
        cases.push_back({"padded data larger than what is left", w.data, std::nullopt});
    }
    {
        fixture::ByteWriter w;
        // Rounding this size up to an even number gives 0 in 32 bits, which would pass a test
        // against what is left if the test came after the rounding.
        w.text("8BIM").u16(1000).u16(0).u32(0xFFFFFFFFu).zeros(12);
        cases.push_back({"data size that pads past 32 bits", w.data, std::nullopt});
    }
    {
        fixture::ByteWriter w;
        // All 16 bytes of the values are there, so this fails only if the size is checked before
        // the block is taken as a resolution.
        w.text("8BIM").u16(1005).u16(0).u32(0x7FFFFFFFu).bytes(fixture::resolutionData(1, 1, 1, 1));
        cases.push_back({"oversize resolution block", w.data, std::nullopt});
    }
    // As signed 32-bit numbers these two lengths are below zero, the second being -1, although the
    // 12 bytes themselves are present.
    cases.push_back({"negative section length", Bytes(12, 0), 0x80000000u});
    cases.push_back({"section length -1", Bytes(12, 0), 0xFFFFFFFFu});
    {
        fixture::ByteWriter w;
        w.text("8BIM").u16(1000).u16(0).u32(4).zeros(4);
        cases.push_back({"section longer than the file", w.data, 1000u});
    }
    {
        fixture::ByteWriter w;
        w.text("8BIM").u16(1005).u16(0).u32(16).zeros(6);
        // 28 is 12 bytes of header and 16 of data, so the lengths agree with each other, but the
        // section holds only 6 of the data bytes. The failure has to come from the read itself.
        cases.push_back({"resolution data cut by the end of the file", w.data, 28u});
    }
    for (const Case& c : cases) {
        Psd psd = Psd::rgb(2, 2);
        psd.rawResources = c.section;
        psd.resourcesLengthOverride = c.length;
        // Without this the image data would follow directly and could stand in for the bytes the
        // section claims but does not hold.
        if (c.length && *c.length > c.section.size())
            psd.omitImageData = true;
        const InfoResult r = runInfo(psd.build());
        // Every kind of damage gives the same code as a truncated file, not the format error.
        EXPECT_EQ(r.result, FLT_ERR_READ) << c.what << " (" << c.section.size() << " bytes)";
        // What was set before the walk stays; the rest is the caller's.
        EXPECT_EQ(r.info.bitsPerPixel, 24) << c.what;
        EXPECT_EQ(r.info.infoFlagB, kUntouched) << c.what;
        EXPECT_EQ(r.info.layers, kUntouched) << c.what;
    }
}

TEST(FileInfoResources, NameLengthsTakeTheirPaddedSize)
{
    // A section holding exactly one block with a name of length n: its size
    // is 12 for n = 0 and 1, 14 for n = 2, 16 for 5 and 6 (plus the data).
    struct Case {
        size_t nameLength;
        // The size without the data, which adds 16 more.
        uint32_t blockSize;
    };
    // The size is 10 plus the name with its length byte, rounded up to even: 5 characters take 6
    // bytes and give 16, 6 characters take 7, rounded to 8, and give 18.
    for (const Case c : {Case{0, 12}, Case{1, 12}, Case{2, 14}, Case{5, 16}, Case{6, 18}}) {
        Psd psd = Psd::rgb(2, 2);
        psd.resources = {resolution(222, 111, std::string(c.nameLength, 'q'))};
        psd.compression = 1;
        const Bytes bytes = psd.build();
        // The offset is that of the section's length field, which is stored with its highest byte
        // first and so put together by hand below.
        const size_t at = psd.offsets().resources;
        const uint32_t stored = (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
                                (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
        ASSERT_EQ(stored, c.blockSize + 16) << c.nameLength;
        const InfoResult r = runInfo(bytes);
        ASSERT_EQ(r.result, FLT_SUCCESS) << c.nameLength;
        EXPECT_EQ(r.info.xResolution, 222) << c.nameLength;
        EXPECT_EQ(r.info.yResolution, 111) << c.nameLength;
        EXPECT_EQ(compressionText(r.info), "Run Length") << c.nameLength;
    }
}

// ---------------------------------------------------------------------------
// Layer count and layer request

Psd threeLayers()
{
    // Layer rectangles are given as top, left, bottom, right, which makes the sizes 4 x 4, 100 x
    // 50 and 9 x 8. None equals the 200 x 100 of the merged image, so a result shows which of them
    // was described. The third layer starts at negative coordinates, as a layer may lie partly
    // outside the canvas.
    Psd psd = Psd::rgb(200, 100);
    psd.layers.push_back(fixture::Layer::at(0, 0, 4, 4).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3));
    psd.layers.push_back(fixture::Layer::at(20, 10, 70, 110).flatChannel(0, 1).flatChannel(-1, 255));
    psd.layers.push_back(fixture::Layer::at(-5, -7, 3, 2).flatChannel(0, 4));
    psd.compression = 1;
    return psd;
}

TEST(FileInfoLayers, LayerCountFromTheLayerTable)
{
    struct Case {
        const char* what;
        Psd psd;
        int32_t layers;
    };
    Psd negative = threeLayers();
    // The stored count may carry a minus sign as a flag; the number of layers is its absolute
    // value.
    negative.layerCountOverride = -3;
    Psd none = Psd::rgb(4, 4);
    Psd emptyInfo = Psd::rgb(4, 4);
    // The layer information is then present but counts nothing, unlike the file above that has no
    // layer section.
    emptyInfo.layerCountOverride = 0;
    const Case cases[] = {
        {"three layers", threeLayers(), 3},
        {"negative stored count", negative, 3},
        {"no layer section", none, 0},
        {"layer information with count 0", emptyInfo, 0},
    };
    for (const Case& c : cases) {
        const InfoResult r = runInfo(c.psd.build());
        ASSERT_EQ(r.result, FLT_SUCCESS) << c.what;
        EXPECT_EQ(r.info.layers, c.layers) << c.what;
        EXPECT_EQ(r.info.width, static_cast<int32_t>(c.psd.width)) << c.what;
    }
}

// 16- and 32-bit files keep their layers in an Lr16 / Lr32 block after an
// empty layer information; large documents have 8-byte lengths. Both are
// counted and their layers described like any others.
TEST(FileInfoLayers, LayersInTaggedBlocksAndLargeDocumentsAreCountedAndDescribed)
{
    struct Case {
        const char* what;
        uint16_t version;
        uint16_t depth;
        // The key of the block that holds the layers, or nothing when they stand in the usual
        // layer information.
        std::optional<std::string> block;
    };
    const Case cases[] = {
        {"Lr16", 1, 16, "Lr16"}, {"Lr32", 1, 32, "Lr32"}, {"version 2", 2, 8, std::nullopt}, {"version 2, Lr16", 2, 16, "Lr16"}};
    for (const Case& c : cases) {
        Psd psd = threeLayers();
        psd.depth = c.depth;
        psd.version = c.version;
        psd.layersInBlock = c.block;
        const size_t sample = c.depth / 8;
        // The layers were made with one byte for each sample; 16-bit files need two and 32-bit
        // files four, or the channel data would not fit the depth. The value itself does not
        // matter, as no pixel is compared.
        for (fixture::Layer& layer : psd.layers)
            for (fixture::Channel& channel : layer.channels)
                channel.samples.assign(channel.samples.size() * sample, 0x3C);
        const InfoResult all = runInfo(psd.build());
        ASSERT_EQ(all.result, FLT_SUCCESS) << c.what;
        EXPECT_EQ(all.info.layers, 3) << c.what;
        LayerInfo layer{};
        layer.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
        LoadCall load{};
        // The second layer spans 10 to 110 across and 20 to 70 down, hence the 100 x 50 at left 10
        // and top 20 expected below.
        load.layerIndex = 1;
        load.layerInfo = &layer;
        const InfoResult one = runInfo(psd.build(), &load);
        ASSERT_EQ(one.result, FLT_SUCCESS) << c.what;
        EXPECT_EQ(one.info.width, 100) << c.what;
        EXPECT_EQ(one.info.height, 50) << c.what;
        EXPECT_EQ(layer.left, 10) << c.what;
        EXPECT_EQ(layer.top, 20) << c.what;
    }
}

TEST(FileInfoLayers, RequestsThatCannotBeMetDescribeTheMergedImage)
{
    struct Case {
        const char* what;
        bool withLoadCall;
        bool withLayerInfo;
        int32_t index;
        bool layers;
    };
    // With three layers the valid indexes are 0 to 2, so 3 is the first one past the end. In the
    // file without layers even 0 is out of range.
    const Case cases[] = {
        {"no load call", false, false, 0, true},
        {"no layer info", true, false, 1, true},
        {"index equal to the count", true, true, 3, true},
        {"index past the count", true, true, 40000, true},
        {"negative index", true, true, -1, true},
        {"most negative index", true, true, INT32_MIN, true},
        {"file without layers", true, true, 0, false},
    };
    for (const Case& c : cases) {
        Psd psd = c.layers ? threeLayers() : Psd::rgb(200, 100);
        LayerInfo layer{};
        layer.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
        // Marked so that a position written by mistake shows: a request that cannot be met must
        // leave the caller's layer structure alone.
        layer.left = kUntouched;
        layer.top = kUntouched;
        LoadCall load{};
        load.layerIndex = c.index;
        load.layerInfo = c.withLayerInfo ? &layer : nullptr;
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        const InfoResult r = runInfo(psd.build(), c.withLoadCall ? &load : nullptr);
        ASSERT_EQ(r.result, FLT_SUCCESS) << c.what;
        EXPECT_EQ(r.info.width, 200) << c.what;
        EXPECT_EQ(r.info.height, 100) << c.what;
        // 200 pixels of 24 bits are 600 bytes, already a multiple of 4, so the rows need no
        // padding.
        EXPECT_EQ(r.info.imageSize, 600u * 100u) << c.what;
        EXPECT_EQ(r.info.layers, c.layers ? 3 : 0) << c.what;
        EXPECT_EQ(layer.left, kUntouched) << c.what;
        EXPECT_EQ(layer.top, kUntouched) << c.what;
        EXPECT_EQ(fixture::LiveCounts::now(), before) << c.what;
    }
}

TEST(FileInfoLayers, RequestForALayerGivesItsSizeAndPosition)
{
    struct Case {
        int32_t index;
        int32_t width, height, left, top;
        uint32_t imageSize;
    };
    // The image size is worked out anew from the layer's own width and the merged image's 24 bits:
    // 9 pixels take 27 bytes, padded to 28, for each of 8 rows.
    const Case cases[] = {
        {0, 4, 4, 0, 0, 12 * 4},
        {1, 100, 50, 10, 20, 300 * 50},  // top 20, left 10, bottom 70, right 110
        {2, 9, 8, -7, -5, 28 * 8},
    };
    for (const Case& c : cases) {
        LayerInfo layer{};
        layer.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
        // Five bytes include the NUL. The call fills in the position only, so this name must still
        // be there afterwards.
        std::memcpy(layer.name, "keep", 5);
        LoadCall load{};
        load.layerIndex = c.index;
        load.layerInfo = &layer;
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        const InfoResult r = runInfo(threeLayers().build(), &load);
        ASSERT_EQ(r.result, FLT_SUCCESS) << c.index;
        EXPECT_EQ(r.info.width, c.width) << c.index;
        EXPECT_EQ(r.info.height, c.height) << c.index;
        EXPECT_EQ(r.info.imageSize, c.imageSize) << c.index;
        EXPECT_EQ(layer.left, c.left) << c.index;
        EXPECT_EQ(layer.top, c.top) << c.index;
        EXPECT_STREQ(layer.name, "keep");
        // The merged image's other values stay.
        EXPECT_EQ(r.info.bitsPerPixel, 24);
        EXPECT_EQ(r.info.sixteenBitMarker, 0);
        EXPECT_EQ(r.info.colourSpace, 0);
        EXPECT_EQ(r.info.layers, 3);
        EXPECT_EQ(compressionText(r.info), "Run Length");
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
}

TEST(FileInfoLayers, InvertedRectangleWrapsLikeTheFields)
{
    Psd psd = Psd::rgb(10, 10);
    // In the order top, left, bottom, right, each side lies at one end of the 32-bit range. The
    // true width is 2^32 - 1 and the true height its negative; kept to 32 bits they become -1 and
    // 1.
    psd.layers.push_back(fixture::Layer::at(INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX));
    LayerInfo layer{};
    LoadCall load{};
    load.layerIndex = 0;
    load.layerInfo = &layer;
    const InfoResult r = runInfo(psd.build(), &load);
    ASSERT_EQ(r.result, FLT_SUCCESS);
    EXPECT_EQ(r.info.width, -1);   // INT32_MAX - INT32_MIN, wrapped
    EXPECT_EQ(r.info.height, 1);   // INT32_MIN - INT32_MAX, wrapped
    EXPECT_EQ(layer.left, INT32_MIN);
    EXPECT_EQ(layer.top, INT32_MAX);
}

// The layer request comes last, so when it runs out of memory the caller already has the merged
// image's size and the layer count; only the position stays unwritten.
TEST(FileInfoLayers, FailedAllocationOfTheEntriesIsOutOfMemory)
{
    LayerInfo layer{};
    layer.left = kUntouched;
    LoadCall load{};
    load.layerIndex = 1;
    load.layerInfo = &layer;
    const Bytes bytes = threeLayers().build();
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    krnFaultReset();
    krnFaultSet(KRN_FAULT_ALLOC, 1);
    const InfoResult r = runInfo(bytes, &load);
    // Cleared right after the call, so that the fault cannot reach the checks below or a later
    // test.
    krnFaultReset();
    EXPECT_EQ(r.result, FLT_ERR_NO_MEMORY);
    EXPECT_EQ(r.info.width, 200);  // the merged image's, set before
    EXPECT_EQ(r.info.layers, 3);
    EXPECT_EQ(layer.left, kUntouched);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

TEST(FileInfoLayers, TruncatedLayerRecordsFailTheRequestAndFreeTheEntries)
{
    // Two layers counted, the records cut after 10 bytes; the compression
    // word follows the section.
    Psd psd = Psd::rgb(8, 8);
    fixture::ByteWriter section;
    // The length 12 covers the 2-byte count and the 10 bytes after it, so the section as a whole
    // can still be skipped. A record starts with a rectangle of 16 bytes, so not even the first
    // one is complete.
    section.u32(12).i16(2).zeros(10);
    psd.rawLayerSection = section.data;
    psd.compression = 1;
    psd.rawImageData = Bytes{};
    LayerInfo layer{};
    layer.left = kUntouched;
    LoadCall load{};
    load.layerIndex = 0;
    load.layerInfo = &layer;
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    const InfoResult r = runInfo(psd.build(), &load);
    EXPECT_EQ(r.result, FLT_ERR_READ);
    // The count is taken from the start of the section and is reported even though the records
    // behind it cannot be read.
    EXPECT_EQ(r.info.layers, 2);
    EXPECT_EQ(r.info.width, 8);
    EXPECT_EQ(layer.left, kUntouched);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
    // Without a request the records are not read.
    EXPECT_EQ(runInfo(psd.build()).result, FLT_SUCCESS);
}

TEST(FileInfoLayers, EveryFailedReadIsTruncationAndLeavesNothingBehind)
{
    LayerInfo layer{};
    LoadCall load{};
    load.layerIndex = 2;
    load.layerInfo = &layer;
    Psd psd = threeLayers();
    // The two blocks bring the resource walk into the sweep, and the request for the last layer
    // brings in the reading of all the records before it.
    psd.resources = {block(1000, "ab", 3), resolution(50, 50)};
    MemoryFile file(psd.build());
    // The file stays open through the whole sweep, so it is counted in here and not mistaken for a
    // leak.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    FileInfo info = callerInfo();
    // One open handle serves all the runs, so each starts with the file position where the last
    // one left it. The structure is set back each time, so no value carries over from an earlier
    // run.
    auto run = [&] {
        info = callerInfo();
        FileInfoCall call{file.handle(), &info, &load};
        return fltInfo(&call);
    };
    // A run without a fault must succeed first, so that the errors below can only come from the
    // injected ones.
    ASSERT_EQ(run(), FLT_SUCCESS);
    fixture::sweepFaults(KRN_FAULT_READ, run, [&](int32_t result, int64_t n) {
        EXPECT_EQ(result, FLT_ERR_READ) << "read " << n;
        EXPECT_EQ(fixture::LiveCounts::now(), before) << "read " << n;
    });
    // For seeks only the absence of leaks is required; the result code is not checked.
    fixture::sweepFaults(KRN_FAULT_SEEK, run, [&](int32_t, int64_t n) {
        EXPECT_EQ(fixture::LiveCounts::now(), before) << "seek " << n;
    });
}

}  // namespace

namespace {

TEST(FileInfoRobustness, DamagedFilesAreDescribedOrRefusedWithoutLeaks)
{
    // A small file with every section filled, damaged at random places; with
    // and without a layer request. Runs under the sanitizers in CI.
    Psd psd = threeLayers();
    psd.colourModeData = Bytes(4, 0x10);
    psd.resources = {block(1000, "abc", 9), resolution(50, 72), block(1036, "", 20)};
    psd.flatPlanes(0x40);
    const Bytes original = psd.build();
    // Damage may turn the file into another valid one or into one refused for a known reason; a
    // code outside this list fails the round.
    const int32_t allowed[] = {FLT_SUCCESS, FLT_ERR_READ, FLT_ERR_FORMAT, FLT_ERR_UNSUPPORTED, FLT_ERR_NO_MEMORY};
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    // The seed is fixed and the generator's sequence is set by the standard, so a round number in
    // a failure message leads back to the same damaged file.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        // Each round starts again from the undamaged bytes, so damage does not add up.
        Bytes damaged = original;
        const int changes = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < changes; ++k) {
            // Header fields and section lengths are the interesting targets.
            const size_t at = rng() % 2 == 0 ? rng() % 120 : rng() % damaged.size();
            // About a third of the changes write 0xFF, which turns the top byte of a length into a
            // huge or negative number more often than chance would.
            damaged[at] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
        }
        // About one round in eight also cuts the file, possibly down to nothing. This comes after
        // the changes, so their positions are always inside the full-size copy.
        if (rng() % 8 == 0)
            damaged.resize(rng() % damaged.size());
        LayerInfo layer{};
        LoadCall load{};
        // 0 to 3, so in the undamaged layout one request in four is for a layer past the end.
        load.layerIndex = static_cast<int32_t>(rng() % 4);
        load.layerInfo = &layer;
        const InfoResult r = runInfo(damaged, rng() % 2 ? &load : nullptr);
        ASSERT_NE(std::find(std::begin(allowed), std::end(allowed), r.result), std::end(allowed))
            << "round " << round << ": " << r.result;
    }
    // Compared once after all the rounds, so anything left behind by any one of them shows here.
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

}  // namespace
