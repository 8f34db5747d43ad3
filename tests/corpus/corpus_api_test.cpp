// The public library over the sample corpus: every file the filter loads
// gives the same merged pixels and layer pixels through the library as
// through fltLoad; every layer's fields equal what psd-tools reads
// (tests/peers/psd_tools_layer_fields.py); the damaged files are refused
// or read without harm, and nothing stays live.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "tests/api/api_document.h"
#include "tests/api/filter_reference.h"
#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/peer_process.h"
#include "testing/psd_builder.h"

#ifndef PSDFILTER_SOURCE_DIR
// With no path given by the build, the peer script is looked for under the working directory, so
// the tests must then be started from the source root.
#define PSDFILTER_SOURCE_DIR "."
#endif

namespace {

using fixture::Bytes;

// The filter's bits per pixel and the library's format holding the same
// samples, for the merged image of a mode and depth; false where the filter
// has no such load.
bool mergedPair(int mode, int depth, int channels, int32_t* bits, int* format)
{
    // The cases fill both outputs before their return checks the depth, so an answer of false may
    // leave them set; the caller reads them only after true.
    switch (mode) {
    case PSDFILTER_MODE_BITMAP:
        *bits = 1, *format = PSDFILTER_INDEX8;
        return depth == 1;
    case PSDFILTER_MODE_GRAYSCALE:
    case PSDFILTER_MODE_DUOTONE:
        *bits = depth, *format = depth == 16 ? PSDFILTER_GRAY16 : PSDFILTER_GRAY8;
        return depth == 8 || depth == 16;
    case PSDFILTER_MODE_INDEXED:
        *bits = 8, *format = PSDFILTER_INDEX8;
        return depth == 8;
    case PSDFILTER_MODE_RGB:
        *bits = depth == 16 ? 48 : 24, *format = depth == 16 ? PSDFILTER_RGB16 : PSDFILTER_RGB8;
        // A 16-bit file gives 48 bits and RGB16. A 32-bit file gets 24 and RGB8 written but is
        // turned down here, so it is not compared.
        return (depth == 8 || depth == 16) && channels >= 3;
    case PSDFILTER_MODE_CMYK:
        *bits = 24, *format = PSDFILTER_RGB8;
        // Both CMYK depths are compared as 8-bit RGB, since the outputs above do not depend on the
        // depth; the fifth channel changes neither of them.
        return (depth == 8 || depth == 16) && (channels == 4 || channels == 5);
    case PSDFILTER_MODE_LAB:
        *bits = 24, *format = PSDFILTER_RGB8;
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

// The library's rows in the filter's byte layout: 16-bit samples big-endian.
Bytes asFilterRows(const Bytes& ours, int format)
{
    // Only the 16-bit formats have a byte order to turn; 8-bit samples and indices go through
    // unchanged.
    if (format == PSDFILTER_GRAY16 || format == PSDFILTER_RGB16)
        return fixture::bigEndian16(ours);
    return ours;
}

// Bitmap indices packed into bits, as the filter's 1-bit rows hold them.
Bytes packBits(const Bytes& indices, uint32_t width, uint32_t height)
{
    // Rounds up to whole bytes with no further row padding: width 37 gives (37 + 7) / 8 = 5 bytes,
    // the last 3 bits staying 0. The leftmost pixel is the high bit, so x = 10 sets 0x20 in byte
    // 1.
    const size_t rowBytes = (width + 7) / 8;
    Bytes out(rowBytes * height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if (indices[size_t{y} * width + x])
                out[y * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return out;
}

// One layer line of the peer's output. The mask rectangle, colour and flags are compared only when
// hasMask is set.
struct PeerLayer {
    std::string name, kind, blend;
    int visible = 0, opacity = 0, fillOpacity = 0, clipping = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int parent = -1, hasMask = 0;
    int32_t maskLeft = 0, maskTop = 0, maskRight = 0, maskBottom = 0;
    int maskDefaultColour = 0;
    unsigned maskFlags = 0;
    uint32_t layerId = 0;
};

// The peer's answer for one path. ok starts false, so a file the peer never reports counts as one
// it could not read.
struct PeerFile {
    bool ok = false;
    std::string error;
    std::vector<PeerLayer> layers;
};

// What psd-tools reads of every layer of the files, in one run of the peer.
std::vector<PeerFile> peerLayerFields(const std::vector<std::string>& paths)
{
    std::vector<std::string> argv = {fixture::kPeerPython,
                                     std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/psd_tools_layer_fields.py"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    std::istringstream lines(fixture::runProgram(argv));
    // One entry for each path, in the same order, because the peer names a file by its index. If
    // the run prints nothing, all entries stay not ok and the caller's check that some layers were
    // compared fails.
    std::vector<PeerFile> files(paths.size());
    // Layer lines carry no file index: they belong to the last file line read. The pointer stays
    // valid because the vector is not resized after this.
    PeerFile* current = nullptr;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        // Empty fields between tabs are kept, which holds the column numbers steady, but an empty
        // field after the last tab is dropped.
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        if (f.size() >= 3 && f[0] == "file") {
            // An index beyond the paths makes at() throw, which fails the test instead of writing
            // outside the vector.
            current = &files.at(std::stoul(f[1]));
            current->ok = f[2] == "ok";
            // The message may be absent, or empty and so dropped by the split above; both leave an
            // empty error.
            current->error = f.size() > 3 ? f[3] : "";
        } else if (f.size() == 21 && f[0] == "layer" && current) {
            PeerLayer l;
            // The name and blend key travel as hex, so a tab or line break inside a layer name
            // cannot upset the splitting into lines and fields.
            const Bytes name = fixture::fromHex(f[1]), blend = fixture::fromHex(f[6]);
            l.name.assign(name.begin(), name.end());
            l.kind = f[2];
            l.visible = std::stoi(f[3]);
            l.opacity = std::stoi(f[4]);
            l.fillOpacity = std::stoi(f[5]);
            l.blend.assign(blend.begin(), blend.end());
            l.clipping = std::stoi(f[7]);
            l.left = std::stoi(f[8]), l.top = std::stoi(f[9]), l.right = std::stoi(f[10]), l.bottom = std::stoi(f[11]);
            l.parent = std::stoi(f[12]);
            l.hasMask = std::stoi(f[13]);
            l.maskLeft = std::stoi(f[14]), l.maskTop = std::stoi(f[15]);
            l.maskRight = std::stoi(f[16]), l.maskBottom = std::stoi(f[17]);
            l.maskDefaultColour = std::stoi(f[18]);
            l.maskFlags = static_cast<unsigned>(std::stoul(f[19]));
            // Ids use the whole unsigned 32-bit range; stoi would throw for one above 2147483647.
            l.layerId = static_cast<uint32_t>(std::stoul(f[20]));
            current->layers.push_back(l);
        }
    }
    return files;
}

// psd-tools' kind in the library's terms: its adjustment classes are named
// after the adjustment.
int kindOf(const std::string& kind)
{
    const std::map<std::string, int> kinds = {
        {"pixel", PSDFILTER_LAYER_PIXEL},        {"group", PSDFILTER_LAYER_GROUP_START},
        {"artboard", PSDFILTER_LAYER_GROUP_START}, {"group_end", PSDFILTER_LAYER_GROUP_END},
        {"type", PSDFILTER_LAYER_TEXT},          {"smartobject", PSDFILTER_LAYER_SMART_OBJECT},
        {"shape", PSDFILTER_LAYER_SHAPE},        {"fill", PSDFILTER_LAYER_FILL},
    };
    const auto it = kinds.find(kind);
    // A kind missing from the table counts as an adjustment, so a new non-adjustment kind in
    // psd-tools has to be added above or it is expected as the wrong type.
    return it == kinds.end() ? PSDFILTER_LAYER_ADJUSTMENT : it->second;
}

// Splits the catalog in two: the pixel and field tests take the rows for which this is false, the
// last test those for which it is true, so no row is left out.
bool damaged(const fixture::CatalogRow& row)
{
    const std::string& path = row.at("path");
    return path.find("crash-") != std::string::npos || !row.at("issues").empty();
}

TEST(CorpusApi, MergedAndLayerPixelsAsTheFilterLoadsThem)
{
    PSD_REQUIRE_CORPUS(dir);
    int mergedCompared = 0, layersCompared = 0;
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir)) {
        if (damaged(row))
            continue;
        const std::string path = dir + "/" + row.at("path");
        SCOPED_TRACE(row.at("path"));
        // Counted before the document is opened. The inner block destroys the document and the
        // pixel buffers before the second count; without it they would still be live at the
        // comparison.
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        {
            fixture::ApiDocument doc(fixture::readFile(path));
            ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
            const psdfilter_info info = doc.info();
            int32_t bits = 0;
            int format = 0;
            // The filter reads PSD (version 1) files; it does not look at the
            // version when it loads, so a PSB file would give it rows of
            // what it takes for its layout.
            const bool filterReads = info.version == 1;
            if (filterReads && mergedPair(info.mode, info.depth, info.channels, &bits, &format)) {
                const fixture::FilterLoad filter =
                    fixture::filterLoad(path, int32_t(info.width), int32_t(info.height), bits);
                // A load the filter refuses is passed over, not failed; the counters checked at
                // the end show that some comparisons did take place.
                if (filter.result == FLT_SUCCESS) {
                    const fixture::ReadPixels ours = fixture::readMerged(doc.get(), format);
                    ASSERT_EQ(ours.result, PSDFILTER_OK);
                    // INDEX8 serves both bitmap and indexed files, so the bit count decides: at 1
                    // the indices are packed into bits, at 8 they are compared as they are.
                    const Bytes rows = format == PSDFILTER_INDEX8 && bits == 1
                                           ? packBits(ours.pixels, info.width, info.height)
                                           : asFilterRows(ours.pixels, format);
                    EXPECT_TRUE(rows == filter.rows) << "merged image differs from fltLoad's";
                    ++mergedCompared;
                }
            }
            const bool gray = info.mode == PSDFILTER_MODE_GRAYSCALE || info.mode == PSDFILTER_MODE_DUOTONE;
            // The library interleaves alpha with the colour, while the filter returns it as a
            // separate plane, so the two sides are walked with different strides.
            const int layerFormat = gray ? PSDFILTER_GRAYA8 : PSDFILTER_RGBA8;
            const size_t colour = gray ? 1 : 3;
            // For a PSB file the condition is false from the start and no layer is compared.
            for (int i = 0; filterReads && i < info.layer_count; ++i) {
                const psdfilter_layer layer = doc.layer(i);
                if (!layer.has_pixels)
                    continue;
                const int32_t width = layer.right - layer.left, height = layer.bottom - layer.top;
                const fixture::FilterLoad filter = fixture::filterLoad(path, width, height, gray ? 8 : 24, i);
                if (filter.result != FLT_SUCCESS)
                    continue;
                const fixture::ReadPixels ours = fixture::readLayer(doc.get(), i, layerFormat);
                ASSERT_EQ(ours.result, PSDFILTER_OK) << "layer " << i;
                const size_t pixels = size_t(width) * size_t(height);
                // Shows that the filter's rows have no padding, which the indexing below relies
                // on; it must stop the test, as a shorter buffer would be read past its end.
                ASSERT_EQ(filter.rows.size(), pixels * colour) << "layer " << i;
                // Differences are counted so that a bad layer gives one message, not one for each
                // sample.
                size_t differing = 0;
                for (size_t p = 0; p < pixels; ++p) {
                    // With RGB and p = 2, our colours are at bytes 8 to 10 and alpha at 11, while
                    // the filter's colours are at 6 to 8.
                    for (size_t c = 0; c < colour; ++c)
                        differing += ours.pixels[p * (colour + 1) + c] != filter.rows[p * colour + c];
                    // With no alpha plane from the filter, the library's layer must be fully
                    // opaque.
                    const uint8_t alpha = filter.alpha.empty() ? 255 : filter.alpha[p];
                    differing += ours.pixels[p * (colour + 1) + colour] != alpha;
                }
                EXPECT_EQ(differing, 0u) << "layer " << i << " differs from fltLoad's";
                ++layersCompared;
            }
        }
        // Not reached when an ASSERT above fails, since that leaves the test at once.
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
    // Without these two checks the test would pass even if every load had been skipped.
    EXPECT_GT(mergedCompared, 0);
    EXPECT_GT(layersCompared, 0);
    std::printf("compared %d merged images and %d layers with fltLoad\n", mergedCompared, layersCompared);
}

TEST(CorpusApi, LayerFieldsAsPsdToolsReadsThem)
{
    PSD_REQUIRE_CORPUS(dir);
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools is not installed for /usr/bin/python3";
    // All paths are gathered first so that Python starts only once; paths and peers then share
    // their index.
    std::vector<std::string> paths;
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir))
        if (!damaged(row))
            paths.push_back(dir + "/" + row.at("path"));
    const std::vector<PeerFile> peers = peerLayerFields(paths);
    int layersCompared = 0, filesCompared = 0;
    for (size_t f = 0; f < paths.size(); ++f) {
        SCOPED_TRACE(paths[f]);
        if (!peers[f].ok) {
            std::printf("psd-tools cannot read %s: %s\n", paths[f].c_str(), peers[f].error.c_str());
            continue;  // nothing to compare with
        }
        ++filesCompared;
        fixture::ApiDocument doc(fixture::readFile(paths[f]));
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        // The counts must agree before the loop, which asks our document for layers by the peer's
        // indices.
        ASSERT_EQ(size_t(doc.info().layer_count), peers[f].layers.size());
        for (size_t i = 0; i < peers[f].layers.size(); ++i) {
            const PeerLayer& peer = peers[f].layers[i];
            const psdfilter_layer ours = doc.layer(int(i));
            SCOPED_TRACE("layer " + std::to_string(i) + " '" + peer.name + "'");
            EXPECT_EQ(std::string(ours.name), peer.name);
            EXPECT_EQ(ours.kind, kindOf(peer.kind)) << peer.kind;
            EXPECT_EQ(ours.visible, peer.visible);
            EXPECT_EQ(ours.opacity, peer.opacity);
            EXPECT_EQ(ours.fill_opacity, peer.fillOpacity);
            EXPECT_EQ(std::string(ours.blend), peer.blend);
            EXPECT_EQ(ours.clipping, peer.clipping);
            EXPECT_EQ(ours.left, peer.left);
            EXPECT_EQ(ours.top, peer.top);
            EXPECT_EQ(ours.right, peer.right);
            EXPECT_EQ(ours.bottom, peer.bottom);
            EXPECT_EQ(ours.parent, peer.parent);
            EXPECT_EQ(ours.has_mask, peer.hasMask);
            // Without a mask on the peer's side there are no mask values to hold ours to; has_mask
            // itself is compared either way.
            if (peer.hasMask) {
                EXPECT_EQ(ours.mask_left, peer.maskLeft);
                EXPECT_EQ(ours.mask_top, peer.maskTop);
                EXPECT_EQ(ours.mask_right, peer.maskRight);
                EXPECT_EQ(ours.mask_bottom, peer.maskBottom);
                EXPECT_EQ(ours.mask_default_colour, peer.maskDefaultColour);
                EXPECT_EQ(ours.mask_flags, peer.maskFlags);
            }
            EXPECT_EQ(ours.layer_id, peer.layerId);
            ++layersCompared;
        }
    }
    EXPECT_GT(layersCompared, 0);
    std::printf("compared %d layers of %d files with psd-tools\n", layersCompared, filesCompared);
}

// Damaged files: every call gives a code, and nothing stays live.
TEST(CorpusApi, DamagedFilesAreRefusedOrReadWithoutHarm)
{
    PSD_REQUIRE_CORPUS(dir);
    int files = 0;
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir)) {
        if (!damaged(row))
            continue;
        ++files;
        SCOPED_TRACE(row.at("path"));
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        {
            fixture::ApiDocument doc(fixture::readFile(dir + "/" + row.at("path")));
            // A damaged file may still open, since damage can lie in parts that opening accepts;
            // then its pixels are read as well.
            if (doc.openResult() == PSDFILTER_OK) {
                const psdfilter_info info = doc.info();
                // Has to come before the reads it limits. 1 << 24 is 16777216 pixels, such as 4096
                // x 4096.
                psdfilter_set_max_pixels(doc.get(), uint64_t{1} << 24);
                // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass as
                // small.
                if (uint64_t{info.width} * info.height <= (uint64_t{1} << 24)) {
                    const int merged = fixture::readMerged(doc.get(), PSDFILTER_RGBA8).result;
                    // Success and failure are both accepted, but the code must be one the library
                    // has a name for.
                    EXPECT_NE(std::string(psdfilter_error_name(merged)), "PSDFILTER_UNKNOWN");
                }
                // The results of the layer reads are not looked at; what is tested is that they
                // return and leave nothing behind.
                for (int i = 0; i < info.layer_count; ++i) {
                    const psdfilter_layer layer = doc.layer(i);
                    // The sides are widened before subtracting because damaged coordinates can lie
                    // far apart: 2000000000 less -2000000000 does not fit 32 bits.
                    if ((int64_t{layer.right} - layer.left) * (int64_t{layer.bottom} - layer.top) <= (int64_t{1} << 24))
                        fixture::readLayer(doc.get(), i, PSDFILTER_RGBA8 | PSDFILTER_WITH_MASK);
                }
            } else {
                EXPECT_LT(doc.openResult(), 0);
            }
        }
        // Holds for refused files too: a failed open must also release what it had taken.
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
    // A catalog with no damaged rows would otherwise let this test pass with nothing tried.
    EXPECT_GT(files, 0);
}

}  // namespace
