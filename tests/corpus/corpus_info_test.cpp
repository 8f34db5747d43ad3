// fltInfo on the sample files made by other software: the description must
// agree with the corpus catalogue (read by an independent parser) and with
// psd-tools, and the deliberately broken files are refused cleanly.
//
// Layer counts: 16- and 32-bit files written by Photoshop keep their layers
// in a tagged block ("Lr16"/"Lr32") after an empty layer information;
// fltInfo reports that block's count, and the layers can be requested. Large
// documents (version 2) are described like any other file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "tests/support/caller_info.h"
#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/peer_process.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::callerInfo;
using fixture::kUntouched;

struct Described {
    int32_t result = 0;
    FileInfo info{};
    LayerInfo layer{};
};

// Runs fltInfo on a file, with a request for layer `layerIndex` when given.
Described describe(const std::string& path, std::optional<int32_t> layerIndex = std::nullopt)
{
    Described d;
    d.info = callerInfo();
    d.layer.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    d.layer.left = d.layer.top = kUntouched;
    LoadCall load{};
    load.layerIndex = layerIndex.value_or(0);
    load.layerInfo = &d.layer;
    const int32_t file = krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    EXPECT_GE(file, 0) << path;
    if (file < 0)
        return d;
    FileInfoCall call{file, &d.info, layerIndex ? &load : nullptr};
    d.result = fltInfo(&call);
    krnFileClose(file);
    return d;
}

int toInt(const std::string& s, int fallback = 0)
{
    return s.empty() ? fallback : std::atoi(s.c_str());
}

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Files a reader must refuse cleanly or may describe: the fuzzed and the
// structurally broken ones (notes are not problems).
bool isBroken(const fixture::CatalogRow& row)
{
    const std::string& issues = row.at("issues");
    return startsWith(baseName(row.at("path")), "crash-") || (!issues.empty() && !startsWith(issues, "note:"));
}

// The bits per pixel of the merged image, by colour mode, depth and channel
// count with the count clamped as the header is read; nothing for the
// combinations that are not supported.
std::optional<int32_t> expectedBitsPerPixel(int mode, int depth, int channels)
{
    if (channels > 5 && mode == 4)
        channels = 5;
    else if (channels > 4)
        channels = 4;
    switch (mode) {
    case 7:
        return std::nullopt;
    case 1:
    case 8:
        return depth == 16 ? 16 : 8;
    case 4:
        if ((depth == 8 || depth == 16) && channels == 4)
            return 24;
        return std::nullopt;
    case 9:
        return 8 * channels;
    default:
        return depth * channels;
    }
}

// The number of layers a file stores in its layer information (plain, or
// Lr16 / Lr32).
int32_t expectedLayerCount(const fixture::CatalogRow& row)
{
    return std::abs(toInt(row.at("layer_count")));
}

// The compression text fltInfo gives the merged image, the caller's text for
// raw data.
std::string expectedCompression(int word)
{
    switch (word) {
    case 0:
        return fixture::kCallerCompression;
    case 2:
        return "ZIP";
    case 3:
        return "ZIP with prediction";
    default:
        return "Run Length";
    }
}

TEST(CorpusInfo, DescribesEveryReadableFileLikeTheCatalogue)
{
    PSD_REQUIRE_CORPUS(corpus);
    const auto rows = fixture::readCatalog(corpus);
    ASSERT_FALSE(rows.empty());
    int described = 0;
    for (const auto& row : rows) {
        const std::string& path = row.at("path");
        if (isBroken(row))
            continue;
        const int mode = toInt(row.at("mode"));
        const std::optional<int32_t> bits =
            expectedBitsPerPixel(mode, toInt(row.at("depth")), toInt(row.at("channels")));
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        const Described d = describe(corpus + "/" + path);
        EXPECT_EQ(fixture::LiveCounts::now(), before) << path;
        if (!bits) {
            EXPECT_EQ(d.result, FLT_ERR_UNSUPPORTED) << path;
            continue;
        }
        ASSERT_EQ(d.result, FLT_SUCCESS) << path;
        ++described;
        EXPECT_EQ(d.info.format, FLT_FORMAT_PSD) << path;
        EXPECT_EQ(d.info.width, toInt(row.at("width"))) << path;
        EXPECT_EQ(d.info.height, toInt(row.at("height"))) << path;
        EXPECT_EQ(d.info.bitsPerPixel, *bits) << path;
        EXPECT_EQ(d.info.sixteenBitMarker, *bits == 16 ? 2 : 0) << path;
        EXPECT_EQ(d.info.colourSpace, mode == 4 ? 2 : mode == 9 ? 3 : 0) << path;
        EXPECT_EQ(d.info.layers, expectedLayerCount(row)) << path;
        // The catalogue rounds the stored resolution and keeps pixels per
        // centimetre as they are, where fltInfo drops the fraction and
        // converts; its version-1 files all hold whole pixels per inch. The
        // psd-tools test below compares every file's resolution.
        if (toInt(row.at("version")) == 1) {
            const int dpi = toInt(row.at("dpi"), kUntouched);
            EXPECT_EQ(d.info.xResolution, dpi) << path;
            EXPECT_EQ(d.info.yResolution, dpi) << path;
        }
        EXPECT_EQ(std::string(d.info.compression), expectedCompression(toInt(row.at("merged_comp")))) << path;
    }
    EXPECT_GT(described, 30);
}

