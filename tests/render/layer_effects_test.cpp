// Layer effects drawn by the compositor: each effect's shape from the
// layer's (blur, offset, spread, strokes), its paint, blend mode and
// opacity, and how the effects, the layer's pixels, its fill opacity and
// its opacity combine. Expected values are computed here from the
// formulas the effects follow: the blur of a shadow is two passes of a box
// as wide as its size, a stroke covers what lies within its size of the
// shape, effects inside the layer replace its colour by their coverage and
// the layer's shape then replaces the backdrop.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "render/effects/effect_planes.h"
#include "tests/support/render_document.h"

namespace {

using fixture::RenderDocument;
using render::BlendMode;
using render::EffectKind;
using render::LayerEffect;

LayerEffect effectOf(EffectKind kind, std::array<float, 3> rgb, BlendMode mode = BlendMode::Normal,
                     float opacity = 1.0f)
{
    LayerEffect e;
    e.kind = kind;
    e.mode = mode;
    e.opacity = opacity;
    for (int c = 0; c < 3; ++c)
        e.colour[c] = rgb[static_cast<size_t>(c)] / 255.0f;
    return e;
}

LayerEffect shadow(float distance, float size, double angle = 90, float spread = 0)
{
    LayerEffect e = effectOf(EffectKind::DropShadow, {0, 0, 0});
    e.distance = distance;
    e.size = size;
    e.angle = angle;
    e.spread = spread;
    return e;
}

std::vector<uint8_t> renderRgba(RenderDocument& doc)
{
    int result = 0;
    auto image = doc.render(PSDFILTER_RGBA8, &result);
    EXPECT_EQ(result, PSDFILTER_OK);
    return image;
}

int sampleAt(const std::vector<uint8_t>& image, uint32_t width, int64_t x, int64_t y, int c)
{
    return image[(static_cast<size_t>(y) * width + static_cast<size_t>(x)) * 4 + static_cast<size_t>(c)];
}

// The weights of two passes of a box `width` pixels wide, centred: a box
// of an even width has half weights at both ends.
std::vector<double> tent(float width)
{
    std::vector<double> box = {1.0};
    if (width > 1) {
        const double r = (width - 1) / 2.0;
        const int whole = static_cast<int>(std::floor(r));
        const double end = r - whole;
        box.assign(static_cast<size_t>(2 * whole + 3), 1.0);
        box.front() = box.back() = end;
        const double sum = std::accumulate(box.begin(), box.end(), 0.0);
        for (double& w : box)
            w /= sum;
    }
    std::vector<double> out(2 * box.size() - 1, 0.0);
    for (size_t i = 0; i < box.size(); ++i)
        for (size_t j = 0; j < box.size(); ++j)
            out[i + j] += box[i] * box[j];
    return out;
}

// How much of a tent centred on p falls on [from, to).
double tentCover(const std::vector<double>& t, int64_t p, int64_t from, int64_t to)
{
    const auto half = static_cast<int64_t>(t.size() / 2);
    double sum = 0;
    for (int64_t i = -half; i <= half; ++i)
        if (p + i >= from && p + i < to)
            sum += t[static_cast<size_t>(i + half)];
    return sum;
}

// A white canvas with a red square [10, 20) x [10, 20) on it.
RenderDocument::Layer squareOnWhite(RenderDocument& doc)
{
    doc.solid({0, 0, static_cast<int32_t>(doc.height), static_cast<int32_t>(doc.width)}, {255, 255, 255});
    return doc.solid({10, 10, 20, 20}, {255, 0, 0});
}

TEST(LayerEffects, DropShadowIsTheShapeMovedAwayFromTheLightAndBlurredByTwoBoxesOfItsSize)
{
    struct Case {
        const char* name;
        float distance, size;
        double angle;
        int64_t dx, dy;  // where the shadow falls
    };
    for (const Case& c : {Case{"below, sharp", 6, 0, 90, 0, 6}, Case{"left, sharp", 4, 0, 0, -4, 0},
                          Case{"below and right, blurred", 5, 5, 135, 4, 4}, Case{"above, blurred", 8, 7, 270, 0, -8}}) {
        RenderDocument doc(40, 40);
        LayerEffect e = shadow(c.distance, c.size, c.angle);
        e.opacity = 0.5f;
        squareOnWhite(doc).effect(e);
        const auto image = renderRgba(doc);
        const std::vector<double> t = tent(c.size);
        for (int64_t y = 0; y < 40; ++y) {
            for (int64_t x = 0; x < 40; ++x) {
                if (x >= 10 && x < 20 && y >= 10 && y < 20)
                    continue;  // the layer itself
                const double cover =
                    tentCover(t, x - c.dx, 10, 20) * tentCover(t, y - c.dy, 10, 20);
                const double expected = 255.0 * (1.0 - 0.5 * cover);
                ASSERT_NEAR(sampleAt(image, 40, x, y, 1), expected, 1.0) << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST(LayerEffects, SpreadGrowsTheShapeBeforeTheRestOfTheSizeBlursIt)
{
    // Size 10 with a spread of 40 %: the square grown by 4 pixels, then
    // blurred by two boxes of 6. Along the square's middle row the grown
    // shape is [6, 24) across and the blur down does not reach its ends.
    RenderDocument doc(50, 50);
    squareOnWhite(doc).effect(shadow(0, 10, 90, 0.4f));
    const auto image = renderRgba(doc);
    const std::vector<double> t = tent(6);
    for (int64_t x = 0; x < 50; ++x) {
        if (x >= 10 && x < 20)
            continue;
        const double expected = 255.0 * (1.0 - tentCover(t, x, 6, 24));
        EXPECT_NEAR(sampleAt(image, 50, x, 15, 1), expected, 1.0) << "at " << x;
    }
}

LayerEffect stroke(render::StrokePosition position, float size, std::array<float, 3> rgb = {0, 0, 255})
{
    LayerEffect e = effectOf(EffectKind::Stroke, rgb);
    e.position = position;
    e.size = size;
    return e;
}

std::array<int, 3> rgbAt(const std::vector<uint8_t>& image, uint32_t width, int64_t x, int64_t y)
{
    return {sampleAt(image, width, x, y, 0), sampleAt(image, width, x, y, 1), sampleAt(image, width, x, y, 2)};
}

void expectRgb(const std::vector<uint8_t>& image, uint32_t width, int64_t x, int64_t y, std::array<double, 3> expected,
               const std::string& what)
{
    const auto got = rgbAt(image, width, x, y);
    for (size_t c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], expected[c], 1.0) << what << " at " << x << "," << y << " sample " << c;
}

TEST(LayerEffects, OverlaysReplaceTheLayersColourAndTheShapeReplacesTheBackdrop)
{
    // A red layer over white, opaque in its left half and half transparent
    // in its right half, with an overlay of (0, 100, 200).
    struct Case {
        const char* name;
        BlendMode mode;
        float opacity;
        std::array<double, 3> inside;  // the colour the layer shows where it is opaque
    };
    const std::vector<Case> cases = {
        {"normal", BlendMode::Normal, 1.0f, {0, 100, 200}},
        {"normal at 40 %", BlendMode::Normal, 0.4f, {255 * 0.6, 40, 80}},
        {"multiply", BlendMode::Multiply, 1.0f, {0, 0, 0}},
        {"screen", BlendMode::Screen, 1.0f, {255, 100, 200}},
    };
    for (const Case& c : cases) {
        RenderDocument doc(4, 1);
        doc.solid({0, 0, 1, 4}, {255, 255, 255});
        std::vector<uint32_t> alpha = {255, 255, 128, 128};
        doc.pixels({0, 0, 1, 4}, {{-1, alpha}, {0, {255, 255, 255, 255}}, {1, {0, 0, 0, 0}}, {2, {0, 0, 0, 0}}})
            .effect(effectOf(EffectKind::ColourOverlay, {0, 100, 200}, c.mode, c.opacity));
        const auto image = renderRgba(doc);
        expectRgb(image, 4, 0, 0, c.inside, c.name);
        // Where the layer is half transparent its colour (with the overlay)
        // covers half of the backdrop: not the overlay over the half-covered layer.
        const double a = 128.0 / 255.0;
        expectRgb(image, 4, 2, 0,
                  {255 * (1 - a) + c.inside[0] * a, 255 * (1 - a) + c.inside[1] * a, 255 * (1 - a) + c.inside[2] * a},
                  std::string(c.name) + ", half transparent");
    }
}

TEST(LayerEffects, FillOpacityFadesTheLayersPixelsAndNotItsEffects)
{
    struct Case {
        uint8_t fill;
        float overlay;  // the overlay's opacity, or 0 for none
        std::array<double, 3> expected;
    };
    for (const Case& c : {Case{0, 0.8f, {255 * 0.2, 255 * 0.2 + 200 * 0.8, 255 * 0.2}},
                          Case{128, 0.0f, {255, 255 * (1 - 128 / 255.0), 255 * (1 - 128 / 255.0)}},
                          Case{0, 0.0f, {255, 255, 255}}}) {
        RenderDocument doc(1, 1);
        doc.solid({0, 0, 1, 1}, {255, 255, 255});
        auto layer = doc.solid({0, 0, 1, 1}, {255, 0, 0}).fill(c.fill);
        // A stroke far away keeps the layer drawn through the effect stage
        // when it has no overlay.
        layer.effect(stroke(render::StrokePosition::Outside, 1));
        if (c.overlay > 0)
            layer.effect(effectOf(EffectKind::ColourOverlay, {0, 200, 0}, BlendMode::Normal, c.overlay));
        expectRgb(renderRgba(doc), 1, 0, 0, c.expected,
                  "fill " + std::to_string(c.fill) + " overlay " + std::to_string(c.overlay));
    }
}

TEST(LayerEffects, TheLayerKnocksOutItsDropShadowUnlessTheShadowSaysOtherwise)
{
    for (bool knocksOut : {true, false}) {
        RenderDocument doc(30, 30);
        LayerEffect e = shadow(0, 0);
        e.knocksOut = knocksOut;
        squareOnWhite(doc).fill(0).effect(e);
        const auto image = renderRgba(doc);
        const int expected = knocksOut ? 255 : 0;
        EXPECT_EQ(sampleAt(image, 30, 15, 15, 1), expected) << "knocks out " << knocksOut;
        EXPECT_EQ(sampleAt(image, 30, 25, 15, 1), 255);
    }
}

TEST(LayerEffects, OpacityFadesTheLayerAndItsEffectsAsOne)
{
    RenderDocument doc(30, 30);
    squareOnWhite(doc).opacity(128).effect(shadow(3, 0));
    const auto image = renderRgba(doc);
    const double o = 128.0 / 255.0;
    // The shadow below the square, faded.
    expectRgb(image, 30, 15, 21, {255 * (1 - o), 255 * (1 - o), 255 * (1 - o)}, "shadow");
    // Inside the square the shadow is hidden by the layer, which is faded.
    expectRgb(image, 30, 15, 15, {255, 255 * (1 - o), 255 * (1 - o)}, "layer");
}

TEST(LayerEffects, StrokesCoverWhatLiesWithinTheirSizeOfTheShape)
{
    // The red square [10, 20) and a blue stroke; across its middle row and
    // at a corner, the blue's coverage: the stroke's size minus the distance
    // to the shape (Euclidean), held to 0..1.
    struct Case {
        const char* name;
        render::StrokePosition position;
        float size;
        std::vector<std::pair<int64_t, double>> row;  // x on row 15, blue coverage
        double corner;  // at (8, 8): 2 pixels off the corner both ways
    };
    const std::vector<Case> cases = {
        {"outside", render::StrokePosition::Outside, 2, {{7, 0}, {8, 1}, {9, 1}, {10, 0}, {15, 0}}, 2 - std::sqrt(8.0) + 1},
        {"inside", render::StrokePosition::Inside, 2, {{9, 0}, {10, 1}, {11, 1}, {12, 0}}, 0},
        {"centre", render::StrokePosition::Centre, 4, {{7, 0}, {8, 1}, {9, 1}, {10, 1}, {11, 1}, {12, 0}},
         2 - std::sqrt(8.0) + 1},
    };
    for (const Case& c : cases) {
        RenderDocument doc(30, 30);
        squareOnWhite(doc).effect(stroke(c.position, c.size));
        const auto image = renderRgba(doc);
        for (const auto& [x, cover] : c.row) {
            const bool inSquare = x >= 10 && x < 20;
            const std::array<double, 3> under = inSquare ? std::array<double, 3>{255, 0, 0} : std::array<double, 3>{255, 255, 255};
            expectRgb(image, 30, x, 15, {under[0] * (1 - cover), under[1] * (1 - cover), under[2] * (1 - cover) + 255 * cover},
                      c.name);
        }
        const double k = std::clamp(c.corner, 0.0, 1.0);
        expectRgb(image, 30, 8, 8, {255 * (1 - k), 255 * (1 - k), 255}, std::string(c.name) + " corner");
    }
}

TEST(LayerEffects, AnOutsideStrokeLiesBeneathTheLayersSemiTransparentEdge)
{
    // One row: white, then a red pixel of alpha 204 at x = 3 and the rest
    // transparent. A green stroke of 2 outside: at x = 3 the red covers 80 %
    // of the stroke beneath it; at x = 1, 2 the stroke shows; with the
    // layer's fill at 0 the stroke is not beneath it at all.
    for (uint8_t fill : {uint8_t{255}, uint8_t{0}}) {
        RenderDocument doc(7, 1);
        doc.solid({0, 0, 1, 7}, {255, 255, 255});
        doc.pixels({0, 3, 1, 4}, {{-1, {204}}, {0, {255}}, {1, {0}}, {2, {0}}})
            .fill(fill)
            .effect(stroke(render::StrokePosition::Outside, 2, {0, 255, 0}));
        const auto image = renderRgba(doc);
        const double a = 204.0 / 255.0;
        expectRgb(image, 7, 2, 0, {0, 255, 0}, "stroke");
        if (fill == 255)
            expectRgb(image, 7, 3, 0, {255 * a, 255 * (1 - a), 0}, "edge");
        else
            expectRgb(image, 7, 3, 0, {255 * a, 255, 255 * a}, "edge, fill 0");
        expectRgb(image, 7, 0, 0, {255, 255, 255}, "beyond");
    }
}

TEST(LayerEffects, EveryBandHeightAndThreadCountDrawsTheSameImage)
{
    RenderDocument doc(64, 96);
    doc.solid({0, 0, 96, 64}, {250, 240, 230});
    LayerEffect glow = effectOf(EffectKind::OuterGlow, {255, 255, 0}, BlendMode::Screen, 0.75f);
    glow.size = 9;
    // A layer partly above the canvas: its shadow falls on it.
    doc.solid({-12, 5, 30, 40}, {10, 120, 200}, 200).effect(shadow(20, 13, 60, 0.2f)).effect(glow);
    doc.solid({50, 20, 90, 60}, {200, 20, 20}).effect(stroke(render::StrokePosition::Centre, 5));
    doc.settings.bandRows = 64;
    const auto reference = renderRgba(doc);
    // The shadow of the part above the canvas lands on it.
    EXPECT_LT(sampleAt(reference, 64, 2, 20, 1), 200);
    for (uint32_t bandRows : {1u, 5u, 17u}) {
        for (int threads : {1, 4}) {
            doc.settings.bandRows = bandRows;
            doc.settings.threads = threads;
            EXPECT_EQ(renderRgba(doc), reference) << bandRows << " rows, " << threads << " threads";
        }
    }
}

}  // namespace
