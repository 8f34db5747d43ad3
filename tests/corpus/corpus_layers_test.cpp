// Every layer of the sample files, in every colour mode the filter composes
// (grayscale, duotone, RGB, CMYK, Lab), at 8, 16 and 32 bits, PSD and PSB,
// layers in the layer information or in an Lr16 / Lr32 block, channels raw,
// PackBits, ZIP or ZIP with prediction: loaded through fltLoad and compared
// with what psd-tools decodes of the same record (tests/peers/
// psd_tools_layer_planes.py): count, rectangle, name, opacity, clipping,
// blend key, pixels and transparency. Samples are compared exactly at 8 and
// 16 bits and within 1 for 32-bit floats; CMYK through the ink formula
// within 2, Lab within the colour conversions' tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/peer_process.h"
#include "tests/support/toolkit_bitmaps.h"
#include "toolkit/toolkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fixture::fromHex;

// Expected values come from a separate psd-tools process: peerLayers runs it once per file and
// parses its text into PeerLayer records. The test then asks fltInfo about the file and each layer
// through describe, and compareLayer loads the same index through fltLoad, with keepRow gathering
// the rows into a LoadedLayer. The expected* helpers turn the stored planes into the bytes the
// filter should deliver, and differences reduces the two sides to a worst and a mean error. A
// Tally runs through all files, so the test also fails when too little was compared.
struct PeerLayer {
    int32_t index = 0;
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    int32_t opacity = 0, clipping = 0;
    std::string blendKey;
    std::string name;
    std::map<int16_t, Bytes> planes;  // ids -1 .. 3, samples as stored
    Bytes rgb;                        // Lab: psd-tools' RGB
    // Can be zero or negative, since the rectangle is taken as reported. Callers clamp it or test
    // it before casting to size_t, where a negative value would become huge.
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
};

// What psd-tools reads of every layer record of the file.
bool peerLayers(const std::string& path, int32_t* count, std::vector<PeerLayer>* layers)
{
    const std::string script = std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/psd_tools_layer_planes.py";
    int status = -1;
    const std::string output = fixture::runProgram({fixture::kPeerPython, script, path}, &status);
    if (status != 0)
        return false;
    std::istringstream lines(output);
    std::string line, word;
    // The first line must read like "count 3". The number is stored before the word is checked, so
    // *count means nothing when this returns false.
    if (!std::getline(lines, line) || !(std::istringstream(line) >> word >> *count) || word != "count")
        return false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        PeerLayer l;
        std::string blend, name, planes, rgb;
        // Eleven fields separated by white space. Blend key and name travel as hex so that a space
        // inside a name can't split the line, and "-" marks an empty field, which extraction would
        // otherwise skip over.
        if (!(fields >> l.index >> l.top >> l.left >> l.bottom >> l.right >> l.opacity >> l.clipping >> blend >> name >>
              planes >> rgb))
            return false;
        const Bytes blendBytes = fromHex(blend);
        l.blendKey.assign(blendBytes.begin(), blendBytes.end());
        const Bytes nameBytes = name == "-" ? Bytes{} : fromHex(name);
        l.name.assign(nameBytes.begin(), nameBytes.end());
        if (planes != "-") {
            std::istringstream list(planes);
            std::string entry;
            // Entries look like "-1:ff80,0:0010": split at the commas, then at the colon, giving
            // plane -1 the bytes ff 80 and plane 0 the bytes 00 10.
            while (std::getline(list, entry, ',')) {
                const size_t colon = entry.find(':');
                l.planes[static_cast<int16_t>(std::stoi(entry.substr(0, colon)))] = fromHex(entry.substr(colon + 1));
            }
        }
        if (rgb != "-")
            l.rgb = fromHex(rgb);
        layers->push_back(std::move(l));
    }
    // Output that stops early must not pass for a shorter layer list. The check needs *layers to
    // be empty on entry, because records are appended.
    return static_cast<int32_t>(layers->size()) == *count;
}

struct Described {
    int32_t result = 0;
    FileInfo info{};
    LayerInfo layer{};
};

// With an index the call describes that layer and fills d.layer; without one it describes the
// file.
Described describe(const std::string& path, std::optional<int32_t> index = std::nullopt)
{
    Described d;
    d.layer.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    LoadCall load{};
    load.layerIndex = index.value_or(0);
    load.layerInfo = &d.layer;
    const int32_t file = krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    // result stays 0 here, which is not FLT_SUCCESS (1), so the caller's assertion reports a file
    // that can't be opened.
    if (file < 0)
        return d;
    FileInfoCall call{file, &d.info, index ? &load : nullptr};
    d.result = fltInfo(&call);
    krnFileClose(file);
    return d;
}