// A large document (version 2) and the same image saved as version 1 are
// described alike. (Their layers may differ: some were saved apart.)
TEST(CorpusInfo, LargeDocumentFilesAreDescribedAsTheirVersionOneTwins)
{
    PSD_REQUIRE_CORPUS(corpus);
    std::map<std::string, std::string> versionOne;
    const auto rows = fixture::readCatalog(corpus);
    for (const auto& row : rows)
        if (toInt(row.at("version")) == 1)
            versionOne[row.at("path")] = row.at("path");
    int pairs = 0;
    for (const auto& row : rows) {
        const std::string& path = row.at("path");
        if (toInt(row.at("version")) != 2 || isBroken(row))
            continue;
        const std::string twin = path.substr(0, path.size() - 4) + ".psd";
        if (!versionOne.count(twin))
            continue;
        ++pairs;
        const Described large = describe(corpus + "/" + path);
        const Described plain = describe(corpus + "/" + twin);
        ASSERT_EQ(large.result, plain.result) << path;
        if (large.result != FLT_SUCCESS)
            continue;
        EXPECT_EQ(large.info.width, plain.info.width) << path;
        EXPECT_EQ(large.info.height, plain.info.height) << path;
        EXPECT_EQ(large.info.bitsPerPixel, plain.info.bitsPerPixel) << path;
        EXPECT_EQ(large.info.layers, plain.info.layers) << path;
        EXPECT_STREQ(large.info.compression, plain.info.compression) << path;
    }
    EXPECT_GT(pairs, 5);
}

TEST(CorpusInfo, BrokenFilesAreRefusedCleanlyOrDescribed)
{
    PSD_REQUIRE_CORPUS(corpus);
    const int32_t allowed[] = {FLT_SUCCESS, FLT_ERR_READ, FLT_ERR_FORMAT, FLT_ERR_UNSUPPORTED, FLT_ERR_NO_MEMORY};
    int broken = 0;
    for (const auto& row : fixture::readCatalog(corpus)) {
        if (!isBroken(row))
            continue;
        ++broken;
        const std::string path = corpus + "/" + row.at("path");
        for (std::optional<int32_t> request : {std::optional<int32_t>{}, std::optional<int32_t>{0}}) {
            const fixture::LiveCounts before = fixture::LiveCounts::now();
            const Described d = describe(path, request);
            EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), d.result), std::end(allowed))
                << row.at("path") << ": " << d.result;
            EXPECT_EQ(fixture::LiveCounts::now(), before) << row.at("path");
        }
    }
    EXPECT_GT(broken, 0);
}

// ---------------------------------------------------------------------------
// psd-tools as a peer

// For each file: its path, then width, height, the stored layer count (its absolute
// value), the resolution resource's integer parts and units (-1 without
// one), and every layer record's top, left, bottom and right; or
// "unreadable" and the reason when psd-tools cannot read the file.
constexpr const char* kPeerScript = R"PY(
import sys
from psd_tools import PSDImage
def describe(path):
    psd = PSDImage.open(path)
    # The layer information used: the plain one, or the Lr16 / Lr32 block's.
    info = psd._record._get_layer_info()
    records = (info.layer_records or []) if info is not None else []
    count = abs(info.layer_count) if info is not None else 0
    res = psd.image_resources.get_data(1005)
    if res is None:
        reso = [-1, -1, -1, -1]
    else:
        reso = [int(res.horizontal) >> 16, int(res.horizontal_unit), int(res.vertical) >> 16, int(res.vertical_unit)]
    rects = ";".join("%d,%d,%d,%d" % (r.top, r.left, r.bottom, r.right) for r in records)
    return [str(psd.width), str(psd.height), str(count)] + [str(v) for v in reso] + [rects]
for path in sys.argv[1:]:
    try:
        fields = describe(path)
    except Exception as error:
        fields = ["unreadable", type(error).__name__]
    print("\t".join([path] + fields), flush=True)
)PY";

