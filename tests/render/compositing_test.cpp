// How layers combine: opacity and fill, masks, clipping groups, groups that
// pass through or composite on their own, blending ranges, layers outside
// the canvas, and the formats a render is delivered in.
#include <gtest/gtest.h>

#include <cmath>

#include "render/output_rows.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/render_document.h"

namespace {

using fixture::RenderDocument;

// Takes the four samples of pixel x from tightly packed RGBA8 rows, so the image must hold at
// least 4 * (x + 1) bytes. They are widened to int so that they print as numbers, not as
// characters.
std::array<int, 4> pixel(const std::vector<uint8_t>& image, size_t x)
{
    return {image[x * 4], image[x * 4 + 1], image[x * 4 + 2], image[x * 4 + 3]};
}

void expectPixel(const std::vector<uint8_t>& image, size_t x, std::array<int, 4> expected, const std::string& what)
{
    const auto got = pixel(image, x);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(got[i], expected[i], 1) << what << ": pixel " << x << " sample " << i;
}

// A failed render is reported with EXPECT, which does not stop the test, so the caller still gets
// the returned image.
std::vector<uint8_t> renderRgba(RenderDocument& doc)
{
    int result = 0;
    auto image = doc.render(PSDFILTER_RGBA8, &result);
    EXPECT_EQ(result, PSDFILTER_OK);
    return image;
}

TEST(RenderCompositing, OpacityAndFillScaleTheLayer)
{
    struct Case {
        uint8_t opacity, fill;
        int red;  // of a red layer over black
    };
    // Opacity and fill multiply: 200 * 128 / 255 is about 100 with either at 128, and 200 * (128 /
    // 255) * (128 / 255) about 50 with both. A zero in one of them leaves the black below.
    for (const Case& c : {Case{255, 255, 200}, Case{128, 255, 100}, Case{255, 128, 100}, Case{128, 128, 50},
                          Case{0, 255, 0}, Case{255, 0, 0}}) {
        RenderDocument doc(1, 1);
        // The opaque black backdrop keeps the result's alpha at 255 and makes the red sample the
        // layer's 200 times its coverage.
        doc.solid({0, 0, 1, 1}, {0, 0, 0});
        doc.solid({0, 0, 1, 1}, {200, 0, 0}).opacity(c.opacity).fill(c.fill);
        expectPixel(renderRgba(doc), 0, {c.red, 0, 0, 255},
                    "opacity " + std::to_string(c.opacity) + " fill " + std::to_string(c.fill));
    }
}

TEST(RenderCompositing, UserMaskCoversItsRectangleAndDefaultsOutside)
{
    // Four pixels; a white layer over black with a mask over pixels 1..2.
    struct Case {
        const char* name;
        uint8_t defaultColour;
        uint8_t flags;
        uint8_t density;
        std::array<int, 4> reds;
    };
    // Density pulls the mask towards white: the value used is 255 - (255 - m) * density / 255. At
    // 128 the outside value 0 gives 127, and the inside value 51 gives 255 - 204 * 128 / 255,
    // about 153. With flag 0x02 the mask counts nowhere, so its 51 and the default 0 both give way
    // to 255.
    const std::vector<Case> cases = {
        {"outside black", 0, 0, 255, {0, 255, 51, 0}},
        {"outside white", 255, 0, 255, {255, 255, 51, 255}},
        {"disabled", 0, 0x02, 255, {255, 255, 255, 255}},
        {"half density", 0, 0, 128, {127, 255, 153, 127}},
    };
    for (const Case& c : cases) {
        RenderDocument doc(4, 1);
        doc.solid({0, 0, 1, 4}, {0, 0, 0});
        // Rectangles are top, left, bottom, right with the last two exclusive: {0, 1, 1, 3} is one
        // row of columns 1 and 2, hence two mask samples. Pixels 0 and 3 take the default colour.
        doc.solid({0, 0, 1, 4}, {255, 255, 255}).mask({0, 1, 1, 3}, {255, 51}, c.defaultColour, c.flags)
            .maskDensity(c.density);
        const auto image = renderRgba(doc);
        for (size_t x = 0; x < 4; ++x)
            EXPECT_NEAR(pixel(image, x)[0], c.reds[x], 1) << c.name << " pixel " << x;
    }
}

TEST(RenderCompositing, RealUserMaskIsUsedWhenStoredAndMasksMayExceedTheCanvas)
{
    RenderDocument doc(2, 1);
    doc.solid({0, 0, 1, 2}, {0, 0, 0});
    // The real mask stands in for the user mask and is not multiplied with it, since the zeros of
    // the first would otherwise leave black. Its rectangle runs from row -5 to 6 and column -5 to
    // 7, 11 * 12 samples, so the canvas corner is at row 5, column 5 of the mask.
    doc.solid({0, 0, 1, 2}, {255, 255, 255})
        .mask({0, 0, 1, 2}, {0, 0}, 0)                      // would hide everything
        .realMask({-5, -5, 6, 7}, std::vector<uint32_t>(11 * 12, 255), 0);  // larger than the canvas
    const auto image = renderRgba(doc);
    expectPixel(image, 0, {255, 255, 255, 255}, "real mask");
    expectPixel(image, 1, {255, 255, 255, 255}, "real mask");
}

// Photoshop writes beside a shape's vector mask that mask rasterised as the
// user mask, marked as rendered from other data (flags bit 3); the shape's
// pixels already hold it. Four pixels of an edge: the layer's transparency
// and the rasterised mask both fall 255, 153, 51, 0.
TEST(RenderCompositing, AUserMaskRenderedFromTheVectorMaskOfAFillOrShapeIsNotAppliedTwice)
{
    // Serves twice below: as the layer's own transparency and as the samples of its user mask.
    // Applying both therefore shows as the square of the edge.
    const std::vector<uint32_t> edge = {255, 153, 51, 0};
    struct Case {
        const char* name;
        psd::LayerKind kind;
        bool vectorMask;
        uint8_t maskFlags;
        std::vector<uint32_t> realMask;  // channel -3 beside it, when not empty
        std::vector<uint32_t> factor;    // what scales the layer's transparency, per pixel (0..255)
    };
    // The user mask is left out when three things hold: flag 0x08 is set, the layer has a vector
    // mask, and its kind is shape or fill. The cases drop one condition at a time, and then the
    // factor is the edge again. A real user mask is applied even when all three hold.
    const std::vector<Case> cases = {
        {"shape: the vector mask once", psd::LayerKind::Shape, true, 0x08, {}, {255, 255, 255, 255}},
        {"fill with a vector mask: once", psd::LayerKind::Fill, true, 0x08, {}, {255, 255, 255, 255}},
        {"shape with a mask of the user's own", psd::LayerKind::Shape, true, 0x00, {}, edge},
        {"shape with a real user mask beside it", psd::LayerKind::Shape, true, 0x08, {255, 0, 255, 255},
         {255, 0, 255, 255}},
        // A pixel layer's pixels are not held to its vector mask: the
        // rasterised mask is what applies it.
        {"pixel layer with a vector mask", psd::LayerKind::Pixel, true, 0x08, {}, edge},
        {"fill without a vector mask", psd::LayerKind::Fill, false, 0x08, {}, edge},
    };
    const std::array<uint32_t, 3> colour = {200, 100, 40};
    for (const Case& c : cases) {
        RenderDocument doc(4, 1);
        doc.solid({0, 0, 1, 4}, {0, 0, 0});
        auto layer = doc.pixels({0, 0, 1, 4}, {{0, std::vector<uint32_t>(4, colour[0])},
                                               {1, std::vector<uint32_t>(4, colour[1])},
                                               {2, std::vector<uint32_t>(4, colour[2])},
                                               {-1, edge}});
        layer.kind(c.kind).mask({0, 0, 1, 4}, edge, 0, c.maskFlags);
        if (c.kind != psd::LayerKind::Pixel)
            layer.tag("SoCo");
        if (c.vectorMask)
            layer.tag("vmsk");
        if (!c.realMask.empty())
            layer.realMask({0, 0, 1, 4}, c.realMask, 0);
        const auto image = renderRgba(doc);
        // In pixel 1 the edge is 153 / 255 = 0.6: the transparency alone gives red 200 * 0.6 =
        // 120, and with the mask applied as well 200 * 0.36 = 72.
        for (size_t x = 0; x < 4; ++x) {
            // Over opaque black: each colour times the layer's coverage.
            const double coverage = edge[x] / 255.0 * c.factor[x] / 255.0;
            expectPixel(image, x,
                        {static_cast<int>(std::lround(colour[0] * coverage)),
                         static_cast<int>(std::lround(colour[1] * coverage)),
                         static_cast<int>(std::lround(colour[2] * coverage)), 255},
                        c.name);
        }
    }
}

// A vector mask rasterised into channel -2 (flags bit 3, beside a vmsk
// block) takes the vector mask's density; beside a user mask in channel -3
// both apply.
TEST(RenderCompositing, VectorMasksTakeTheirDensityAndApplyBesideAUserMask)
{
    const std::vector<uint32_t> vector = {255, 0, 128, 0};
    struct Case {
        const char* name;
        uint8_t userDensity, vectorDensity;
        std::vector<uint32_t> user;  // channel -3 when not empty
        std::array<double, 4> factor;
    };
    const std::vector<Case> cases = {
        {"the vector mask's density", 255, 128, {}, {1, 1 - 128 / 255.0, 1 - (128 / 255.0) * (127 / 255.0), 1 - 128 / 255.0}},
        {"the user mask's density does not apply to it", 64, 255, {}, {1, 0, 128 / 255.0, 0}},
        {"both masks", 255, 255, {255, 255, 255, 51}, {1, 0, 128 / 255.0, 0}},
        {"both masks, each its own density", 0, 128, {0, 0, 0, 0}, {1, 1 - 128 / 255.0, 1 - (128 / 255.0) * (127 / 255.0), 1 - 128 / 255.0}},
    };
    for (const Case& c : cases) {
        RenderDocument doc(4, 1);
        doc.solid({0, 0, 1, 4}, {0, 0, 0});
        auto layer = doc.solid({0, 0, 1, 4}, {255, 255, 255});
        layer.mask({0, 0, 1, 4}, vector, 0, 0x08).tag("vmsk");
        layer.record().mask.userDensity = c.userDensity;
        layer.record().mask.vectorDensity = c.vectorDensity;
        if (!c.user.empty())
            layer.realMask({0, 0, 1, 4}, c.user, 0);
        const auto image = renderRgba(doc);
        for (size_t x = 0; x < 4; ++x)
            EXPECT_NEAR(pixel(image, x)[0], 255 * c.factor[x], 1) << c.name << " pixel " << x;
    }
}

// A feathered mask is the mask blurred by a Gaussian whose standard
// deviation is the feather: across a straight edge, the normal
// distribution's tail. Large feathers are blurred on a coarser grid; bands
// of any height meet without seams.
TEST(RenderCompositing, FeatheredMasksFollowTheGaussianAcrossAnEdge)
{
    constexpr uint32_t W = 240;
    for (double feather : {1.5, 6.0, 20.0}) {
        for (bool vector : {false, true}) {
            std::vector<float> first;
            for (uint32_t bandRows : {1u, 7u, 0u}) {
                SCOPED_TRACE(std::to_string(feather) + (vector ? " vector" : " user") + " band " + std::to_string(bandRows));
                RenderDocument doc(W, 3);
                doc.settings.bandRows = bandRows;
                // The mask reaches far above and below the canvas, so that
                // only its vertical edge is blurred into the canvas.
                std::vector<uint32_t> mask(W * 203);
                for (uint32_t i = 0; i < mask.size(); ++i)
                    mask[i] = i % W < W / 2 ? 255 : 0;
                auto layer = doc.solid({0, 0, 3, W}, {255, 255, 255});
                layer.mask({-100, 0, 103, W}, mask, 0, vector ? 0x08 : 0);
                if (vector) {
                    layer.tag("vmsk");
                    layer.record().mask.vectorFeather = feather;
                } else {
                    layer.record().mask.userFeather = feather;
                }
                const std::vector<float> pixels = doc.working();
                for (uint32_t x = W / 2 - 60; x < W / 2 + 60; ++x) {
                    // The step between pixels W/2 - 1 and W/2, blurred.
                    const double expected = 0.5 * std::erfc((x - (W / 2 - 0.5)) / (feather * std::sqrt(2.0)));
                    EXPECT_NEAR(pixels[(W + x) * 4 + 3], expected, 0.02) << "pixel " << x;
                }
                if (first.empty())
                    first = pixels;
                for (size_t i = 0; i < pixels.size(); ++i)
                    ASSERT_NEAR(pixels[i], first[i], 1e-5) << "band height changes pixel " << i / 4;
            }
        }
    }
}

// Knockout: inside a layer's shape, the layers between it and its group's
// start (shallow) or the background layer (deep) are cut away; the layer
// shows at its fill opacity over what is left, its opacity fading the cut.
TEST(RenderCompositing, KnockoutCutsThroughToTheGroupsStartOrTheBackground)
{
    struct Case {
        const char* name;
        uint8_t knockout;
        bool background;  // the bottom layer opaque, without transparency of its own
        uint8_t fill, opacity;
        std::array<int, 4> expected;
    };
    // Bottom: red (a background or a layer with transparency); then an
    // isolated group holding a green layer and above it a blue layer that
    // knocks out.
    const std::vector<Case> cases = {
        {"no knockout", 0, true, 0, 255, {0, 255, 0, 255}},
        {"shallow, fill 0: the group's start (nothing) over red", 1, true, 0, 255, {255, 0, 0, 255}},
        {"shallow, fill half: half blue alone in the group", 1, true, 128, 255, {127, 0, 128, 255}},
        {"shallow at half opacity: half way back to green", 1, true, 0, 128, {128, 127, 0, 255}},
        {"deep, fill 0: the background", 2, true, 0, 255, {255, 0, 0, 255}},
        {"deep without a background: transparency", 2, false, 0, 255, {255, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        RenderDocument doc(1, 1);
        if (c.background)
            doc.solid({0, 0, 1, 1}, {255, 0, 0});
        else
            doc.solid({0, 0, 1, 1}, {255, 0, 0}, 255);
        doc.groupEnd();
        doc.solid({0, 0, 1, 1}, {0, 255, 0});
        auto blue = doc.solid({0, 0, 1, 1}, {0, 0, 255});
        blue.fill(c.fill).opacity(c.opacity);
        blue.record().knockout = c.knockout;
        doc.groupStart("norm");
        expectPixel(renderRgba(doc), 0, c.expected, c.name);
    }
    // Deep through a pass-through group and without a background: the
    // knocked-out pixel is transparent.
    RenderDocument doc(1, 1);
    doc.solid({0, 0, 1, 1}, {255, 0, 0}, 255);
    doc.solid({0, 0, 1, 1}, {0, 255, 0});
    doc.groupEnd();
    auto blue = doc.solid({0, 0, 1, 1}, {0, 0, 255});
    blue.fill(0).record().knockout = 2;
    doc.groupStart("pass");
    expectPixel(renderRgba(doc), 0, {0, 0, 0, 0}, "deep to nothing");
}

TEST(RenderCompositing, ClippedLayersTakeTheBasesTransparency)
{
    struct Case {
        const char* name;
        uint8_t baseOpacity, baseFill;
        bool blendClipped;
        const char* clippedKey;
        std::array<int, 4> expected;  // pixel 0: under the base; pixel 1: outside it
        std::array<int, 4> outside;
    };
    // Backdrop black; base: red over pixel 0 only, alpha 128; clipped: green, everywhere.
    const std::vector<Case> cases = {
        {"as a group", 255, 255, true, "norm", {0, 255, 0, 128}, {0, 0, 0, 0}},
        {"base opacity fades the group", 128, 255, true, "norm", {0, 255, 0, 64}, {0, 0, 0, 0}},
        {"base fill hides only the base", 255, 0, true, "norm", {0, 255, 0, 128}, {0, 0, 0, 0}},
        {"multiply blends with the base", 255, 255, true, "mul ", {0, 0, 0, 128}, {0, 0, 0, 0}},
        // Each clipped layer, held to the base's coverage, over what is below
        // it (the base included): green at half over red at half.
        {"one by one", 255, 255, false, "norm", {85, 170, 0, 191}, {0, 0, 0, 0}},
    };
    // In a group the opaque green replaces the base's red and the base's alpha of 128 holds the
    // whole; opacity 128 makes that 128 * 128 / 255, about 64. Fill acts on the base's own colour,
    // not on this alpha. Multiply gives black, because red and green share no channel. One by one,
    // the alpha is 0.502 + 0.498 * 0.502 = 0.752, about 191, and the red share 0.502 * 0.498 /
    // 0.752 = 0.33, or 85.
    for (const Case& c : cases) {
        RenderDocument doc(2, 1);
        doc.solid({0, 0, 1, 1}, {255, 0, 0}, 128).opacity(c.baseOpacity).fill(c.baseFill).blendClipped(c.blendClipped);
        // The clipped layer spans both pixels and the base just the first, so any green or alpha
        // in pixel 1 would mean that it showed beyond its base.
        doc.solid({0, 0, 1, 2}, {0, 255, 0}).clipped().blend(c.clippedKey);
        const auto image = renderRgba(doc);
        expectPixel(image, 0, c.expected, c.name);
        expectPixel(image, 1, c.outside, c.name);
    }
}

TEST(RenderCompositing, IsolatedGroupsBlendTheirResultPassThroughGroupsTheirMembers)
{
    // Backdrop gray 128; inside the group a white layer and above it a
    // multiply layer of gray 128.
    struct Case {
        const char* name;
        const char* key;
        uint8_t opacity;
        int expected;
    };
    const std::vector<Case> cases = {
        // Pass-through: white covers the backdrop, multiply darkens it: 128.
        {"pass-through", "pass", 255, 128},
        // Isolated: the group is 128 (white times 128), put over the backdrop.
        {"normal", "norm", 255, 128},
        // Isolated multiply: the group's 128 multiplies the backdrop: 64.
        {"multiply", "mul ", 255, 64},
        // Pass-through at half opacity: halfway from the backdrop to 128.
        {"pass-through at half", "pass", 128, 128},
        // Screen group over gray: 1 - (1 - .5)(1 - .5) = .75.
        {"screen", "scrn", 255, 192},
    };
    for (const Case& c : cases) {
        RenderDocument doc(1, 1);
        doc.solid({0, 0, 1, 1}, {128, 128, 128});
        // Layers are added bottom to top. A group therefore begins with its divider, groupEnd, and
        // finishes with the record, groupStart, that carries its blend key and opacity.
        doc.groupEnd();
        doc.solid({0, 0, 1, 1}, {255, 255, 255});
        doc.solid({0, 0, 1, 1}, {128, 128, 128}).blend("mul ");
        doc.groupStart(c.key).opacity(c.opacity);
        expectPixel(renderRgba(doc), 0, {c.expected, c.expected, c.expected, 255}, c.name);
    }

    // What tells the two apart: a multiply member of a pass-through group
    // multiplies what is below the group, of an isolated group only its
    // fellow members (none here: it stays as it is).
    for (auto [key, expected] : {std::pair<const char*, int>{"pass", 64}, {"norm", 128}}) {
        RenderDocument doc(1, 1);
        doc.solid({0, 0, 1, 1}, {128, 128, 128});
        doc.groupEnd();
        // Passing through, 128 multiplies the 128 below the group to 64. Isolated, it starts from
        // an empty, transparent group with nothing to multiply; its 128 stays and then covers the
        // backdrop.
        doc.solid({0, 0, 1, 1}, {128, 128, 128}).blend("mul ");
        doc.groupStart(key);
        expectPixel(renderRgba(doc), 0, {expected, expected, expected, 255}, key);
    }
}

TEST(RenderCompositing, BlendingRangesHideByValueWithSmoothRamps)
{
    // A gray ramp layer (0, 64, 128, 192, 255) over red.
    struct Case {
        const char* name;
        int index;
        // A range is four values: the weight is 0 below the first, rises to 1 at the second, stays
        // 1 up to the third and falls to 0 at the fourth. Where the two values of a ramp are equal
        // it becomes a hard step.
        std::vector<uint8_t> source, destination;
        std::array<double, 5> weights;
    };
    // For 0..128 the sample 64 weighs 64 / 128 = 0.5; for 128..255 the sample 192 weighs (255 -
    // 192) / 127 = 63 / 127. A pair of 255s at the white end cuts nothing off, as 255 itself still
    // weighs 1. The source is tested on the layer's own samples, the destination on what lies
    // below.
    const std::vector<Case> cases = {
        {"source gray: black hard at 100", 0, {100, 100, 255, 255}, {0, 0, 255, 255}, {0, 0, 1, 1, 1}},
        {"source gray: black split 0..128", 0, {0, 128, 255, 255}, {0, 0, 255, 255}, {0, 0.5, 1, 1, 1}},
        {"source gray: white split 128..255", 0, {0, 0, 128, 255}, {0, 0, 255, 255}, {1, 1, 1, 63 / 127.0, 0}},
        {"source red channel", 1, {0, 0, 200, 200}, {0, 0, 255, 255}, {1, 1, 1, 1, 0}},
        // The backdrop is red (255, 0, 0): its green 0 is below 10: hidden everywhere.
        {"destination green", 2, {0, 0, 255, 255}, {10, 10, 255, 255}, {0, 0, 0, 0, 0}},
    };
    const std::vector<uint32_t> ramp = {0, 64, 128, 192, 255};
    for (const Case& c : cases) {
        RenderDocument doc(5, 1);
        doc.solid({0, 0, 1, 5}, {255, 0, 0});
        // The three channels hold the same ramp, so the gray of a pixel equals its red, and the
        // expected weights can be read straight off the ramp for either.
        doc.pixels({0, 0, 1, 5}, {{0, ramp}, {1, ramp}, {2, ramp}}).ranges(c.index, c.source, c.destination);
        const auto image = renderRgba(doc);
        for (size_t x = 0; x < 5; ++x) {
            const double w = c.weights[x];
            // The weight mixes layer and backdrop. At 0.5 the sample 64 over red 255 gives 127.5 +
            // 32 = 159.5; green has no backdrop share and gives 32.
            EXPECT_NEAR(pixel(image, x)[0], 255 * (1 - w) + ramp[x] * w, 1.0) << c.name << " pixel " << x;
            EXPECT_NEAR(pixel(image, x)[1], ramp[x] * w, 1.0) << c.name << " pixel " << x;
        }
    }
}

// Rows that describe a layer of any size without storing it: every sample is
// its column plus its row, and the largest window asked for is recorded.
class GeneratedRows final : public render::LayerRows {
public:
    // Rows and columns count from the layer's own corner, and out receives rowCount rows of
    // columnCount samples with no gaps. The sum is cut to its low 8 bits, so a sample still tells,
    // modulo 256, where in a huge layer it came from.
    int32_t read(uint32_t, uint32_t, uint32_t firstRow, uint32_t rowCount, uint32_t firstColumn, uint32_t columnCount,
                 std::span<uint8_t> out) override
    {
        // Noted before the size check, so that a refused request counts too. Widening the first
        // factor keeps the product of two 32-bit counts from wrapping.
        largest = std::max<uint64_t>(largest, uint64_t{rowCount} * columnCount);
        if (out.size() < size_t{rowCount} * columnCount)
            return FLT_ERR_READ;
        for (uint32_t r = 0; r < rowCount; ++r)
            for (uint32_t c = 0; c < columnCount; ++c)
                out[size_t{r} * columnCount + c] = static_cast<uint8_t>(firstColumn + c + firstRow + r);
        return FLT_SUCCESS;
    }
    uint64_t largest = 0;
};

TEST(RenderCompositing, LayersOutsideTheCanvasReadOnlyWhatIsOnIt)
{
    struct Case {
        const char* name;
        psd::Rect rect;
        bool drawn;
    };
    // Reading the last layer whole would take 90,000,000,000 samples, so that case needs the
    // rectangle cut to the 4 by 4 canvas before rows are asked for.
    const std::vector<Case> cases = {
        {"partly left and above", {-3, -2, 2, 2}, true},
        {"entirely off to the right", {0, 10, 4, 20}, false},
        {"entirely below", {9, 0, 20, 4}, false},
        {"300,000 pixels each way", {-150000, -150000, 150000, 150000}, true},
    };
    for (const Case& c : cases) {
        // The input is put together by hand because the rows must come from GeneratedRows. Its
        // spans and pointer refer to these locals, which have to live until renderImage returns.
        psd::LayerRecord record;
        record.rect = c.rect;
        std::memcpy(record.blendKey, "norm", 4);
        // One gray channel and no transparency channel: the layer is opaque wherever its rectangle
        // reaches.
        record.channelCount = 1;
        psd::ChannelEntry gray;
        gray.id = 0;
        GeneratedRows rows;
        render::RenderInput input;
        input.width = 4;
        input.height = 4;
        input.mode = 1;
        input.layers = {&record, 1};
        input.channels = {&gray, 1};
        input.rows = &rows;
        std::vector<uint8_t> image(32);
        render::RenderSettings settings;
        ASSERT_EQ(render::renderImage(input, settings, PSDFILTER_GRAYA8, image.data(), 8, nullptr), FLT_SUCCESS)
            << c.name;
        // 16 is the whole canvas, 4 * 4: one read may ask for at most what is visible.
        EXPECT_LE(rows.largest, 16u) << c.name;
        // The canvas corner in the layer's coordinates. For {-3, -2, 2, 2} that is x = 2, y = 3
        // and the sample 5; for the largest layer x + y is 300,000, whose low byte is 224.
        const int64_t x = 0 - int64_t{c.rect.left}, y = 0 - int64_t{c.rect.top};
        if (c.drawn) {
            EXPECT_EQ(image[1], 255) << c.name;
            EXPECT_EQ(image[0], static_cast<uint8_t>(x + y)) << c.name;
        } else {
            EXPECT_EQ(image[1], 0) << c.name;
        }
    }
}

TEST(RenderCompositing, FormatsGiveTheColourWithAlphaOrOverWhite)
{
    // One pixel of half-transparent (200, 100, 50), in every format.
    RenderDocument doc(1, 1);
    doc.solid({0, 0, 1, 1}, {200, 100, 50}, 128);
    const double a = 128 / 255.0;
    // A format without alpha is delivered over white: with a = 0.502, 200 becomes 200 * 0.502 +
    // 255 * 0.498, about 227. Formats with alpha keep the colour unmultiplied, as 200 beside 128.
    auto over = [&](double v) { return v * a + 255 * (1 - a); };
    // The colour's gray is 59.8 + 58.7 + 5.7 = 124.2. As the weights add up to 1, it makes no
    // difference whether gray is taken before or after putting the colour over white.
    const double gray = 0.299 * 200 + 0.587 * 100 + 0.114 * 50;
    struct Case {
        int format;
        std::vector<double> samples;  // in 0..255
    };
    const std::vector<Case> cases = {
        {PSDFILTER_RGBA8, {200, 100, 50, 128}},
        {PSDFILTER_RGB8, {over(200), over(100), over(50)}},
        {PSDFILTER_GRAYA8, {gray, 128}},
        {PSDFILTER_GRAY8, {over(gray)}},
        {PSDFILTER_RGBA16, {200, 100, 50, 128}},
        {PSDFILTER_RGB16, {over(200), over(100), over(50)}},
        {PSDFILTER_GRAY16, {over(gray)}},
        {PSDFILTER_GRAYA16, {gray, 128}},
        {PSDFILTER_RGBA32F, {200, 100, 50, 128}},
    };
    for (const Case& c : cases) {
        int result = 0;
        const auto image = doc.render(c.format, &result);
        ASSERT_EQ(result, PSDFILTER_OK) << c.format;
        // The length of the expected list is the number of samples in a pixel, so a pixel of 8
        // bytes with four samples has 2 bytes for each. One and two bytes are read as integers,
        // anything else as float.
        const size_t bytes = render::renderFormatBytes(c.format) / c.samples.size();
        for (size_t i = 0; i < c.samples.size(); ++i) {
            double v = 0;
            if (bytes == 1) {
                v = image[i];
            } else if (bytes == 2) {
                uint16_t s;
                // memcpy reads the sample without asking the byte buffer for uint16_t alignment.
                // Dividing by 257 brings 65535 back to 255.
                std::memcpy(&s, &image[i * 2], 2);
                v = s / 257.0;
            } else {
                float f;
                std::memcpy(&f, &image[i * 4], 4);
                v = f * 255.0;
            }
            EXPECT_NEAR(v, c.samples[i], 1.0) << "format " << c.format << " sample " << i;
        }
    }
    int result = 0;
    doc.render(PSDFILTER_INDEX8, &result);
    EXPECT_EQ(result, PSDFILTER_ERR_ARGUMENT);
}

TEST(RenderCompositing, GrayAndCmykDocumentsConvertLikeTheirMergedImages)
{
    RenderDocument gray(1, 1, 1);
    gray.solid({0, 0, 1, 1}, {77});
    expectPixel(renderRgba(gray), 0, {77, 77, 77, 255}, "gray");

    // CMYK samples are stored with 255 for no ink; (255 - ink) times the
    // black plate's remainder.
    for (int depth : {8, 16}) {
        RenderDocument cmyk(1, 1, 4, static_cast<uint16_t>(depth));
        // A 16-bit sample is the 8-bit one times 257, which takes 255 to 65535 exactly, so both
        // depths share one expected pixel.
        const uint32_t scale = depth == 8 ? 1 : 257;
        // Black holds 200 of 255: red is 255 * 200 / 255 = 200, green 128 * 200 / 255, about 100,
        // and blue 0 since its plate is fully inked.
        cmyk.solid({0, 0, 1, 1}, {255 * scale, 128 * scale, 0, 200 * scale});
        const auto image = renderRgba(cmyk);
        expectPixel(image, 0, {200, 100, 0, 255}, "cmyk " + std::to_string(depth));
    }
}

TEST(RenderCompositing, EveryThreadCountAndBandHeightGivesTheSameRows)
{
    // Overlapping layers of different modes, sizes and masks, on 37 rows.
    RenderDocument doc(23, 37);
    std::vector<uint32_t> noise(23 * 37);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint32_t>((i * 2654435761u) >> 24);
    doc.pixels({0, 0, 37, 23}, {{0, noise}, {1, noise}, {2, noise}});
    // This layer starts left of the canvas and the next one ends right of it and below it, so
    // cutting to the canvas and cutting into bands are met together.
    doc.solid({3, -4, 30, 15}, {200, 30, 90}, 180).blend("scrn");
    doc.groupEnd();
    doc.solid({10, 5, 40, 30}, {20, 230, 90}, 255).blend("over").mask({12, 0, 20, 23}, std::vector<uint32_t>(8 * 23, 90));
    // Dissolve shows or drops whole pixels. For the rows to match, that choice may depend on the
    // pixel's place but not on the band or thread that reaches it.
    doc.solid({0, 0, 37, 23}, {90, 90, 240}, 100).clipped().blend("diss");
    doc.groupStart("mul ").opacity(200);
    // The reference is one thread with one band of all 37 rows, so there is no seam in it.
    doc.settings.threads = 1;
    doc.settings.bandRows = 37;
    const auto reference = doc.render(PSDFILTER_RGBA8);
    for (int threads : {1, 2, 8}) {
        // 37 is not a multiple of 4 or 16: the last band has 1 row and 5 rows, which brings in the
        // short final band.
        for (uint32_t bandRows : {1u, 4u, 16u}) {
            doc.settings.threads = threads;
            doc.settings.bandRows = bandRows;
            int result = 0;
            EXPECT_EQ(doc.render(PSDFILTER_RGBA8, &result), reference) << threads << " threads, " << bandRows << " rows";
            EXPECT_EQ(result, PSDFILTER_OK);
        }
    }
}

struct StreamLog {
    // The row the next band must start at. While the order holds, it is also the number of rows
    // received.
    uint32_t nextRow = 0;
    bool inOrder = true;
    std::vector<uint8_t> image;
    // The callback asks to stop once this many rows have arrived; the default is far beyond the
    // heights used here.
    uint32_t stopAt = UINT32_MAX;
};

// Appends a band to the log. A return of 1 asks the stream to end, 0 to go on; the band that
// reaches stopAt is still recorded.
int logRows(void* user, uint32_t row, uint32_t count, const void* pixels, size_t stride)
{
    auto* log = static_cast<StreamLog*>(user);
    if (row != log->nextRow)
        log->inOrder = false;
    log->nextRow = row + count;
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    // Whole strides are copied, so the log equals a tightly packed image only if the rows come
    // without padding. The comparison with the reference relies on that.
    for (uint32_t r = 0; r < count; ++r)
        log->image.insert(log->image.end(), bytes + r * stride, bytes + r * stride + stride);
    return log->nextRow >= log->stopAt ? 1 : 0;
}

TEST(RenderCompositing, StreamsDeliverBandsInRowOrderAndStopWhenAsked)
{
    RenderDocument doc(7, 50);
    doc.solid({0, 0, 50, 7}, {10, 20, 30});
    doc.solid({5, 2, 45, 5}, {250, 20, 30}, 200).blend("diff");
    const auto reference = doc.render(PSDFILTER_RGBA8);
    for (int threads : {1, 4}) {
        doc.settings.threads = threads;
        doc.settings.bandRows = 3;
        StreamLog log;
        const render::RenderInput input = doc.input();
        EXPECT_EQ(render::renderStream(input, doc.settings, PSDFILTER_RGBA8, logRows, &log, nullptr), FLT_SUCCESS);
        EXPECT_TRUE(log.inOrder);
        EXPECT_EQ(log.image, reference);

        StreamLog stopped;
        // Bands of 3 end at rows 3, 6 and 9, so the third one asks to stop. nextRow still being 9
        // shows that no later band was handed over, also when four threads are at work.
        stopped.stopAt = 9;
        EXPECT_EQ(render::renderStream(input, doc.settings, PSDFILTER_RGBA8, logRows, &stopped, nullptr),
                  PSDFILTER_ERR_STOPPED);
        EXPECT_EQ(stopped.nextRow, 9u);
    }
}

class FailingRows final : public render::LayerRows {
public:
    // Succeeds without filling the buffer, which is enough for a test that looks at the result
    // code and not at the pixels. Reads above row 20 succeed and those from it on fail, so good
    // and failed bands meet in one render.
    int32_t read(uint32_t, uint32_t, uint32_t firstRow, uint32_t, uint32_t, uint32_t, std::span<uint8_t>) override
    {
        return firstRow >= 20 ? FLT_ERR_READ : FLT_SUCCESS;
    }
};

TEST(RenderCompositing, AFailedReadEndsTheRenderWithItsCode)
{
    psd::LayerRecord record;
    record.rect = {0, 0, 40, 4};
    std::memcpy(record.blendKey, "norm", 4);
    record.channelCount = 1;
    psd::ChannelEntry gray;
    FailingRows rows;
    render::RenderInput input;
    input.width = 4;
    input.height = 40;
    input.mode = 1;
    input.layers = {&record, 1};
    input.channels = {&gray, 1};
    input.rows = &rows;
    std::vector<uint8_t> image(4 * 40);
    // With four threads more than one band may fail; the render still has to return the reader's
    // code.
    for (int threads : {1, 4}) {
        render::RenderSettings settings;
        settings.threads = threads;
        settings.bandRows = 2;
        EXPECT_EQ(render::renderImage(input, settings, PSDFILTER_GRAY8, image.data(), 4, nullptr), PSDFILTER_ERR_READ);
    }
}

TEST(RenderCompositing, LimitsAndArgumentsAreCheckedBeforeAnythingIsMade)
{
    RenderDocument doc(100, 100);
    doc.solid({0, 0, 100, 100}, {1, 2, 3});
    std::vector<uint8_t> image(100 * 100 * 4);
    const render::RenderInput input = doc.input();
    render::RenderSettings settings;
    // One less than the 100 * 100 pixels of the document. The 10000 set below passes, so the limit
    // itself is allowed.
    settings.maxPixels = 9999;
    EXPECT_EQ(render::renderImage(input, settings, PSDFILTER_RGBA8, image.data(), 400, nullptr),
              PSDFILTER_ERR_TOO_LARGE);
    settings.maxPixels = 10000;
    // A row needs 100 * 4 = 400 bytes, and 399 is one short. The calls after it spoil one argument
    // at a time: no pixel buffer, format 0, no row callback.
    EXPECT_EQ(render::renderImage(input, settings, PSDFILTER_RGBA8, image.data(), 399, nullptr), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(render::renderImage(input, settings, PSDFILTER_RGBA8, nullptr, 400, nullptr), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(render::renderImage(input, settings, 0, image.data(), 400, nullptr), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(render::renderStream(input, settings, PSDFILTER_RGBA8, nullptr, nullptr, nullptr), PSDFILTER_ERR_ARGUMENT);
    // The same buffer and limit now succeed, which shows that the refusals above came from the
    // argument spoiled in each.
    EXPECT_EQ(render::renderImage(input, settings, PSDFILTER_RGBA8, image.data(), 400, nullptr), FLT_SUCCESS);
}

TEST(RenderCompositing, AllocationFailuresAreReportedOrRecoveredAndReleaseEverything)
{
    RenderDocument doc(9, 9, 4);
    doc.solid({0, 0, 9, 9}, {10, 20, 30, 40});
    doc.groupEnd();
    doc.solid({1, 1, 8, 8}, {200, 20, 30, 0}, 128).mask({0, 0, 4, 9}, std::vector<uint32_t>(36, 100));
    doc.solid({0, 0, 9, 9}, {5, 5, 5, 5}).clipped().blend("hue ");
    doc.groupStart("mul ").opacity(100);
    doc.settings.bandRows = 4;
    const render::RenderInput input = doc.input();
    std::vector<uint8_t> image(9 * 9 * 3);
    // Taken after the document and its input exist, so a run that gives back what it took returns
    // to exactly these counts.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    auto run = [&] { return render::renderImage(input, doc.settings, PSDFILTER_RGB8, image.data(), 27, nullptr); };
    ASSERT_EQ(run(), FLT_SUCCESS);
    const std::vector<uint8_t> reference = image;
    // Guards the sweep itself: with hardly an allocation to fail, it would pass without testing
    // anything.
    ASSERT_GT(fixture::countOperations(KRN_FAULT_ALLOC, run), 3);
    int failures = 0;
    fixture::sweepFaults(KRN_FAULT_ALLOC, run, [&](int32_t result, int64_t n) {
        // An array that cannot double retries with what it needs: that
        // allocation is recovered from, and the render must then be whole.
        if (result == FLT_SUCCESS)
            EXPECT_EQ(image, reference) << "allocation " << n;
        else
            EXPECT_EQ(result, FLT_ERR_NO_MEMORY) << "allocation " << n;
        // Counts the runs that really failed, so that the check after the sweep can tell that the
        // faults were not simply absorbed.
        failures += result != FLT_SUCCESS;
        EXPECT_EQ(fixture::LiveCounts::now(), before) << "allocation " << n;
    });
    EXPECT_GT(failures, 3);
}

}  // namespace
