// Every placed layer of the sample files drawn from the picture it embeds
// (psdfilter_render_smart_object) beside the pixels Photoshop stored for it:
// the share of pixels within 2 levels (colour premultiplied by alpha, and
// alpha), and of alpha alone (the placement without the colours, which in
// gray and CMYK documents went through Photoshop's colour conversion), per
// file, printed as the figures; each at least the floors below, which this
// renderer reaches.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "tests/support/corpus.h"

namespace {

// The shares of pixels within 2 levels each file reaches at the least.
constexpr double kFloor = 0.3;
constexpr double kAlphaFloor = 0.85;

struct Figure {
    uint64_t pixels = 0;
    uint64_t close = 0;
    uint64_t alphaClose = 0;
    int layers = 0;
};

// Stored and drawn RGBA8 pixels of one layer compared.
void compare(const std::vector<uint8_t>& stored, const std::vector<uint8_t>& drawn, Figure* figure)
{
    for (size_t i = 0; i + 3 < stored.size(); i += 4) {
        bool within = std::abs(int(stored[i + 3]) - int(drawn[i + 3])) <= 2;
        figure->alphaClose += within;
        for (int c = 0; c < 3 && within; ++c) {
            const int a = stored[i + size_t(c)] * stored[i + 3] / 255;
            const int b = drawn[i + size_t(c)] * drawn[i + 3] / 255;
            within = std::abs(a - b) <= 2;
        }
        figure->close += within;
        ++figure->pixels;
    }
}

TEST(CorpusSmartObjectRender, PlacedLayersDrawnFromTheirPicturesMatchTheirStoredPixels)
{
    PSD_REQUIRE_CORPUS(dir);
    int files = 0;
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir)) {
        if (row.at("path").find("crash-") != std::string::npos)
            continue;
        const std::string path = dir + "/" + row.at("path");
        psdfilter_document* doc = nullptr;
        if (psdfilter_open(path.c_str(), &doc) != PSDFILTER_OK)
            continue;
        SCOPED_TRACE(row.at("path"));
        psdfilter_info info{};
        ASSERT_EQ(psdfilter_get_info(doc, &info), PSDFILTER_OK);
        Figure figure;
        for (int i = 0; i < info.layer_count; ++i) {
            const psdfilter_smart_object* placed = nullptr;
            psdfilter_layer layer{};
            if (psdfilter_get_smart_object(doc, i, &placed) != PSDFILTER_OK ||
                psdfilter_get_layer(doc, i, &layer) != PSDFILTER_OK || !layer.has_pixels)
                continue;
            const size_t width = size_t(layer.right - layer.left), height = size_t(layer.bottom - layer.top);
            std::vector<uint8_t> stored(width * height * 4), drawn(width * height * 4);
            ASSERT_EQ(psdfilter_read_layer(doc, i, PSDFILTER_RGBA8, stored.data(), width * 4), PSDFILTER_OK);
            const int result = psdfilter_render_smart_object(doc, i, PSDFILTER_RGBA8, drawn.data(), width * 4);
            ASSERT_EQ(result, PSDFILTER_OK) << "layer " << i << ": " << psdfilter_error_text(result);
            compare(stored, drawn, &figure);
            ++figure.layers;
        }
        psdfilter_close(doc);
        if (figure.layers == 0)
            continue;
        ++files;
        const double share = double(figure.close) / double(figure.pixels);
        const double alphaShare = double(figure.alphaClose) / double(figure.pixels);
        std::printf("placed layers drawn from their pictures: %s: %d layers, %llu pixels: %.2f %% within 2 levels, "
                    "alpha alone %.2f %%\n",
                    row.at("path").c_str(), figure.layers, static_cast<unsigned long long>(figure.pixels), 100 * share,
                    100 * alphaShare);
        EXPECT_GE(share, kFloor);
        EXPECT_GE(alphaShare, kAlphaFloor);
    }
    EXPECT_GT(files, 0);
}

}  // namespace
