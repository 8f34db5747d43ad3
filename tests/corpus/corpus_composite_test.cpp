// The merged image of real files, and of a few built ones for modes the
// sample corpus lacks, compared with what two independent readers decode:
// psd-tools (tests/peers/psd_tools_composite.py) and ImageMagick.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "psd/psd_layout.h"
#include "tests/support/composite_decode.h"
#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/peer_process.h"
#include "testing/psd_builder.h"

#ifndef PSDFILTER_SOURCE_DIR
#define PSDFILTER_SOURCE_DIR "."
#endif

namespace {

using fixture::Bytes;
using fixture::executable;
using fixture::kPeerConvert;
using fixture::kPeerPython;

// Runs a program and returns its standard output (empty on failure).
Bytes run(const std::vector<std::string>& argv)
{
    const std::string out = fixture::runProgram(argv);
    return Bytes(out.begin(), out.end());
}

// What psd-tools decodes of one file.
struct PsdToolsImage {
    bool ok = false;
    std::string error;
    int mode = 0, depth = 0, channels = 0;
    uint32_t width = 0, height = 0;
    Bytes planes;  // every stored channel, planar
    Bytes rgb;     // CMYK and Lab: psd-tools' RGB rendering
};

// Decodes all files with one run of the psd-tools peer.
std::vector<PsdToolsImage> decodeWithPsdTools(const std::vector<std::string>& paths)
{
    std::vector<PsdToolsImage> images(paths.size());
    char pattern[] = "/tmp/psdpeer-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir)
        return images;
    const std::string script = std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/psd_tools_composite.py";
    std::vector<std::string> argv = {kPeerPython, script, dir};
    argv.insert(argv.end(), paths.begin(), paths.end());
    run(argv);
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string base = std::string(dir) + "/" + std::to_string(i);
        PsdToolsImage& image = images[i];
        Bytes text;
        try {
            text = fixture::readFile(base + ".txt");
        } catch (...) {
            image.error = "no answer";
            continue;
        }
        std::istringstream line(std::string(text.begin(), text.end()));
        std::string status;
        line >> status;
        if (status == "ok") {
            line >> image.mode >> image.depth >> image.channels >> image.width >> image.height;
            image.ok = true;
            image.planes = fixture::readFile(base + ".planes");
            if (image.mode == 4 || image.mode == 9)
                image.rgb = fixture::readFile(base + ".rgb");
        } else {
            image.error = std::string(text.begin(), text.end());
        }
        std::remove((base + ".txt").c_str());
        std::remove((base + ".planes").c_str());
        std::remove((base + ".rgb").c_str());
    }
    ::rmdir(dir);
    return images;
}

// ImageMagick's decode of the merged image ([0]) with `options` (words
// separated by spaces), ending in the raw output form.
Bytes decodeWithImageMagick(const std::string& path, const std::string& options)
{
    std::vector<std::string> argv = {kPeerConvert, "-define", "psd:alpha-unblend=off", path + "[0]"};
    std::istringstream words(options);
    for (std::string word; words >> word;)
        argv.push_back(word);
    return run(argv);
}

// The depth fltInfo reports for a file.
int32_t reportedDepth(int mode, int depth, int channels)
{
    if (mode == psd::kModeGrayscale || mode == psd::kModeDuotone)
        return depth == 16 ? 16 : 8;
    if (mode == psd::kModeCmyk)
        return 24;
    if (mode == psd::kModeLab)
        return 8 * channels;
    return depth * channels;
}

// Our rows, each cut to the bytes its pixels take.
Bytes packedRows(const fixture::DecodedRows& decoded, size_t rowBytes)
{
    Bytes out;
    for (const Bytes& row : decoded.rows)
        out.insert(out.end(), row.begin(), row.begin() + static_cast<long>(rowBytes));
    return out;
}

// The first `samples` channels of psd-tools' planes, interleaved as a target
// row holds them.
Bytes interleave(const PsdToolsImage& image, int samples)
{
    const size_t sampleBytes = image.depth == 16 ? 2 : 1;
    const size_t planeRow = (size_t(image.depth) * image.width + 7) / 8;
    const size_t plane = planeRow * image.height;
    if (image.depth == 1)
        return Bytes(image.planes.begin(), image.planes.begin() + static_cast<long>(plane));
    Bytes out(size_t(image.width) * image.height * sampleBytes * size_t(samples));
    size_t at = 0;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x)
            for (int c = 0; c < samples; ++c)
                for (size_t b = 0; b < sampleBytes; ++b)
                    out[at++] = image.planes[size_t(c) * plane + y * planeRow + x * sampleBytes + b];
    return out;
}