// Owns both bitmaps until it goes out of scope. It is handed around by pointer, also as the
// callback data, so that one destructor frees them.
struct LoadedLayer {
    int32_t result = 0;
    BitmapHandle target{};
    BitmapHandle alpha{};
    LayerInfo info{};
    Bytes pixels;
    int32_t rows = 0;
    size_t rowBytes = 0;
    ~LoadedLayer()
    {
        krnBitmapFree(&target);
        krnBitmapFree(&alpha);
    }
};

int32_t keepRow(void*, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, void* data)
{
    auto* loaded = static_cast<LoadedLayer*>(data);
    // Copies only the bytes that hold pixels, so row padding never reaches the comparison.
    // rowBytes must therefore be set before fltLoad starts calling back.
    loaded->pixels.insert(loaded->pixels.end(), row, row + loaded->rowBytes);
    ++loaded->rows;
    return 1;
}

void loadLayer(const std::string& path, const PeerLayer& peer, int32_t bitsPerPixel, LoadedLayer* loaded)
{
    krnBitmapInit(&loaded->target, FLT_BITMAP_SIZE_TAG, std::max(peer.width(), 0), std::max(peer.height(), 0),
                  bitsPerPixel);
    // Unpadded length: 5 pixels at 24 bits give 15 bytes, at 48 bits 30.
    loaded->rowBytes = size_t(std::max(peer.width(), 0)) * size_t(bitsPerPixel / 8);
    loaded->info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    loaded->info.alphaBitmap = &loaded->alpha;
    LoadCall call{};
    call.fileName = path.c_str();
    call.bitmap = &loaded->target;
    call.rowCallback = keepRow;
    call.callbackData = loaded;
    call.layerIndex = peer.index;
    call.layerInfo = &loaded->info;
    loaded->result = fltLoad(&call);
}

// A stored sample (big-endian, `depth` bits) at 8 bits: 16-bit v * 255 /
// 65535, floats x 255, both truncated and the floats clamped, NaN 0.
uint8_t to8(const uint8_t* p, int depth)
{
    // 32768 becomes 127 (127.5 truncated) and 65535 becomes 255. The largest product, 65535 * 255,
    // still fits in 32 bits.
    if (depth == 16)
        return static_cast<uint8_t>(((uint32_t{p[0]} << 8) | p[1]) * 255u / 65535u);
    if (depth == 32) {
        // Shifts build the value the same way on any host byte order; memcpy then reinterprets the
        // bits without breaking the aliasing rules.
        const uint32_t bits = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        float v = 0;
        std::memcpy(&v, &bits, 4);
        // The comparison is false for NaN, which therefore takes the 0 branch; converting NaN to
        // an integer would be undefined.
        v = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
        return static_cast<uint8_t>(v * 255.0f);
    }
    return *p;
}

// The same at 16 bits: as stored, or floats x 65535; big-endian.
void to16(const uint8_t* p, int depth, uint8_t* out)
{
    if (depth == 16) {
        out[0] = p[0];
        out[1] = p[1];
        return;
    }
    // Any depth other than 16 is read as a 4-byte float, so this must not be called for 8-bit
    // samples. compareLayer asks for 16-bit targets only when the depth isn't 8.
    const uint32_t bits = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    float v = 0;
    std::memcpy(&v, &bits, 4);
    v = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
    // 0.5 gives 32767.5, truncated to 32767 and written as 7F FF.
    const auto w = static_cast<uint16_t>(v * 65535.0f);
    out[0] = static_cast<uint8_t>(w >> 8);
    out[1] = static_cast<uint8_t>(w);
}

// The rows fltLoad must deliver for a layer of a gray or RGB file at 8 or 16
// bits a sample: the colour channels interleaved.
Bytes expectedColour(const PeerLayer& peer, int channels, int depth, bool sixteen)
{
    // Needs a positive rectangle and every colour plane present: at() throws for a missing one.
    // compareLayer deals with both cases before it calls here.
    const size_t pixels = size_t(peer.width()) * size_t(peer.height());
    const size_t stored = size_t(depth / 8);
    Bytes out;
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Planes are stored one after another, the output is by pixel: two RGB pixels come out
            // as r0 g0 b0 r1 g1 b1.
            const uint8_t* p = peer.planes.at(static_cast<int16_t>(c)).data() + i * stored;
            if (sixteen) {
                uint8_t two[2];
                to16(p, depth, two);
                out.insert(out.end(), two, two + 2);
            } else {
                out.push_back(to8(p, depth));
            }
        }
    }
    return out;
}

