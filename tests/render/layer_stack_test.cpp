// The layer stack: groups, clipping, visibility, what is reported as not
// drawn, and the stacks that real files get wrong (unbalanced dividers,
// clipping with no base, nesting no application writes).
#include <gtest/gtest.h>

#include "render/layer_stack.h"
#include "tests/support/render_document.h"

namespace {

using fixture::RenderDocument;

// The rendered RGB of pixel (x, 0) of an RGBA8 render.
std::array<int, 4> pixel(const std::vector<uint8_t>& image, size_t x)
{
    // The bytes widen to int, so a later difference from the expected value is signed and a
    // failure prints numbers rather than characters.
    return {image[x * 4], image[x * 4 + 1], image[x * 4 + 2], image[x * 4 + 3]};
}

// Checks the node tree itself, without rendering. Records are added from the bottom layer up, so a
// group's divider (groupEnd) comes before its members and the record that carries its blend key
// and opacity (groupStart) comes after them.
TEST(RenderLayerStack, GroupsAndClippingNestAsStored)
{
    RenderDocument doc(1, 1);
    doc.solid({0, 0, 1, 1}, {10, 10, 10});        // 0
    doc.groupEnd();                               // 1 opens the group
    doc.solid({0, 0, 1, 1}, {20, 20, 20});        // 2 base
    doc.solid({0, 0, 1, 1}, {30, 30, 30}).clipped();  // 3 clipped to 2
    doc.groupStart("norm");                       // 4 closes it
    doc.solid({0, 0, 1, 1}, {40, 40, 40}).clipped();  // 5 clipped to the group
    render::LayerStack stack;
    ASSERT_EQ(render::buildLayerStack(doc.input(), &stack), FLT_SUCCESS);
    // Node 0 is the root. A node's children are a run in stack.children that starts at firstChild,
    // and the entries there are indices into stack.nodes, hence the double lookup below.
    const render::StackNode& root = stack.nodes[0];
    // The three are record 0, the group and record 5. Records 2 and 3 belong to the group, and the
    // divider gets no node of its own.
    ASSERT_EQ(root.childCount, 3u);
    const auto& group = stack.nodes[stack.children[root.firstChild + 1]];
    EXPECT_EQ(group.type, render::StackNode::Type::Group);
    // A group is known by the record that closes it, 4, and not by its divider, 1.
    EXPECT_EQ(group.record, 4);
    EXPECT_TRUE(group.isolated);
    // Clipped layers stay in their parent's list, right after their base. The group counts record
    // 5 as clipped to it, yet record 5 is still the root's third child and carries the clipped
    // flag.
    EXPECT_EQ(group.clippedCount, 1u);
    EXPECT_TRUE(stack.nodes[stack.children[root.firstChild + 2]].clipped);
    ASSERT_EQ(group.childCount, 2u);
    EXPECT_EQ(stack.nodes[stack.children[group.firstChild]].clippedCount, 1u);
    // One open group gives a depth of 1, so the root is not counted.
    EXPECT_EQ(stack.depth, 1u);
}

// Each stack must render without an error and give the colour of the layers that remain. In the
// first two cases blue 200 at opacity 128 lies over red 200: red is 200 * (1 - 128/255) = 99.6 and
// blue is 200 * 128/255 = 100.4, both within 1 of 100.
TEST(RenderLayerStack, UnbalancedDividersAndStrayClippingRenderWhatIsSound)
{
    struct Case {
        const char* name;
        std::function<void(RenderDocument&)> build;
        std::array<int, 4> expected;
    };
    const std::vector<Case> cases = {
        // A group record with no divider below it: ignored; the layers draw.
        {"group start without its end", [](RenderDocument& d) {
             d.solid({0, 0, 1, 1}, {200, 0, 0});
             // The zero opacity and the multiply key would change the result if this record were
             // applied to the layers around it.
             d.groupStart("mul ").opacity(0);
             d.solid({0, 0, 1, 1}, {0, 0, 200}, 128);
         }, {100, 0, 100, 255}},
        // A divider whose group record never comes: its members draw as if
        // the group were not there.
        {"group end without its start", [](RenderDocument& d) {
             d.solid({0, 0, 1, 1}, {200, 0, 0});
             d.groupEnd();
             d.solid({0, 0, 1, 1}, {0, 0, 200}, 128);
         }, {100, 0, 100, 255}},
        // Clipping on the bottom layer: there is nothing to clip to; it draws.
        {"clipping on the bottom layer", [](RenderDocument& d) {
             d.solid({0, 0, 1, 1}, {0, 200, 0}).clipped();
         }, {0, 200, 0, 255}},
        // Clipping right above a divider: the first member has no base.
        {"clipping on a group's first member", [](RenderDocument& d) {
             // This red would show if the clipped layer above it were dropped for want of a base.
             d.solid({0, 0, 1, 1}, {200, 0, 0});
             d.groupEnd();
             d.solid({0, 0, 1, 1}, {0, 200, 0}, 255).clipped();
             d.groupStart("pass");
         }, {0, 200, 0, 255}},
    };
    for (const Case& c : cases) {
        RenderDocument doc(1, 1);
        c.build(doc);
        int result = 0;
        const auto image = doc.render(PSDFILTER_RGBA8, &result);
        ASSERT_EQ(result, PSDFILTER_OK) << c.name;
        const auto got = pixel(image, 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1) << c.name << " sample " << i;
    }
}

TEST(RenderLayerStack, NestingDeeperThanAnyApplicationWritesIsRefused)
{
    RenderDocument deep(1, 1);
    // The bound is inclusive, so this opens one group more than the limit. None is closed: the
    // dividers alone must be enough for the refusal.
    for (uint32_t i = 0; i <= render::kMaxGroupDepth; ++i)
        deep.groupEnd();
    int result = 0;
    deep.render(PSDFILTER_RGBA8, &result);
    EXPECT_EQ(result, PSDFILTER_ERR_UNSUPPORTED);

    RenderDocument deepest(1, 1);  // the deepest that is accepted
    for (uint32_t i = 0; i < render::kMaxGroupDepth; ++i)
        deepest.groupEnd();
    deepest.solid({0, 0, 1, 1}, {1, 2, 3});
    for (uint32_t i = 0; i < render::kMaxGroupDepth; ++i)
        deepest.groupStart("norm").opacity(255);
    // The colour has to come through every nested group unchanged, which is why the comparison
    // below is exact.
    const auto image = deepest.render(PSDFILTER_RGBA8, &result);
    EXPECT_EQ(result, PSDFILTER_OK);
    EXPECT_EQ(pixel(image, 0), (std::array<int, 4>{1, 2, 3, 255}));
}

// One pixel for each case, with no background layer, so anything drawn by mistake shows up as
// alpha above 0.
TEST(RenderLayerStack, HiddenLayersGroupsAndBasesDrawNothing)
{
    RenderDocument doc(3, 1);
    doc.solid({0, 0, 1, 1}, {200, 0, 0}).hidden();           // hidden layer
    doc.groupEnd();
    doc.solid({0, 1, 1, 2}, {0, 200, 0});
    doc.groupStart("pass").hidden();                        // hidden group
    doc.solid({0, 2, 1, 3}, {0, 0, 200}).hidden();           // hidden base
    // This layer is itself visible; only its hidden base keeps it from drawing.
    doc.solid({0, 2, 1, 3}, {9, 9, 9}).clipped();           // its clipped layer
    int result = 0;
    const auto image = doc.render(PSDFILTER_RGBA8, &result);
    ASSERT_EQ(result, PSDFILTER_OK);
    for (size_t x = 0; x < 3; ++x)
        EXPECT_EQ(pixel(image, x)[3], 0) << "pixel " << x;
}

TEST(RenderLayerStack, WhatCannotBeDrawnIsReported)
{
    struct Case {
        const char* name;
        std::function<void(RenderDocument&)> build;
        // The exact PSDFILTER_SKIPPED_ value expected, 0 when nothing is missed. It is compared
        // for equality, so an extra report fails as well as a lacking one.
        unsigned skipped;
    };
    const std::vector<Case> cases = {
        {"pixels only", [](RenderDocument& d) { d.solid({0, 0, 1, 1}, {1, 1, 1}); }, 0},
        {"adjustment layer", [](RenderDocument& d) { d.pixels({}, {}).kind(psd::LayerKind::Adjustment); },
         PSDFILTER_SKIPPED_ADJUSTMENTS},
        {"fill without pixels", [](RenderDocument& d) { d.pixels({}, {}).kind(psd::LayerKind::Fill); },
         PSDFILTER_SKIPPED_FILLS},
        {"fill with pixels draws them",
         [](RenderDocument& d) { d.solid({0, 0, 1, 1}, {1, 1, 1}).kind(psd::LayerKind::Fill); }, 0},
        {"shape without pixels", [](RenderDocument& d) { d.pixels({}, {}).kind(psd::LayerKind::Shape); },
         PSDFILTER_SKIPPED_SHAPES},
        {"effects", [](RenderDocument& d) { d.solid({0, 0, 1, 1}, {1, 1, 1}).effects(); },
         PSDFILTER_SKIPPED_EFFECTS},
        {"hidden adjustment is not missed",
         [](RenderDocument& d) { d.pixels({}, {}).kind(psd::LayerKind::Adjustment).hidden(); }, 0},
        {"adjustment inside a hidden group",
         [](RenderDocument& d) {
             d.groupEnd();
             // The adjustment is not hidden itself, so the 0 expected here depends on the group's
             // visibility reaching its members.
             d.pixels({}, {}).kind(psd::LayerKind::Adjustment);
             d.groupStart("pass").hidden();
         },
         0},
        {"unknown blend key", [](RenderDocument& d) { d.solid({0, 0, 1, 1}, {1, 1, 1}).blend("xyzw"); },
         PSDFILTER_SKIPPED_OTHER},
    };
    for (const Case& c : cases) {
        RenderDocument doc(1, 1);
        c.build(doc);
        int result = 0;
        doc.render(PSDFILTER_RGBA8, &result);
        // Leaving something out is not an error: the render succeeds and doc.skipped tells what
        // was missed.
        ASSERT_EQ(result, PSDFILTER_OK) << c.name;
        EXPECT_EQ(doc.skipped, c.skipped) << c.name;
    }
}

TEST(RenderLayerStack, ColourModesAndDepthsTheCompositorDoesNotBlendInAreRefused)
{
    // The first three pairs are refused for their mode at a depth of 8, the last for its depth of
    // 1.
    for (auto [mode, depth] : {std::pair<uint16_t, uint16_t>{9, 8}, {2, 8}, {7, 8}, {3, 1}}) {
        RenderDocument doc(1, 1, mode, depth == 1 ? 8 : depth);
        // Depth 1 is set only here, after the document was constructed with 8, and has to be in
        // place before the render.
        doc.depth = depth;
        int result = 0;
        doc.render(PSDFILTER_RGBA8, &result);
        EXPECT_EQ(result, PSDFILTER_ERR_UNSUPPORTED) << "mode " << mode << " depth " << depth;
    }
}

}  // namespace
