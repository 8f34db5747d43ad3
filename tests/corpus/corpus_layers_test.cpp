// Every layer of the sample files in grayscale, RGB and CMYK with raw or
// PackBits layer channels, loaded through fltLoad and compared with what
// psd-tools reads of the same layer: rectangle, name, opacity, clipping,
// blend key, pixels and transparency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "psd/layer_table.h"
#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/peer_process.h"
#include "tests/support/toolkit_bitmaps.h"
#include "toolkit/toolkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fixture::fromHex;

struct PeerLayer {
    int32_t index = 0;
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    int32_t opacity = 0, clipping = 0;
    std::string blendKey;
    std::string name;
    int32_t width = 0, height = 0;
    bool hasPixels = false;
    Bytes pixels;
    bool hasAlpha = false;
    Bytes alpha;
};

// What psd-tools reads of every layer record of the file.
bool peerLayers(const std::string& path, std::vector<PeerLayer>* layers)
{
    const std::string script = std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/psd_tools_layers.py";
    int status = -1;
    const std::string output = fixture::runProgram({fixture::kPeerPython, script, path}, &status);
    if (status != 0)
        return false;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        PeerLayer l;
        std::string blend, name, pixels, alpha;
        if (!(fields >> l.index >> l.top >> l.left >> l.bottom >> l.right >> l.opacity >> l.clipping >> blend >> name >>
              l.width >> l.height >> pixels >> alpha))
            return false;
        const Bytes blendBytes = fromHex(blend);
        l.blendKey.assign(blendBytes.begin(), blendBytes.end());
        const Bytes nameBytes = fromHex(name);
        l.name.assign(nameBytes.begin(), nameBytes.end());
        l.hasPixels = pixels != "-";
        l.pixels = fromHex(pixels);
        l.hasAlpha = alpha != "-";
        l.alpha = fromHex(alpha);
        layers->push_back(std::move(l));
    }
    return true;
}

// The file's layer rectangles as the layer table reads them.
std::vector<LayerEntry> layerTable(const std::string& path)
{
    std::vector<LayerEntry> entries;
    const int32_t file = krnFileOpen(path.c_str(), 0, 0x100);
    if (file < 0)
        return entries;
    LayerTable table{0, 0, nullptr};
    if (psdQueryLayerTable(file, &table) == FLT_SUCCESS && table.layerCount > 0) {
        entries.assign(table.layerCount, LayerEntry{});
        table.entries = entries.data();
        if (psdQueryLayerTable(file, &table) != FLT_SUCCESS)
            entries.clear();
    }
    krnFileClose(file);
    return entries;
}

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
    loaded->pixels.insert(loaded->pixels.end(), row, row + loaded->rowBytes);
    ++loaded->rows;
    return 1;
}

void loadLayer(const std::string& path, int32_t index, int32_t bitsPerPixel, const PeerLayer& peer,
               LoadedLayer* loaded)
{
    krnBitmapInit(&loaded->target, FLT_BITMAP_SIZE_TAG, std::max(peer.width, 0), std::max(peer.height, 0),
                  bitsPerPixel);
    loaded->rowBytes = size_t(std::max(peer.width, 0)) * size_t(bitsPerPixel / 8);
    loaded->info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    loaded->info.alphaBitmap = &loaded->alpha;
    LoadCall call{};
    call.fileName = path.c_str();
    call.bitmap = &loaded->target;
    call.rowCallback = keepRow;
    call.callbackData = loaded;
    call.layerIndex = index;
    call.layerInfo = &loaded->info;
    loaded->result = fltLoad(&call);
}

// Files whose layers this filter reads: version 1, grayscale, RGB or CMYK,
// 8 bits, layers in the layer records, channels raw or PackBits.
bool isLayerCandidate(const fixture::CatalogRow& row)
{
    auto field = [&](const char* name) {
        auto it = row.find(name);
        return it == row.end() ? std::string() : it->second;
    };
    const std::string mode = field("mode");
    if (field("version") != "1" || field("depth") != "8" || (mode != "1" && mode != "3" && mode != "4"))
        return false;
    if (field("layer_source") != "LayerInfo" || !field("issues").empty())
        return false;
    const std::string count = field("layer_count");
    if (count.empty() || count == "0")
        return false;
    std::stringstream comps(field("layer_comps"));
    std::string comp;
    bool any = false;
    while (std::getline(comps, comp, ',')) {
        if (comp != "0" && comp != "1")
            return false;
        any = true;
    }
    return any;
}