struct PeerFacts {
    std::string path;
    int width = 0, height = 0, layers = 0;
    int horizontal = 0, horizontalUnit = 0, vertical = 0, verticalUnit = 0;
    std::vector<std::array<int32_t, 4>> rects;  // top, left, bottom, right
    std::string unreadable;                     // why psd-tools could not read it
};

std::vector<PeerFacts> askPsdTools(const std::vector<std::string>& paths)
{
    std::vector<std::string> argv = {fixture::kPeerPython, "-c", kPeerScript};
    argv.insert(argv.end(), paths.begin(), paths.end());
    std::vector<PeerFacts> facts;
    std::istringstream lines(fixture::runProgram(argv));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t'))
            f.push_back(field);
        PeerFacts p;
        p.path = f.empty() ? "" : f[0];
        if (f.size() < 8) {
            p.unreadable = f.size() >= 3 ? f[2] : "no answer";
            facts.push_back(std::move(p));
            continue;
        }
        p.width = toInt(f[1]);
        p.height = toInt(f[2]);
        p.layers = toInt(f[3]);
        p.horizontal = toInt(f[4]);
        p.horizontalUnit = toInt(f[5]);
        p.vertical = toInt(f[6]);
        p.verticalUnit = toInt(f[7]);
        if (f.size() > 8 && !f[8].empty()) {
            std::istringstream rects(f[8]);
            std::string rect;
            while (std::getline(rects, rect, ';')) {
                std::array<int32_t, 4> r{};
                if (std::sscanf(rect.c_str(), "%d,%d,%d,%d", &r[0], &r[1], &r[2], &r[3]) == 4)
                    p.rects.push_back(r);
            }
        }
        facts.push_back(std::move(p));
    }
    return facts;
}

int32_t peerResolution(int value, int unit, int32_t untouched)
{
    if (unit == 1)
        return value;
    if (unit == 2)
        return static_cast<int32_t>(static_cast<double>(value) * static_cast<double>(2.54f));
    return untouched;
}

TEST(CorpusInfo, AgreesWithPsdToolsOnSizeLayersResolutionAndLayerRectangles)
{
    PSD_REQUIRE_CORPUS(corpus);
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools for " << fixture::kPeerPython << " is not installed";
    std::vector<std::string> paths;
    for (const auto& row : fixture::readCatalog(corpus)) {
        if (isBroken(row))
            continue;
        if (!expectedBitsPerPixel(toInt(row.at("mode")), toInt(row.at("depth")), toInt(row.at("channels"))))
            continue;
        paths.push_back(corpus + "/" + row.at("path"));
    }
    const std::vector<PeerFacts> peers = askPsdTools(paths);
    ASSERT_EQ(peers.size(), paths.size()) << "psd-tools did not describe every file";
    int compared = 0;
    for (const PeerFacts& peer : peers) {
        if (!peer.unreadable.empty()) {
            std::cout << "psd-tools cannot read " << peer.path << " (" << peer.unreadable << "); not compared\n";
            continue;
        }
        ++compared;
        const Described d = describe(peer.path);
        ASSERT_EQ(d.result, FLT_SUCCESS) << peer.path;
        EXPECT_EQ(d.info.width, peer.width) << peer.path;
        EXPECT_EQ(d.info.height, peer.height) << peer.path;
        EXPECT_EQ(d.info.layers, peer.layers) << peer.path;
        EXPECT_EQ(d.info.xResolution, peerResolution(peer.horizontal, peer.horizontalUnit, kUntouched)) << peer.path;
        EXPECT_EQ(d.info.yResolution, peerResolution(peer.vertical, peer.verticalUnit, kUntouched)) << peer.path;
        ASSERT_EQ(peer.rects.size(), static_cast<size_t>(peer.layers)) << peer.path;
        for (size_t i = 0; i < peer.rects.size(); ++i) {
            const auto& [top, left, bottom, right] = peer.rects[i];
            const Described layer = describe(peer.path, static_cast<int32_t>(i));
            ASSERT_EQ(layer.result, FLT_SUCCESS) << peer.path << " layer " << i;
            EXPECT_EQ(layer.info.width, right - left) << peer.path << " layer " << i;
            EXPECT_EQ(layer.info.height, bottom - top) << peer.path << " layer " << i;
            EXPECT_EQ(layer.layer.left, left) << peer.path << " layer " << i;
            EXPECT_EQ(layer.layer.top, top) << peer.path << " layer " << i;
            EXPECT_EQ(layer.info.bitsPerPixel, d.info.bitsPerPixel) << peer.path << " layer " << i;
        }
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
