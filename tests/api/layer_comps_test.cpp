// Layer comps through the public library: the comps a document lists, and
// renders that draw the layers as a comp has them (visibility, position,
// appearance), only what the comp captured.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "tests/api/api_document.h"
#include "testing/comp_blocks.h"
#include "testing/psd_builder.h"

namespace {

using fixture::ApiDocument;
using fixture::Bytes;

std::vector<std::array<int, 3>> render(psdfilter_document* doc)
{
    std::vector<uint8_t> rgb(9);
    EXPECT_EQ(psdfilter_render(doc, PSDFILTER_RGB8, rgb.data(), 9), PSDFILTER_OK);
    std::vector<std::array<int, 3>> out;
    for (size_t i = 0; i < 3; ++i)
        out.push_back({rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]});
    return out;
}

TEST(ApiLayerComps, AreListedWithTheirNamesIdsAndWhatTheyCaptured)
{
    ApiDocument doc(fixture::layerCompsDocument().build());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    int count = 0;
    ASSERT_EQ(psdfilter_get_comp_count(doc.get(), &count), PSDFILTER_OK);
    ASSERT_EQ(count, 4);
    const char* names[] = {"Hidden", "Moved", "Multiplied", "Visibility only"};
    const unsigned captured[] = {PSDFILTER_COMP_VISIBILITY, PSDFILTER_COMP_VISIBILITY | PSDFILTER_COMP_POSITION,
                                 PSDFILTER_COMP_APPEARANCE, PSDFILTER_COMP_VISIBILITY};
    for (int i = 0; i < count; ++i) {
        psdfilter_layer_comp comp{};
        comp.size = sizeof comp;
        ASSERT_EQ(psdfilter_get_comp(doc.get(), i, &comp), PSDFILTER_OK);
        EXPECT_EQ(comp.id, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(std::string(comp.name, comp.name_length), names[i]);
        EXPECT_STREQ(comp.name, names[i]);
        EXPECT_EQ(comp.captured, captured[i]);
    }
    psdfilter_layer_comp comp{};
    comp.size = sizeof comp;
    EXPECT_EQ(psdfilter_get_comp(doc.get(), 4, &comp), PSDFILTER_ERR_ARGUMENT);
    comp.size = 1;
    EXPECT_EQ(psdfilter_get_comp(doc.get(), 0, &comp), PSDFILTER_ERR_ARGUMENT);

    // A document without comps lists none.
    ApiDocument none(fixture::layerCompsDocument(0, false).build());
    ASSERT_EQ(psdfilter_get_comp_count(none.get(), &count), PSDFILTER_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(psdfilter_set_render_comp(none.get(), 0), PSDFILTER_ERR_ARGUMENT);
}

TEST(ApiLayerComps, RendersDrawTheLayersAsTheChosenCompHasThem)
{
    ApiDocument doc(fixture::layerCompsDocument().build());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    using Row = std::vector<std::array<int, 3>>;
    struct Case {
        int index;
        Row expected;
    };
    const Row red = {{255, 0, 0}, {255, 0, 0}, {255, 0, 0}};
    const std::vector<Case> cases = {
        {-1, {{0, 200, 0}, {255, 0, 0}, {255, 0, 0}}},   // as saved
        {0, red},                                        // green hidden
        {1, {{255, 0, 0}, {255, 0, 0}, {0, 200, 0}}},    // moved two pixels right
        // Half opacity, multiply: red times green is black, half of it.
        {2, {{128, 0, 0}, {255, 0, 0}, {255, 0, 0}}},
        // The state moves the layer, but the comp captured visibility only.
        {3, {{0, 200, 0}, {255, 0, 0}, {255, 0, 0}}},
        {-1, {{0, 200, 0}, {255, 0, 0}, {255, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(psdfilter_set_render_comp(doc.get(), c.index), PSDFILTER_OK);
        const Row got = render(doc.get());
        for (size_t x = 0; x < 3; ++x)
            for (size_t s = 0; s < 3; ++s)
                EXPECT_NEAR(got[x][s], c.expected[x][s], 1) << "pixel " << x;
    }
    EXPECT_EQ(psdfilter_set_render_comp(doc.get(), 4), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_set_render_comp(doc.get(), -2), PSDFILTER_ERR_ARGUMENT);
}

}  // namespace