// CMYK through the ink formula, from the channels at 8 bits (255 no ink).
Bytes expectedCmyk(const PeerLayer& peer, int depth)
{
    const size_t pixels = size_t(peer.width()) * size_t(peer.height());
    const size_t stored = size_t(depth / 8);
    Bytes out;
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t black = to8(peer.planes.at(3).data() + i * stored, depth);
        for (int c = 0; c < 3; ++c) {
            const uint32_t light = to8(peer.planes.at(static_cast<int16_t>(c)).data() + i * stored, depth);
            // Adding 127 rounds to the nearest level: light 201 with black 128 gives 25728 / 255 =
            // 100.9, stored as 101 rather than 100. With no ink at all, 255 and 255 stay 255.
            out.push_back(static_cast<uint8_t>((light * black + 127) / 255));
        }
    }
    return out;
}

// One byte a pixel whatever the colour target, because the transparency is compared at 8 bits for
// 16-bit loads too.
Bytes expectedAlpha(const PeerLayer& peer, int depth)
{
    const Bytes& plane = peer.planes.at(-1);
    Bytes out;
    for (size_t i = 0; i + size_t(depth / 8) <= plane.size(); i += size_t(depth / 8))
        out.push_back(to8(plane.data() + i, depth));
    return out;
}

// Largest and mean absolute difference of two sample strings (2 bytes a
// sample when `sixteen`).
std::pair<int32_t, double> differences(const Bytes& a, const Bytes& b, bool sixteen)
{
    int32_t worst = 0;
    double sum = 0;
    size_t n = 0;
    const size_t step = sixteen ? 2 : 1;
    // Stops at the end of the shorter string and ignores the rest, so a length mismatch has to be
    // caught by the caller's own size check.
    for (size_t i = 0; i + step <= std::min(a.size(), b.size()); i += step, ++n) {
        // Whole samples are compared, not bytes: 01 00 against 00 FF differs by 1, where the low
        // bytes alone would differ by 255.
        const int32_t x = sixteen ? (a[i] << 8) | a[i + 1] : a[i];
        const int32_t y = sixteen ? (b[i] << 8) | b[i + 1] : b[i];
        worst = std::max(worst, std::abs(x - y));
        sum += std::abs(x - y);
    }
    return {worst, n ? sum / double(n) : 0.0};
}

// 0 means the mode's layers are not compared; isLayerCandidate filters on it. Duotone (8) counts
// as one channel like grayscale (1), and Lab (9) as three like RGB (3).
int colourChannelsOf(int mode)
{
    switch (mode) {
    case 1:
    case 8:
        return 1;
    case 3:
    case 9:
        return 3;
    case 4:
        return 4;
    default:
        return 0;
    }
}

// Files whose layers are compared: readable ones with layers, in a mode
// whose layers the filter composes.
bool isLayerCandidate(const fixture::CatalogRow& row)
{
    const int mode = std::stoi(row.at("mode"));
    const std::string& count = row.at("layer_count");
    return row.at("issues").empty() && row.at("path").find("crash-") == std::string::npos && !count.empty() &&
           count != "0" && colourChannelsOf(mode) > 0;
}

struct Tally {
    int32_t files = 0;
    // Counts loads, not layers: a 16-bit RGB layer adds two, one at 24 and one at 48 bits.
    int32_t compared = 0;
    std::map<std::string, int32_t> byKind;  // "depth 16 ZIP", ... layers with pixels compared
    std::vector<std::string> unreadByPeer;
};