// The mean absolute difference between two byte strings of equal length.
double meanDifference(const Bytes& a, const Bytes& b)
{
    double sum = 0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return n ? sum / double(n) : 0;
}

// The largest difference between two byte strings of equal length.
int maxDifference(const Bytes& a, const Bytes& b)
{
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

Bytes indexedToRgb(const Bytes& indices, const std::string& path)
{
    const Bytes file = fixture::readFile(path);
    Bytes rgb;
    for (uint8_t i : indices) {
        rgb.push_back(file.at(psd::kPaletteOffset + i));
        rgb.push_back(file.at(psd::kPaletteOffset + 256 + i));
        rgb.push_back(file.at(psd::kPaletteOffset + 512 + i));
    }
    return rgb;
}

// Pillow's RGB rendering of the merged image (for indexed files, which this
// ImageMagick refuses).
Bytes decodeWithPillow(const std::string& path)
{
    return run({kPeerPython, "-c",
                "import sys; from PIL import Image; "
                "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(\"RGB\").tobytes())",
                path});
}

// The shape of a file, as its header gives it.
struct FileShape {
    int mode = 0, depth = 0, channels = 0;
    uint32_t width = 0, height = 0;
};

FileShape shapeOf(const std::string& path)
{
    const Bytes file = fixture::readFile(path);
    FileShape shape;
    if (file.size() < 26)
        return shape;
    auto u16 = [&](size_t at) { return (file[at] << 8) | file[at + 1]; };
    auto u32 = [&](size_t at) { return (uint32_t(u16(at)) << 16) | uint32_t(u16(at + 2)); };
    shape.channels = static_cast<int16_t>(u16(12));
    shape.height = u32(14);
    shape.width = u32(18);
    shape.depth = u16(22);
    shape.mode = u16(24);
    return shape;
}

// Whether the version-information resource (1057) says the merged image is
// not the real composite (a file saved without maximum compatibility).
bool placeholderMergedImage(const std::string& path)
{
    const Bytes file = fixture::readFile(path);
    auto u32 = [&](size_t at) -> uint64_t {
        if (at + 4 > file.size())
            return 0;
        return (uint64_t(file[at]) << 24) | (uint64_t(file[at + 1]) << 16) | (uint64_t(file[at + 2]) << 8) | file[at + 3];
    };
    size_t at = 30 + u32(26);
    const size_t end = at + 4 + u32(at);
    at += 4;
    while (at + 12 <= end && end <= file.size()) {
        const bool versionInfo = std::equal(file.begin() + long(at), file.begin() + long(at) + 4, "8BIM") &&
                                 file[at + 4] == 0x04 && file[at + 5] == 0x21;
        const size_t nameLength = file[at + 6];
        const size_t sizeAt = at + 6 + ((1 + nameLength + 1) & ~size_t(1));
        const uint64_t size = u32(sizeAt);
        if (versionInfo && size >= 5 && sizeAt + 9 <= file.size())
            return file[sizeAt + 4 + 4] == 0;
        at = sizeAt + 4 + ((size + 1) & ~uint64_t(1));
    }
    return false;
}

// Which peers a file was compared with.
struct PeerTally {
    std::vector<std::string> psdToolsCannotRead;
    std::vector<std::string> magickCannotRead;
    std::vector<std::string> magickComposesLayers;
};

// psd-tools' float samples (big-endian, as stored) delivered as the filter
// delivers them: value x 255 (8-bit targets) or x 65535 (16-bit, high byte
// first), clamped, NaN 0; the first `samples` channels interleaved.
Bytes floatsAsTarget(const PsdToolsImage& image, int samples, bool sixteen)
{
    const size_t plane = size_t(image.width) * image.height * 4;
    Bytes out;
    for (size_t i = 0; i < size_t(image.width) * image.height; ++i) {
        for (int c = 0; c < samples; ++c) {
            const uint8_t* p = image.planes.data() + size_t(c) * plane + 4 * i;
            const uint32_t bits = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
            float v = 0;
            std::memcpy(&v, &bits, 4);
            v = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
            if (sixteen) {
                const auto w = static_cast<uint16_t>(v * 65535.0f);
                out.push_back(static_cast<uint8_t>(w >> 8));
                out.push_back(static_cast<uint8_t>(w));
            } else {
                out.push_back(static_cast<uint8_t>(v * 255.0f));
            }
        }
    }
    return out;
}

// The largest difference between two strings of big-endian 16-bit samples.
int maxDifference16(const Bytes& a, const Bytes& b)
{
    int worst = 0;
    for (size_t i = 0; i + 1 < std::min(a.size(), b.size()); i += 2)
        worst = std::max(worst, std::abs(((a[i] << 8) | a[i + 1]) - ((b[i] << 8) | b[i + 1])));
    return worst;
}

// 32-bit files into the 8- and 16-bit targets they take: within 1 of
// psd-tools' floats scaled as the filter scales them.
void compareFloatsWithPsdTools(const std::string& path, const FileShape& shape, const PsdToolsImage& peer)
{
    const int samples = shape.mode == psd::kModeRgb ? std::min(shape.channels, 4) : 1;
    for (const bool sixteen : {false, true}) {
        if (sixteen && samples == 4)
            continue;  // no 64-bit target
        const int32_t bits = samples * (sixteen ? 16 : 8);
        SCOPED_TRACE(bits);
        fixture::DecodeOptions options;
        options.bitsPerPixel = bits;
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        const fixture::DecodedRows ours = fixture::decodeComposite(path, options);
        EXPECT_EQ(fixture::LiveCounts::now(), before);
        ASSERT_EQ(ours.result, FLT_SUCCESS);
        ASSERT_EQ(ours.rows.size(), shape.height);
        const Bytes image = packedRows(ours, size_t(shape.width) * size_t(bits / 8));
        if (!peer.ok)
            continue;
        const Bytes expected = floatsAsTarget(peer, samples, sixteen);
        ASSERT_EQ(image.size(), expected.size());
        EXPECT_LE(sixteen ? maxDifference16(image, expected) : maxDifference(image, expected), 1) << "psd-tools";
    }
}

// Compares our merged image of one file with the peers'.
void compareWithPeers(const std::string& path, const PsdToolsImage& peer, bool haveMagick, PeerTally* tally)
{
    const FileShape shape = shapeOf(path);
    if (shape.depth == 32) {
        if (!peer.ok)
            tally->psdToolsCannotRead.push_back(path + ": " + peer.error);
        compareFloatsWithPsdTools(path, shape, peer);
        return;
    }
    const int clamped = std::min(shape.channels, shape.mode == psd::kModeCmyk ? 5 : 4);
    const int32_t bits = reportedDepth(shape.mode, shape.depth, clamped);
    fixture::DecodeOptions options;
    options.bitsPerPixel = bits;
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    const fixture::DecodedRows ours = fixture::decodeComposite(path, options);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
    ASSERT_EQ(ours.result, FLT_SUCCESS);
    ASSERT_EQ(ours.rows.size(), shape.height);
    // The same rows through the filter's entry point.
    fixture::LoadOptions load;
    load.bitsPerPixel = bits;
    const fixture::LoadedImage loaded = fixture::loadWithFltLoad(path, load);
    EXPECT_EQ(loaded.rows.result, FLT_SUCCESS) << "fltLoad";
    EXPECT_TRUE(loaded.rows.rows == ours.rows) << "fltLoad";
    const size_t pixels = size_t(shape.width) * shape.height;
    const size_t rowBytes = (size_t(shape.width) * size_t(bits) + 7) / 8;
    const Bytes image = packedRows(ours, rowBytes);
    if (!peer.ok)
        tally->psdToolsCannotRead.push_back(path + ": " + peer.error);
    // ImageMagick renders the layers instead when the file says its merged
    // image is only a placeholder (saved without maximum compatibility).
    bool magick = haveMagick;
    if (magick && placeholderMergedImage(path)) {
        tally->magickComposesLayers.push_back(path);
        magick = false;
    }

    if (shape.mode == psd::kModeCmyk || shape.mode == psd::kModeLab) {
        // Colour conversion differs between readers. CMYK: every reader uses
        // the plain ink model, so within 2. Lab: the peers differ from each
        // other by up to 30 (mean 2.9) on the corpus' Lab file, from white
        // point and gamut clipping; within 40, and 4 on average.
        const bool lab = shape.mode == psd::kModeLab;
        const int kTolerance = lab ? 40 : 2;
        const double kMeanTolerance = lab ? 4.0 : 1.0;
        Bytes rgb;
        for (size_t i = 0; i < pixels; ++i)
            for (size_t c = 0; c < 3; ++c)
                rgb.push_back(image[i * size_t(bits / 8) + c]);
        if (peer.ok) {
            ASSERT_EQ(peer.rgb.size(), pixels * 3);
            std::printf("%s: psd-tools differs by at most %d, %.2f on average\n", path.c_str(),
                        maxDifference(rgb, peer.rgb), meanDifference(rgb, peer.rgb));
            EXPECT_LE(maxDifference(rgb, peer.rgb), kTolerance) << "psd-tools";
            EXPECT_LE(meanDifference(rgb, peer.rgb), kMeanTolerance) << "psd-tools";
        }
        if (magick) {
            const Bytes theirs = decodeWithImageMagick(path, "-colorspace sRGB -alpha off -depth 8 rgb:-");
            ASSERT_EQ(theirs.size(), pixels * 3);
            std::printf("%s: ImageMagick differs by at most %d, %.2f on average\n", path.c_str(),
                        maxDifference(rgb, theirs), meanDifference(rgb, theirs));
            EXPECT_LE(maxDifference(rgb, theirs), kTolerance) << "ImageMagick";
            EXPECT_LE(meanDifference(rgb, theirs), kMeanTolerance) << "ImageMagick";
        }
        return;
    }

    const int samples = bits == 1 ? 1 : bits / (shape.depth == 16 ? 16 : 8);
    if (peer.ok) {
        EXPECT_EQ(image, interleave(peer, samples)) << "psd-tools";
    }
    if (!magick)
        return;
    const std::string depth = shape.depth == 16 ? "-depth 16 -endian MSB " : "-depth 8 ";
    Bytes theirs, expected = image;
    if (shape.mode == psd::kModeBitmap) {
        // ImageMagick gives gray levels: a set bit is black.
        theirs = decodeWithImageMagick(path, "-depth 8 gray:-");
        expected.clear();
        for (uint32_t y = 0; y < shape.height; ++y)
            for (uint32_t x = 0; x < shape.width; ++x)
                expected.push_back((image[y * rowBytes + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255);
    } else if (shape.mode == psd::kModeIndexed) {
        expected = indexedToRgb(image, path);
        theirs = decodeWithImageMagick(path, "-alpha off -depth 8 rgb:-");
        if (theirs.empty()) {
            tally->magickCannotRead.push_back(path + " (compared with Pillow)");
            theirs = decodeWithPillow(path);
        }
    } else if (samples == 1) {
        theirs = decodeWithImageMagick(path, "-alpha off " + depth + "gray:-");
    } else {
        // The colour channels; ImageMagick does not hand over a layered
        // file's fourth merged channel as stored, psd-tools checked it above.
        theirs = decodeWithImageMagick(path, "-alpha off " + depth + "rgb:-");
        if (samples == 4) {
            expected.clear();
            for (size_t i = 0; i < pixels; ++i)
                expected.insert(expected.end(), image.begin() + static_cast<long>(4 * i),
                                image.begin() + static_cast<long>(4 * i + 3));
        }
    }
    if (theirs.empty()) {
        tally->magickCannotRead.push_back(path);
    } else {
        EXPECT_EQ(expected, theirs) << "ImageMagick";
    }
}

void printTally(const PeerTally& tally)
{
    for (const std::string& line : tally.psdToolsCannotRead)
        std::printf("psd-tools cannot read %s\n", line.c_str());
    for (const std::string& line : tally.magickCannotRead)
        std::printf("ImageMagick cannot read %s\n", line.c_str());
    for (const std::string& line : tally.magickComposesLayers)
        std::printf("ImageMagick composes the layers of %s (placeholder merged image)\n", line.c_str());
}

bool supportedMode(int mode)
{
    return mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 8 || mode == 4 || mode == 9;
}

TEST(CorpusComposite, MergedImagesEqualPsdToolsAndImageMagick)
{
    PSD_REQUIRE_CORPUS(corpus);
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools is not installed for " << kPeerPython;
    const bool haveMagick = executable(kPeerConvert);
    std::vector<std::string> paths;
    for (const fixture::CatalogRow& row : fixture::readCatalog(corpus)) {
        const std::string& name = row.at("path");
        if (name.find("crash-") != std::string::npos || !supportedMode(std::stoi(row.at("mode"))))
            continue;
        const int mode = std::stoi(row.at("mode"));
        const int channels = std::stoi(row.at("channels"));
        const int32_t bits = reportedDepth(mode, std::stoi(row.at("depth")), std::min(channels, mode == 4 ? 5 : 4));
        if (bits > 48 && std::stoi(row.at("depth")) != 32)
            continue;  // 16-bit RGB with alpha: 64 bits a pixel is no target depth
        paths.push_back(corpus + "/" + name);
    }
    ASSERT_FALSE(paths.empty());
    const std::vector<PsdToolsImage> peers = decodeWithPsdTools(paths);
    PeerTally tally;
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        compareWithPeers(paths[i], peers[i], haveMagick, &tally);
    }
    printTally(tally);
}

TEST(CorpusComposite, BrokenFilesAreRefusedOrDecodedWithoutHarm)
{
    PSD_REQUIRE_CORPUS(corpus);
    for (const fixture::CatalogRow& row : fixture::readCatalog(corpus)) {
        const std::string& name = row.at("path");
        if (name.find("crash-") == std::string::npos)
            continue;
        SCOPED_TRACE(name);
        const int mode = std::stoi(row.at("mode"));
        fixture::DecodeOptions options;
        options.bitsPerPixel = reportedDepth(mode, std::stoi(row.at("depth")), std::min(std::stoi(row.at("channels")), 4));
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        const fixture::DecodedRows ours = fixture::decodeComposite(corpus + "/" + name, options);
        EXPECT_EQ(fixture::LiveCounts::now(), before);
        EXPECT_LT(ours.result, 0);
    }
}

TEST(CorpusComposite, BuiltBitmapAndGrayFilesEqualThePeers)
{
    // The corpus has no bitmap-mode file: build some, raw and packed. psd-tools
    // sizes a packed 1-bit row as floor(width / 8) bytes, so it reads only
    // widths that are multiples of 8; ImageMagick reads them all.
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools is not installed for " << kPeerPython;
    std::vector<fixture::Psd> files;
    std::vector<bool> psdToolsReads;
    for (uint16_t compression : {0, 1}) {
        for (uint32_t width : {40u, 37u}) {
            fixture::Psd bitmap = fixture::Psd::bitmap(width, 9);
            Bytes bits(bitmap.planeRowBytes() * 9);
            for (size_t i = 0; i < bits.size(); ++i)
                bits[i] = static_cast<uint8_t>(i * 73 + (i % 5 == 0 ? 0xFF : 0x0F));
            bitmap.planes = {bits};
            bitmap.compression = compression;
            files.push_back(bitmap);
            psdToolsReads.push_back(width % 8 == 0);
        }
        fixture::Psd gray = fixture::Psd::gray(13, 7, 16);
        Bytes samples(gray.planeRowBytes() * 7);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<uint8_t>(i * 29);
        gray.planes = {samples};
        gray.compression = compression;
        files.push_back(gray);
        psdToolsReads.push_back(true);
    }
    std::vector<std::unique_ptr<fixture::TempFile>> temps;
    std::vector<std::string> paths;
    for (const fixture::Psd& psd : files) {
        temps.push_back(std::make_unique<fixture::TempFile>(psd.build()));
        paths.push_back(temps.back()->path());
    }
    const std::vector<PsdToolsImage> peers = decodeWithPsdTools(paths);
    PeerTally tally;
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i);
        if (psdToolsReads[i] || files[i].compression == 0) {
            ASSERT_TRUE(peers[i].ok) << peers[i].error;
        }
        compareWithPeers(paths[i], peers[i], executable(kPeerConvert), &tally);
    }
    EXPECT_TRUE(tally.magickCannotRead.empty());
}

}  // namespace