TEST(CorpusLayers, EveryLayerMatchesPsdTools)
{
    PSD_REQUIRE_CORPUS(dir);
    const std::vector<fixture::CatalogRow> catalog = fixture::readCatalog(dir);
    int32_t files = 0;
    int32_t pixelLayers = 0;
    std::vector<std::string> unreadByPeer;
    for (const fixture::CatalogRow& row : catalog) {
        if (!isLayerCandidate(row))
            continue;
        const std::string path = dir + "/" + row.at("path");
        SCOPED_TRACE(row.at("path"));
        const int32_t mode = std::stoi(row.at("mode"));
        const int32_t bitsPerPixel = mode == 1 ? 8 : 24;
        // CMYK goes through the ink formula: allow for rounding.
        const int32_t tolerance = mode == 4 ? 2 : 0;
        std::vector<PeerLayer> peers;
        if (!peerLayers(path, &peers)) {
            // Nothing to compare with (psd-tools refuses a few files).
            unreadByPeer.push_back(row.at("path"));
            continue;
        }
        const std::vector<LayerEntry> entries = layerTable(path);
        ASSERT_EQ(entries.size(), peers.size());
        ++files;
        for (const PeerLayer& peer : peers) {
            SCOPED_TRACE("layer " + std::to_string(peer.index) + " '" + peer.name + "'");
            const LayerEntry& entry = entries[size_t(peer.index)];
            EXPECT_EQ(entry.top, peer.top);
            EXPECT_EQ(entry.left, peer.left);
            EXPECT_EQ(entry.bottom, peer.bottom);
            EXPECT_EQ(entry.right, peer.right);

            const fixture::LiveCounts before = fixture::LiveCounts::now();
            {
                LoadedLayer loaded;
                loadLayer(path, peer.index, bitsPerPixel, peer, &loaded);
                EXPECT_EQ(loaded.result, FLT_SUCCESS);
                if (loaded.result != FLT_SUCCESS)
                    continue;
                EXPECT_EQ(loaded.info.left, peer.left);
                EXPECT_EQ(loaded.info.top, peer.top);
                EXPECT_EQ(std::string(loaded.info.name), peer.name);
                EXPECT_EQ(loaded.info.opacity, peer.opacity);
                EXPECT_EQ(loaded.info.clipping, peer.clipping);
                EXPECT_EQ(std::string(loaded.info.blendKey, 4), peer.blendKey);
                if (peer.width <= 0 || peer.height <= 0) {
                    EXPECT_EQ(loaded.rows, 0);
                } else {
                    EXPECT_EQ(loaded.rows, peer.height);
                }
                if (peer.hasPixels) {
                    ++pixelLayers;
                    ASSERT_EQ(loaded.pixels.size(), peer.pixels.size());
                    size_t worst = 0;
                    int32_t worstDifference = 0;
                    for (size_t i = 0; i < peer.pixels.size(); ++i) {
                        const int32_t d = std::abs(int32_t{loaded.pixels[i]} - int32_t{peer.pixels[i]});
                        if (d > worstDifference) {
                            worstDifference = d;
                            worst = i;
                        }
                    }
                    EXPECT_LE(worstDifference, tolerance)
                        << "byte " << worst << ": ours " << int(loaded.pixels[worst]) << ", psd-tools "
                        << int(peer.pixels[worst]);
                }
                if (peer.hasAlpha) {
                    EXPECT_EQ(fixture::pixelBytes(loaded.alpha), peer.alpha);
                }
            }
            EXPECT_EQ(fixture::LiveCounts::now(), before);
        }
    }
    EXPECT_GT(files, 0);
    EXPECT_GT(pixelLayers, 0);
    std::printf("compared %d files, %d layers with pixels\n", files, pixelLayers);
    for (const std::string& path : unreadByPeer)
        std::printf("not compared, psd-tools cannot read it: %s\n", path.c_str());
}

}  // namespace