void compareLayer(const std::string& path, const fixture::CatalogRow& row, const PeerLayer& peer, Tally* tally)
{
    const int mode = std::stoi(row.at("mode"));
    const int depth = std::stoi(row.at("depth"));
    const int colours = colourChannelsOf(mode);
    // Only colour planes matter here; a layer without transparency (-1) is still complete.
    const bool complete = [&] {
        for (int c = 0; c < colours; ++c)
            if (!peer.planes.count(static_cast<int16_t>(c)))
                return false;
        return true;
    }();
    // Gray and RGB layers of 16- and 32-bit files also at 16 bits a sample.
    std::vector<int32_t> targets = {colours == 1 ? 8 : 24};
    if (depth != 8 && (mode == 1 || mode == 3 || mode == 8))
        targets.push_back(colours == 1 ? 16 : 48);
    for (const int32_t bits : targets) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const bool sixteen = bits == 16 || bits == 48;
        // Taken outside the inner block, whose end destroys the LoadedLayer. The second reading
        // then sees both bitmaps freed and any difference is a leak.
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        {
            LoadedLayer loaded;
            loadLayer(path, peer, bits, &loaded);
            if (peer.width() <= 0 || peer.height() <= 0) {
                // No pixels: described all the same.
                EXPECT_EQ(loaded.result, FLT_SUCCESS);
                EXPECT_EQ(loaded.rows, 0);
            } else if (!complete) {
                EXPECT_EQ(loaded.result, FLT_ERR_FORMAT) << "a layer without its colour channels";
            } else {
                ASSERT_EQ(loaded.result, FLT_SUCCESS);
                EXPECT_EQ(loaded.rows, peer.height());
                Bytes expected;
                int32_t tolerance = depth == 32 ? 1 : 0;
                double meanTolerance = 1.0;
                if (mode == 4) {
                    expected = expectedCmyk(peer, depth);
                    tolerance = 2;
                } else if (mode == 9) {
                    expected = peer.rgb;
                    tolerance = 40;  // the Lab conversions of the peers differ by as much (see corpus_composite_test)
                    meanTolerance = 4.0;
                } else {
                    expected = expectedColour(peer, colours, depth, sixteen);
                }
                // Has to come before differences, which would accept a truncated image whose first
                // part matches.
                ASSERT_EQ(loaded.pixels.size(), expected.size());
                const auto [worst, mean] = differences(loaded.pixels, expected, sixteen);
                EXPECT_LE(worst, tolerance);
                EXPECT_LE(mean, meanTolerance);
                if (peer.planes.count(-1)) {
                    const Bytes alpha = fixture::pixelBytes(loaded.alpha);
                    const auto [alphaWorst, alphaMean] = differences(alpha, expectedAlpha(peer, depth), false);
                    ASSERT_EQ(alpha.size(), size_t(peer.width()) * size_t(peer.height()));
                    EXPECT_LE(alphaWorst, depth == 32 ? 1 : 0);
                    (void)alphaMean;
                }
                ++tally->compared;
                ++tally->byKind["mode " + row.at("mode") + ", depth " + row.at("depth") + ", version " +
                                row.at("version") + ", channels " + row.at("layer_comps")];
            }
            // Checked after all three outcomes, so the layer must be described even when it has no
            // pixels or its load fails with FLT_ERR_FORMAT.
            EXPECT_EQ(loaded.info.left, peer.left);
            EXPECT_EQ(loaded.info.top, peer.top);
            // The filter's name is expected to hold at most 255 bytes: a 300-byte name is compared
            // on its first 255.
            EXPECT_EQ(std::string(loaded.info.name), peer.name.substr(0, 255));
            EXPECT_EQ(loaded.info.opacity, peer.opacity);
            EXPECT_EQ(loaded.info.clipping, peer.clipping);
            EXPECT_EQ(std::string(loaded.info.blendKey, 4), peer.blendKey);
        }
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
}

TEST(CorpusLayers, EveryLayerMatchesPsdTools)
{
    PSD_REQUIRE_CORPUS(dir);
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools for " << fixture::kPeerPython << " is not installed";
    Tally tally;
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir)) {
        if (!isLayerCandidate(row))
            continue;
        const std::string path = dir + "/" + row.at("path");
        SCOPED_TRACE(row.at("path"));
        int32_t count = 0;
        std::vector<PeerLayer> peers;
        if (!peerLayers(path, &count, &peers)) {
            // Nothing to compare with (psd-tools refuses a few files).
            tally.unreadByPeer.push_back(row.at("path"));
            continue;
        }
        ++tally.files;
        const Described file = describe(path);
        // A failure here ends the whole test, while an ASSERT inside compareLayer only leaves that
        // function and the next layer still runs.
        ASSERT_EQ(file.result, FLT_SUCCESS);
        ASSERT_EQ(file.info.layers, count);
        for (const PeerLayer& peer : peers) {
            SCOPED_TRACE("layer " + std::to_string(peer.index) + " '" + peer.name + "'");
            const Described layer = describe(path, peer.index);
            ASSERT_EQ(layer.result, FLT_SUCCESS);
            // With a layer index, info carries the layer's own size rather than the document's.
            EXPECT_EQ(layer.info.width, peer.width());
            EXPECT_EQ(layer.info.height, peer.height());
            EXPECT_EQ(layer.layer.left, peer.left);
            EXPECT_EQ(layer.layer.top, peer.top);
            compareLayer(path, row, peer, &tally);
        }
    }
    // Without these floors the test would pass when the peer refused every file or no candidate
    // was found.
    EXPECT_GT(tally.files, 20);
    EXPECT_GT(tally.compared, 100);
    std::printf("compared %d files, %d layer loads with pixels\n", tally.files, tally.compared);
    for (const auto& [kind, layers] : tally.byKind)
        std::printf("  %s: %d\n", kind.c_str(), layers);
    for (const std::string& path : tally.unreadByPeer)
        std::printf("not compared, psd-tools cannot read it: %s\n", path.c_str());
}

}  // namespace
