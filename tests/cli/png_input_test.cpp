// PNG files as inputs of an encode: whatever a valid PNG carries beside its
// pixels (text, profiles of any size, a colour image's suggested palette)
// is stepped over, a damaged one is refused, and every refusal says in
// words what is wrong with the file.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "tests/support/png_bytes.h"
#include "tests/support/tool_run.h"
#include "testing/psd_builder.h"

namespace {

using namespace tooltest;
using fixture::Bytes;
using fixture::PngChunk;

// Builds a chunk of whatever type it is given, not text alone: the cases also pass it iCCP, PLTE
// and an invented ZZZZ.
PngChunk textChunk(const std::string& type, const Bytes& data)
{
    return PngChunk{type, data};
}

Bytes repeated(size_t count, uint8_t value)
{
    return Bytes(count, value);
}

// compressBound gives the worst-case size to allocate; compress2 then overwrites `size` with the
// bytes it really wrote, and the resize cuts the unused tail. A long run of one value shrinks
// about a thousandfold, so 50 MB of text becomes a chunk of some 50 KB.
Bytes zlibOf(const Bytes& bytes)
{
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes out(size);
    compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 9);
    out.resize(size);
    return out;
}

// Takes the left side by value, so a chunk's parts can be chained in one expression without
// changing any of them.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The 4 x 2 RGB PNG every case starts from.
const Bytes kRows = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120,
                     15, 25, 35, 45, 55, 65, 75, 85, 95, 105, 115, 125};

// Width 4, height 2, 8 bits a sample, colour type 2 (RGB): two rows of 12 bytes, the 24 of kRows.
Bytes rgbPng(const std::vector<PngChunk>& extra = {})
{
    return fixture::makePng(4, 2, 8, 2, kRows, extra);
}

// The PNG with the checksum of every chunk of `type` made wrong.
Bytes withBadChecksums(Bytes png, const std::string& type)
{
    // Starts past the 8-byte signature. A chunk is length, type, data and checksum, 12 bytes
    // beside its data. IHDR, with 13 bytes of data, starts at 8, has its checksum at 8 + 8 + 13 =
    // 29, and the next chunk starts at 33. The lengths are taken as they stand, so the input must
    // be a well-formed PNG.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 |
                                png[at + 3];
        if (std::string(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8) == type)
            png[at + 8 + length] ^= 0xFF;
        at += 12 + length;
    }
    return png;
}

TEST(CliPngInput, WhatAValidPngCarriesBesideItsPixelsIsSteppedOver)
{
    WorkDir dir;
    struct Case {
        const char* what;
        Bytes png;
    };
    // In zTXt and iCCP the first zero ends the keyword and the second names the compression
    // method, deflate. The palette's 900 bytes are 300 entries of three; in an RGB image a palette
    // is only a suggestion, while the next test has the same count refused in an image that needs
    // it.
    const std::vector<Case> cases = {
        {"a 50 MB text chunk", rgbPng({textChunk("tEXt", bytesOf(std::string("Comment") + '\0') +
                                                             repeated(50'000'000, 'x'))})},
        {"compressed text of 50 MB", rgbPng({textChunk("zTXt", bytesOf(std::string("Comment") + '\0' + '\0') +
                                                                   zlibOf(repeated(50'000'000, 'x')))})},
        {"a 50 MB ICC profile", rgbPng({textChunk("iCCP", bytesOf(std::string("big") + '\0' + '\0') +
                                                              zlibOf(repeated(50'000'000, 7)))})},
        {"many text chunks", rgbPng(std::vector<PngChunk>(
                                 40, textChunk("tEXt", bytesOf(std::string("Note") + '\0') + repeated(2'000'000, 'y'))))},
        {"a suggested palette of 300 entries", rgbPng({textChunk("PLTE", repeated(900, 0))})},
        {"a damaged text chunk", withBadChecksums(rgbPng({textChunk("tEXt", bytesOf("a\0b"))}), "tEXt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::writeFile(dir / "in.png", c.png);
        const ToolRun run = runTool({"encode", dir / "in.png", dir / "out.psd"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.err.empty()) << run.err;
        // The right pixels alone would not show that the extra data was stepped over; a run that
        // held it all in memory would give them too.
        EXPECT_LT(run.peakKilobytes, peakBoundKilobytes(60));
        psdfilter_document* doc = nullptr;
        ASSERT_EQ(psdfilter_open((dir / "out.psd").c_str(), &doc), PSDFILTER_OK);
        Bytes pixels(kRows.size());
        // 12 is the row stride: 4 pixels of 3 bytes.
        EXPECT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGB8, pixels.data(), 12), PSDFILTER_OK);
        psdfilter_close(doc);
        EXPECT_EQ(pixels, kRows);
    }
}

TEST(CliPngInput, ADamagedPngIsRefusedInWords)
{
    WorkDir dir;
    Bytes badAdler = rgbPng();
    struct Case {
        const char* what;
        Bytes png;
        const char* words;
    };
    // A capital first letter marks a chunk as critical, so ZZZZ may not be skipped as an unknown
    // tEXt-style chunk could be. Bytes of 0x55 cannot begin a zlib stream, whose first byte must
    // name method 8 in its low four bits.
    const std::vector<Case> cases = {
        {"every IDAT checksum wrong", withBadChecksums(rgbPng(), "IDAT"),
         "the checksum (CRC) of the PNG's IDAT chunk does not match its data: the file is damaged"},
        {"the header's checksum wrong", withBadChecksums(rgbPng(), "IHDR"),
         "the checksum (CRC) of the PNG's IHDR chunk does not match its data: the file is damaged"},
        {"a palette image with 300 entries",
         fixture::makePng(2, 1, 8, 3, {0, 1}, {textChunk("PLTE", repeated(900, 5))}),
         "the PNG's palette (PLTE) has 300 entries; a PNG's palette has 1 to 256"},
        {"a critical chunk nobody knows", rgbPng({textChunk("ZZZZ", repeated(4, 1))}),
         "the PNG has a critical chunk \"ZZZZ\" that this reader does not know"},
        {"damaged image data", fixture::makePngWithData(4, 2, 8, 2, repeated(40, 0x55)),
         "the PNG's compressed image data (IDAT) are damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::writeFile(dir / "in.png", c.png);
        const ToolRun run = runTool({"encode", dir / "in.png", dir / "out.psd"});
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> lines = run.errLines();
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find(c.words), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("non-recoverable"), std::string::npos) << lines[0];
        // The cases share one folder, so an output left by an earlier case would fail here too.
        EXPECT_FALSE(fs::exists(dir / "out.psd"));
    }
}

}  // namespace

#endif
