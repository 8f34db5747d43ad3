// Adjustment layers rendered through psdfilter_render on files built with
// the fixture builder: each kind against values computed here from its
// published formula (or, where none is published, against what it must
// do), at 8 and 16 bits, in RGB, grayscale and CMYK; applied through masks,
// opacity, fill and blend modes, inside groups and clipping groups; and the
// settings a file should not hold, which render soundly or are skipped and
// flagged.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "tests/api/api_document.h"
#include "testing/adjustment_blocks.h"
#include "testing/psd_builder.h"

namespace {

using fixture::ApiDocument;
using fixture::Bytes;
using Rgb = std::array<double, 3>;  // 0..255

// Colours to adjust: grays, primaries and mixed colours, dark and light.
const std::vector<Rgb> kColours = {{0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {200, 40, 40},
                                   {30, 160, 90}, {60, 80, 220},   {240, 200, 20},  {90, 30, 120},
                                   {12, 18, 25},  {180, 170, 160}, {250, 120, 200}, {64, 64, 200}};

// ---- building files -------------------------------------------------------

Bytes samplesAt(uint16_t depth, const std::vector<double>& values)
{
    if (depth == 8) {
        Bytes out;
        for (double v : values)
            out.push_back(static_cast<uint8_t>(std::lround(v)));
        return out;
    }
    std::vector<uint16_t> words;
    for (double v : values)
        words.push_back(static_cast<uint16_t>(std::lround(v * 257.0)));
    return fixture::wordPlane(words);
}

// One row of opaque pixels of the colours, as a layer over the whole row;
// gray documents take each colour's first sample, CMYK ones the three as
// stored (1 - ink) and no black ink.
fixture::Layer pixelsOf(const std::vector<Rgb>& colours, uint16_t depth, uint16_t mode,
                        const std::vector<double>& alpha = {})
{
    const auto n = static_cast<int32_t>(colours.size());
    fixture::Layer layer = fixture::Layer::at(0, 0, 1, n).named("Pixels");
    const int samples = mode == 1 ? 1 : 3;
    for (int c = 0; c < samples; ++c) {
        std::vector<double> plane;
        for (const Rgb& colour : colours)
            plane.push_back(colour[static_cast<size_t>(c)]);
        layer.channel(static_cast<int16_t>(c), samplesAt(depth, plane));
    }
    if (mode == 4)
        layer.channel(3, samplesAt(depth, std::vector<double>(colours.size(), 255)));
    if (!alpha.empty())
        layer.channel(-1, samplesAt(depth, alpha));
    return layer;
}

fixture::Layer adjustmentOf(const Bytes& blocks, const char* name = "Adjustment")
{
    fixture::Layer layer = fixture::Layer::at(0, 0, 0, 0).named(name);
    layer.additional = blocks;
    return layer;
}

// A user mask over the row, one value a pixel.
void maskRow(fixture::Layer* layer, const std::vector<uint8_t>& values, uint16_t depth = 8)
{
    const auto n = static_cast<int32_t>(values.size());
    fixture::MaskSpec spec;
    spec.rect = {0, 0, 1, n};
    layer->maskData = fixture::maskData(spec);
    fixture::Channel channel;
    channel.id = -2;
    std::vector<double> plane(values.begin(), values.end());
    channel.samples = samplesAt(depth, plane);
    channel.width = n;
    channel.height = 1;
    layer->channels.push_back(channel);
}

fixture::Psd documentOf(uint32_t width, uint16_t depth, std::vector<fixture::Layer> layers, uint16_t mode = 3)
{
    const int16_t channels = mode == 1 ? 1 : mode == 4 ? 4 : 3;
    fixture::Psd psd = fixture::Psd::withMode(mode, channels, width, 1, depth);
    psd.flatPlanes(255);
    psd.layers = std::move(layers);
    if (depth == 16)
        psd.layersInBlock = "Lr16";
    return psd;
}

struct Render {
    int result = 0;
    unsigned skipped = 0;
    std::vector<std::array<double, 4>> pixels;  // colour samples (0..255, RGB or gray first) and alpha
};

// The render in RGBA16 (gray documents in GRAYA16), on 0..255.
Render renderOf(const fixture::Psd& psd)
{
    ApiDocument doc(psd.build());
    Render out;
    if ((out.result = doc.openResult()) != PSDFILTER_OK)
        return out;
    const bool gray = psd.mode == 1;
    const int format = gray ? PSDFILTER_GRAYA16 : PSDFILTER_RGBA16;
    const size_t samples = gray ? 2 : 4;
    std::vector<uint16_t> image(size_t{psd.width} * psd.height * samples);
    out.result = psdfilter_render(doc.get(), format, image.data(), psd.width * samples * 2);
    out.skipped = psdfilter_render_skipped(doc.get());
    for (size_t i = 0; i < size_t{psd.width} * psd.height; ++i) {
        std::array<double, 4> p{};
        for (size_t s = 0; s < samples; ++s)
            p[s == samples - 1 ? 3 : s] = image[i * samples + s] / 257.0;
        out.pixels.push_back(p);
    }
    return out;
}

// Renders the colours with the adjustment above them and compares each
// pixel with `expected` of the colour (0..255).
void expectAdjusted(const Bytes& blocks, const std::function<Rgb(const Rgb&)>& expected, uint16_t depth = 8,
                    double tolerance = 1.0, const std::vector<Rgb>& colours = kColours)
{
    const Render r = renderOf(documentOf(static_cast<uint32_t>(colours.size()), depth,
                                         {pixelsOf(colours, depth, 3), adjustmentOf(blocks)}));
    ASSERT_EQ(r.result, PSDFILTER_OK);
    EXPECT_EQ(r.skipped, 0u);
    for (size_t i = 0; i < colours.size(); ++i) {
        const Rgb want = expected(colours[i]);
        for (size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(r.pixels[i][c], want[c], tolerance)
                << "colour " << colours[i][0] << "," << colours[i][1] << "," << colours[i][2] << " sample " << c;
        EXPECT_NEAR(r.pixels[i][3], 255, 0.01);
    }
}

Rgb each(const Rgb& c, const std::function<double(double, size_t)>& f)
{
    return {f(c[0], 0), f(c[1], 1), f(c[2], 2)};
}

// ---- the formulas -----------------------------------------------------------

// Levels: the input range onto 0..1, the gamma, the output range. A gamma
// that lightens starts as a straight line of slope 3 from black, up to
// where the curve's chord from black is that steep (as Photoshop's merged
// images show it).
double levelsOf(const fixture::LevelsRecord& r, double x)
{
    double t = std::clamp((x - r.inputFloor) / (r.inputCeiling - r.inputFloor), 0.0, 1.0);
    const double p = 100.0 / r.gamma;
    t = p < 1 && std::pow(t, p) > 3 * t ? 3 * t : std::pow(t, p);
    return r.outputFloor + t * (r.outputCeiling - r.outputFloor);
}

// A natural cubic spline through the points (x increasing), flat outside
// them: the second derivatives from the full linear system.
double splineAt(const fixture::CurvePoints& points, double x)
{
    const size_t n = points.size();
    if (x <= points.front().first)
        return points.front().second;
    if (x >= points.back().first)
        return points.back().second;
    std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
    a[0][0] = 1, a[n - 1][n - 1] = 1;
    for (size_t i = 1; i + 1 < n; ++i) {
        const double h0 = points[i].first - points[i - 1].first, h1 = points[i + 1].first - points[i].first;
        a[i][i - 1] = h0 / 6, a[i][i] = (h0 + h1) / 3, a[i][i + 1] = h1 / 6;
        a[i][n] = (points[i + 1].second - points[i].second) / h1 - (points[i].second - points[i - 1].second) / h0;
    }
    for (size_t col = 0; col < n; ++col)
        for (size_t row = 0; row < n; ++row)
            if (row != col && a[col][col] != 0) {
                const double f = a[row][col] / a[col][col];
                for (size_t k = 0; k <= n; ++k)
                    a[row][k] -= f * a[col][k];
            }
    std::vector<double> m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = a[i][n] / a[i][i];
    size_t k = 0;
    while (points[k + 1].first < x)
        ++k;
    const double x0 = points[k].first, x1 = points[k + 1].first, h = x1 - x0;
    const double y0 = points[k].second, y1 = points[k + 1].second;
    const double u = (x1 - x) / h, v = (x - x0) / h;
    return u * y0 + v * y1 + ((u * u * u - u) * m[k] + (v * v * v - v) * m[k + 1]) * h * h / 6;
}

double lum(const Rgb& c)
{
    return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2];
}

// HSL: hue (degrees), saturation and lightness (0..1) of an RGB colour.
struct Hsl {
    double h, s, l;
};

Hsl hslOf(const Rgb& c)
{
    const double r = c[0] / 255, g = c[1] / 255, b = c[2] / 255;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), l = (mx + mn) / 2, d = mx - mn;
    if (d == 0)
        return {0, 0, l};
    const double s = l < 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
    double h = mx == r ? (g - b) / d : mx == g ? 2 + (b - r) / d : 4 + (r - g) / d;
    h *= 60;
    return {h < 0 ? h + 360 : h, s, l};
}

Rgb rgbOf(const Hsl& c)
{
    const double q = c.l < 0.5 ? c.l * (1 + c.s) : c.l + c.s - c.l * c.s, p = 2 * c.l - q;
    const auto channel = [&](double t) {
        t = t - std::floor(t);
        const double v = t < 1.0 / 6 ? p + (q - p) * 6 * t : t < 0.5 ? q : t < 2.0 / 3 ? p + (q - p) * (2.0 / 3 - t) * 6 : p;
        return v * 255;
    };
    return {channel(c.h / 360 + 1.0 / 3), channel(c.h / 360), channel(c.h / 360 - 1.0 / 3)};
}

// ---- each kind --------------------------------------------------------------

TEST(Adjustments, LevelsMapEachChannelThenTheComposite)
{
    const fixture::LevelsRecord composite{20, 230, 10, 240, 150}, red{0, 200, 0, 255, 100}, blue{40, 255, 30, 220, 60};
    for (uint16_t depth : {8, 16}) {
        SCOPED_TRACE(depth);
        std::vector<Rgb> colours = kColours;
        colours.push_back({24, 26, 60});  // its green on the straight start of the composite's gamma
        expectAdjusted(fixture::levelsBlock({composite, red, {}, blue}),
                       [&](const Rgb& c) {
                           return each(c, [&](double v, size_t i) {
                               const fixture::LevelsRecord& own = i == 0 ? red : i == 2 ? blue : fixture::LevelsRecord{};
                               return levelsOf(composite, levelsOf(own, v));
                           });
                       },
                       depth, depth == 8 ? 1.0 : 0.25, colours);
    }
}

TEST(Adjustments, CurvesAreNaturalSplinesThroughTheirPointsChannelFirst)
{
    const fixture::CurvePoints composite = {{0, 0}, {64, 100}, {192, 200}, {255, 255}};
    const fixture::CurvePoints green = {{30, 0}, {128, 180}, {220, 255}};
    // Points stored out of order are sorted.
    const fixture::CurvePoints greenStored = {{128, 180}, {30, 0}, {220, 255}};
    expectAdjusted(fixture::curvesBlock({{0, composite}, {2, greenStored}}), [&](const Rgb& c) {
        return each(c, [&](double v, size_t i) {
            const double own = i == 1 ? std::clamp(splineAt(green, v), 0.0, 255.0) : v;
            return std::clamp(splineAt(composite, own), 0.0, 255.0);
        });
    });
}

TEST(Adjustments, ExposureWorksInLinearLightOfGammaTwoPointTwo)
{
    struct Case {
        float exposure, offset, gamma;
    };
    for (const Case& k : {Case{1.0f, 0.0f, 1.0f}, Case{-1.5f, 0.05f, 1.3f}, Case{0.4f, -0.02f, 0.7f}}) {
        SCOPED_TRACE(k.exposure);
        expectAdjusted(fixture::exposureBlock(k.exposure, k.offset, k.gamma), [&](const Rgb& c) {
            return each(c, [&](double v, size_t) {
                double linear = std::pow(v / 255, 2.2) * std::exp2(k.exposure) + k.offset;
                linear = std::pow(std::max(linear, 0.0), 1.0 / k.gamma);
                return std::pow(std::min(linear, 1.0), 1 / 2.2) * 255;
            });
        });
    }
}

TEST(Adjustments, InvertPosterizeAndThreshold)
{
    expectAdjusted(fixture::invertBlock(), [](const Rgb& c) { return each(c, [](double v, size_t) { return 255 - v; }); });
    for (uint16_t levels : {2, 4, 7}) {
        SCOPED_TRACE(levels);
        // n equal bins of the 256 levels, each drawn at its share of white.
        expectAdjusted(fixture::posterizeBlock(levels), [&](const Rgb& c) {
            return each(c, [&](double v, size_t) {
                const double bin = std::floor(v * levels / 256);
                return std::floor(bin * 255 / (levels - 1));
            });
        });
    }
    // White where the luminosity (rounded to a level) reaches the level.
    expectAdjusted(fixture::thresholdBlock(100), [](const Rgb& c) {
        const double v = std::round(lum(c)) >= 100 ? 255 : 0;
        return Rgb{v, v, v};
    });
}

TEST(Adjustments, HueSaturationLightensRotatesAndSaturatesAsPhotoshopDoes)
{
    struct Case {
        std::array<int16_t, 3> master;
        std::function<Rgb(const Rgb&)> expected;
    };
    // Lightness first, on whole levels: towards white by round(l x 255)/255
    // of the distance, or towards black by that share of the value.
    const auto lighten = [](const Rgb& c, int l) {
        const double share = std::round(std::abs(l) * 2.55) / 255;
        return each(c, [&](double v, size_t) { return std::round(l < 0 ? v * (1 - share) : v + (255 - v) * share); });
    };
    const std::vector<Case> cases = {
        {{0, 0, 40}, [&](const Rgb& c) { return lighten(c, 40); }},
        {{0, 0, -30}, [&](const Rgb& c) { return lighten(c, -30); }},
        // The hue turned, saturation and lightness kept.
        {{90, 0, 0}, [](const Rgb& c) {
             Hsl h = hslOf(c);
             if (h.s == 0)
                 return c;
             h.h = std::fmod(h.h + 90, 360);
             return rgbOf(h);
         }},
        // Saturation -100: the gray of the colour's HSL lightness.
        {{0, -100, 0}, [](const Rgb& c) {
             const double l = (std::max({c[0], c[1], c[2]}) + std::min({c[0], c[1], c[2]})) / 2;
             return Rgb{l, l, l};
         }},
        // A rise of s: each sample away from the lightness by 1 / (1 - s),
        // or to full saturation (1 / saturation) when that is less.
        {{0, 50, 0}, [](const Rgb& c) {
             const Hsl h = hslOf(c);
             if (h.s == 0)
                 return c;
             const double factor = h.s + 0.5 >= 1 ? 1 / h.s : 1 / (1 - 0.5);
             return each(c, [&](double v, size_t) { return std::clamp(h.l * 255 + (v - h.l * 255) * factor, 0.0, 255.0); });
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.master[0]) + " " + std::to_string(k.master[1]) + " " + std::to_string(k.master[2]));
        fixture::HueSaturationSpec spec;
        spec.master = k.master;
        expectAdjusted(fixture::hueSaturationBlock(spec), k.expected);
    }
}

TEST(Adjustments, ColourizeGivesTheHueAndSaturationAtTheColoursLightness)
{
    fixture::HueSaturationSpec spec;
    spec.colourize = true;
    spec.colourized = {200, 60, 0};
    expectAdjusted(fixture::hueSaturationBlock(spec), [](const Rgb& c) {
        return rgbOf({200, 0.6, hslOf(c).l});
    });
}

TEST(Adjustments, ARangeOfHueSaturationChangesOnlyItsHues)
{
    // Reds lose their saturation; a blue and a green are left as they are.
    fixture::HueSaturationSpec spec;
    spec.rangeSettings[0] = {0, -100, 0};
    const std::vector<Rgb> colours = {{200, 40, 40}, {60, 80, 220}, {30, 160, 90}};
    expectAdjusted(fixture::hueSaturationBlock(spec),
                   [](const Rgb& c) {
                       if (c[0] > c[1] && c[0] > c[2]) {
                           const double l = (std::max({c[0], c[1], c[2]}) + std::min({c[0], c[1], c[2]})) / 2;
                           return Rgb{l, l, l};
                       }
                       return c;
                   },
                   8, 1.0, colours);
}

TEST(Adjustments, ChannelMixerAndGradientMapAndLookupTable)
{
    // Red from green, green from blue, blue from red plus a tenth of white.
    expectAdjusted(fixture::channelMixerBlock(false, {{0, 100, 0, 0, 0}, {0, 0, 100, 0, 0}, {100, 0, 0, 0, 10}}),
                   [](const Rgb& c) { return Rgb{c[1], c[2], std::min(255.0, c[0] + 25.5)}; });
    // Monochrome: every channel the first row's mix.
    expectAdjusted(fixture::channelMixerBlock(true, {{40, 40, 20, 0, 0}}), [](const Rgb& c) {
        const double g = std::min(255.0, 0.4 * c[0] + 0.4 * c[1] + 0.2 * c[2]);
        return Rgb{g, g, g};
    });
    // Black to white: the luminosity; two colours: mixed by it.
    expectAdjusted(fixture::gradientMapBlock({{0, {0, 0, 0}}, {4096, {65535, 65535, 65535}}}), [](const Rgb& c) {
        const double l = std::round(lum(c));
        return Rgb{l, l, l};
    });
    expectAdjusted(fixture::gradientMapBlock({{0, {65535, 0, 0}}, {4096, {0, 0, 65535}}}), [](const Rgb& c) {
        const double t = std::round(lum(c)) / 255;
        return Rgb{255 * (1 - t), 0, 255 * t};
    });
    // A table of two points a side that swaps red and blue (red changes
    // fastest in the file's lines): trilinear reading keeps the swap exact.
    std::string cube = "# a test table\nTITLE \"swap\"\nLUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r)
                cube += std::to_string(b) + ".0 " + std::to_string(g) + ".0 " + std::to_string(r) + ".0\n";
    expectAdjusted(fixture::colourLookupBlock(cube), [](const Rgb& c) { return Rgb{c[2], c[1], c[0]}; });
}

TEST(Adjustments, BlackAndWhiteWeighsTheColoursByTheirHues)
{
    // The smallest sample, the step to the middle one weighted by the
    // secondary colour of the two largest, the step to the largest by its
    // primary colour: with every weight at 100 % the largest sample.
    expectAdjusted(fixture::blackAndWhiteBlock({100, 100, 100, 100, 100, 100}), [](const Rgb& c) {
        const double g = std::max({c[0], c[1], c[2]});
        return Rgb{g, g, g};
    });
    const std::array<int32_t, 6> weights = {40, 60, 40, 60, 20, 80};  // reds, yellows, greens, cyans, blues, magentas
    expectAdjusted(fixture::blackAndWhiteBlock(weights), [&](const Rgb& c) {
        std::array<size_t, 3> order = {0, 1, 2};
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return c[a] > c[b]; });
        const double mx = c[order[0]], mid = c[order[1]], mn = c[order[2]];
        const size_t primary[3] = {0, 2, 4};
        // The secondary of the two largest: red and green yellow, green and
        // blue cyan, red and blue magenta.
        const size_t missing = order[2];
        const size_t secondary = missing == 2 ? 1 : missing == 0 ? 3 : 5;
        const double g = mn + (mid - mn) * weights[secondary] / 100.0 + (mx - mid) * weights[primary[order[0]]] / 100.0;
        return Rgb{g, g, g};
    });
}

// Kinds with no published formula: what each must do.
TEST(Adjustments, ColourBalanceSelectiveColourPhotoFilterAndVibranceMoveColoursTheirWay)
{
    const auto render = [](const Bytes& blocks, const std::vector<Rgb>& colours) {
        return renderOf(documentOf(static_cast<uint32_t>(colours.size()), 8,
                                   {pixelsOf(colours, 8, 3), adjustmentOf(blocks)}));
    };
    const std::vector<Rgb> grays = {{60, 60, 60}, {128, 128, 128}, {200, 200, 200}};
    {
        // Midtones towards red: a middle gray gets redder and less cyan;
        // without a shift nothing changes.
        const Render r = render(fixture::colourBalanceBlock({{{0, 0, 0}, {60, 0, 0}, {0, 0, 0}}}, false), grays);
        ASSERT_EQ(r.result, PSDFILTER_OK);
        EXPECT_GT(r.pixels[1][0], 135);
        EXPECT_NEAR(r.pixels[1][1], 128, 1);
        const Render none = render(fixture::colourBalanceBlock({}, true), kColours);
        for (size_t i = 0; i < kColours.size(); ++i)
            for (size_t c = 0; c < 3; ++c)
                EXPECT_NEAR(none.pixels[i][c], kColours[i][c], 1);
    }
    {
        // Absolute cyan added to reds: a red loses red; grays stay.
        std::array<std::array<int16_t, 4>, 9> records{};
        records[0] = {50, 0, 0, 0};
        const Render r = render(fixture::selectiveColourBlock(true, records), {{200, 40, 40}, {128, 128, 128}});
        ASSERT_EQ(r.result, PSDFILTER_OK);
        EXPECT_LT(r.pixels[0][0], 180);
        for (size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(r.pixels[1][c], 128, 1);
    }
    {
        // A blue filter at full density cools a gray; keeping luminosity
        // keeps it about as light.
        const Render r = render(fixture::photoFilterBlock({0, 0, 65535}, 100, true), {{128, 128, 128}});
        ASSERT_EQ(r.result, PSDFILTER_OK);
        EXPECT_GT(r.pixels[0][2], r.pixels[0][0]);
        EXPECT_NEAR(0.3 * r.pixels[0][0] + 0.59 * r.pixels[0][1] + 0.11 * r.pixels[0][2], 128, 3);
    }
    {
        // Vibrance and saturation raise a dull colour's saturation and
        // leave grays gray.
        const Render r = render(fixture::vibranceBlock(80, 20), {{140, 120, 110}, {128, 128, 128}});
        ASSERT_EQ(r.result, PSDFILTER_OK);
        EXPECT_GT(r.pixels[0][0] - r.pixels[0][2], 30 + 5);
        EXPECT_NEAR(r.pixels[1][0], 128, 1);
        EXPECT_NEAR(r.pixels[1][2], 128, 1);
    }
}

TEST(Adjustments, BrightnessAndContrastKeepBlackAndWhiteAndMoveTheMiddle)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        const Render brighter = renderOf(documentOf(3, 8, {pixelsOf({{0, 0, 0}, {128, 128, 128}, {255, 255, 255}}, 8, 3),
                                                           adjustmentOf(fixture::brightnessContrastBlocks(50, 0, legacy))}));
        ASSERT_EQ(brighter.result, PSDFILTER_OK);
        EXPECT_EQ(brighter.skipped, 0u);
        EXPECT_GT(brighter.pixels[1][0], 150);
        EXPECT_NEAR(brighter.pixels[2][0], 255, 1);
        const Render contrast = renderOf(documentOf(2, 8, {pixelsOf({{64, 64, 64}, {192, 192, 192}}, 8, 3),
                                                           adjustmentOf(fixture::brightnessContrastBlocks(0, 60, legacy))}));
        EXPECT_LT(contrast.pixels[0][0], 60);
        EXPECT_GT(contrast.pixels[1][0], 196);
    }
}

// ---- how an adjustment is applied ---------------------------------------------

TEST(Adjustments, AppliedThroughMaskOpacityFillAndBlendMode)
{
    const std::vector<Rgb> colours = {{200, 100, 40}, {200, 100, 40}, {200, 100, 40}, {10, 220, 130}};
    const std::vector<uint8_t> mask = {255, 0, 128, 255};
    struct Case {
        const char* name;
        uint8_t opacity, fill;
        const char* key;
        bool masked;
        std::function<double(double below, size_t pixel)> expected;  // per sample
    };
    const auto inverted = [](double v) { return 255 - v; };
    const std::vector<Case> cases = {
        {"mask", 255, 255, "norm", true,
         [&](double v, size_t p) { return v + (inverted(v) - v) * mask[p] / 255.0; }},
        {"opacity", 128, 255, "norm", false, [&](double v, size_t) { return v + (inverted(v) - v) * 128 / 255.0; }},
        {"fill", 255, 64, "norm", false, [&](double v, size_t) { return v + (inverted(v) - v) * 64 / 255.0; }},
        // The inverted colours multiplied with what is below.
        {"multiply", 255, 255, "mul ", false, [&](double v, size_t) { return v * inverted(v) / 255.0; }},
        {"screen at half", 128, 255, "scrn", false,
         [&](double v, size_t) {
             const double s = 255 - (255 - v) * (255 - inverted(v)) / 255.0;
             return v + (s - v) * 128 / 255.0;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fixture::Layer adjustment = adjustmentOf(fixture::invertBlock());
        adjustment.opacity = k.opacity;
        adjustment.blendKey = k.key;
        adjustment.additional = fixture::invertBlock();
        const Bytes fill = fixture::fillOpacityBlock(k.fill);
        adjustment.additional.insert(adjustment.additional.end(), fill.begin(), fill.end());
        if (k.masked)
            maskRow(&adjustment, mask);
        const Render r = renderOf(documentOf(4, 8, {pixelsOf(colours, 8, 3), adjustment}));
        ASSERT_EQ(r.result, PSDFILTER_OK);
        for (size_t p = 0; p < colours.size(); ++p)
            for (size_t c = 0; c < 3; ++c)
                EXPECT_NEAR(r.pixels[p][c], k.expected(colours[p][c], p), 1.0) << "pixel " << p << " sample " << c;
    }
}

TEST(Adjustments, KeepTheTransparencyOfWhatIsBelow)
{
    // Over a half transparent pixel and a transparent one: colours
    // inverted, transparency as it was.
    const Render r = renderOf(documentOf(3, 8, {pixelsOf({{200, 100, 40}, {200, 100, 40}, {0, 0, 0}}, 8, 3, {255, 128, 0}),
                                                adjustmentOf(fixture::invertBlock())}));
    ASSERT_EQ(r.result, PSDFILTER_OK);
    EXPECT_NEAR(r.pixels[0][0], 55, 1);
    EXPECT_NEAR(r.pixels[1][0], 55, 1);
    EXPECT_NEAR(r.pixels[1][3], 128, 1);
    EXPECT_NEAR(r.pixels[2][3], 0, 0.01);
}

TEST(Adjustments, ApplyToWhatIsBelowThemWithinTheirGroupOrClippingGroup)
{
    // Pixel 0: the backdrop alone; pixel 1: a layer over it, inside the
    // group (or the clipping group's base).
    const Rgb backdrop = {40, 80, 120}, member = {200, 150, 100};
    const auto layers = [&](const std::string& structure) {
        std::vector<fixture::Layer> out;
        out.push_back(pixelsOf({backdrop, backdrop}, 8, 3));
        fixture::Layer upper = fixture::Layer::at(0, 1, 1, 2).named("Member");
        for (int c = 0; c < 3; ++c)
            upper.channel(static_cast<int16_t>(c), Bytes{static_cast<uint8_t>(member[static_cast<size_t>(c)])});
        fixture::Layer invert = adjustmentOf(fixture::invertBlock());
        if (structure == "clipped") {
            invert.clipping = 1;
            out.push_back(upper);
            out.push_back(invert);
            return out;
        }
        fixture::Layer end = fixture::Layer::at(0, 0, 0, 0).named("</Layer group>");
        end.additional = fixture::sectionDividerBlock(3);
        fixture::Layer group = fixture::Layer::at(0, 0, 0, 0).named("Group");
        group.additional = fixture::sectionDividerBlock(1, structure == "pass-through" ? "pass" : "norm");
        out.push_back(end);
        out.push_back(upper);
        out.push_back(invert);
        out.push_back(group);
        return out;
    };
    const auto inverted = [](const Rgb& c) { return each(c, [](double v, size_t) { return 255 - v; }); };
    struct Case {
        const char* structure;
        Rgb first, second;
    };
    for (const Case& k : {Case{"pass-through", inverted(backdrop), inverted(member)},
                          Case{"isolated", backdrop, inverted(member)},
                          Case{"clipped", backdrop, inverted(member)}}) {
        SCOPED_TRACE(k.structure);
        const Render r = renderOf(documentOf(2, 8, layers(k.structure)));
        ASSERT_EQ(r.result, PSDFILTER_OK);
        for (size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(r.pixels[0][c], k.first[c], 1);
            EXPECT_NEAR(r.pixels[1][c], k.second[c], 1);
        }
    }
}

TEST(Adjustments, LayersClippedToAnAdjustmentAreHeldToItsMask)
{
    // Curves that darken everything, masked to pixels 0 and 1; an invert
    // clipped to it applies there only.
    const std::vector<Rgb> colours = {{200, 100, 40}, {200, 100, 40}, {200, 100, 40}};
    fixture::Layer base = adjustmentOf(fixture::curvesBlock({{0, {{0, 0}, {255, 128}}}}));
    maskRow(&base, {255, 255, 0});
    fixture::Layer clipped = adjustmentOf(fixture::invertBlock());
    clipped.clipping = 1;
    const Render r = renderOf(documentOf(3, 8, {pixelsOf(colours, 8, 3), base, clipped}));
    ASSERT_EQ(r.result, PSDFILTER_OK);
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_NEAR(r.pixels[0][0], 255 - std::round(200 * 128 / 255.0), 1);
    EXPECT_NEAR(r.pixels[2][0], 200, 1);
}

TEST(Adjustments, GrayAndCmykDocuments)
{
    {
        // Gray: the tables and the lightness apply to the gray.
        const fixture::LevelsRecord record{30, 220, 0, 255, 100};
        const Render r = renderOf(documentOf(3, 8, {pixelsOf({{20, 0, 0}, {100, 0, 0}, {240, 0, 0}}, 8, 1),
                                                    adjustmentOf(fixture::levelsBlock({{}, record}))},
                                             1));
        ASSERT_EQ(r.result, PSDFILTER_OK);
        EXPECT_EQ(r.skipped, 0u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(r.pixels[i][0], std::round(levelsOf(record, std::array{20.0, 100.0, 240.0}[i])), 1);
    }
    {
        // CMYK: invert works on the inks, the black plate too.
        fixture::Psd psd = documentOf(1, 8, {pixelsOf({{255, 128, 0}}, 8, 4), adjustmentOf(fixture::invertBlock())}, 4);
        ApiDocument doc(psd.build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        // The render's inks: read back as stored through a CMYK render of
        // the same inks written as a merged image.
        fixture::Psd reference = fixture::Psd::withMode(4, 4, 1, 1);
        for (uint8_t v : {0, 127, 255, 0})
            reference.planes.push_back(Bytes{v});
        ApiDocument merged(reference.build());
        std::array<uint8_t, 3> rendered{}, expected{};
        ASSERT_EQ(psdfilter_render(doc.get(), PSDFILTER_RGB8, rendered.data(), 3), PSDFILTER_OK);
        ASSERT_EQ(psdfilter_read_merged(merged.get(), PSDFILTER_RGB8, expected.data(), 3), PSDFILTER_OK);
        for (size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(rendered[c], expected[c], 1);
    }
}

// ---- settings a file should not hold ------------------------------------------

TEST(Adjustments, SettingsOutOfTheOrdinaryRenderSoundlyOrAreSkippedAndFlagged)
{
    fixture::CurvePoints many;
    for (int i = 0; i < 1000; ++i)
        many.push_back({static_cast<uint16_t>(i * 255 / 999), static_cast<uint16_t>(i * 255 / 999)});
    std::vector<fixture::GradientMapStop> stops;
    for (uint32_t i = 0; i < 1000; ++i)
        stops.push_back({i * 4096 / 999, {static_cast<uint16_t>(i * 65535 / 999), static_cast<uint16_t>(i * 65535 / 999),
                                          static_cast<uint16_t>(i * 65535 / 999)}});
    const std::string shortCube = "LUT_3D_SIZE 4\n0 0 0\n1 1 1\n";
    struct Case {
        const char* name;
        Bytes blocks;
        bool drawn;
        std::function<Rgb(const Rgb&)> expected;  // when drawn
    };
    const auto same = [](const Rgb& c) { return c; };
    const std::vector<Case> cases = {
        {"a curve of one point: that output everywhere", fixture::curvesBlock({{0, {{100, 60}}}}), true,
         [](const Rgb&) { return Rgb{60, 60, 60}; }},
        {"a curve of a thousand points", fixture::curvesBlock({{0, many}}), true, same},
        {"a curve with a point beyond 255", fixture::curvesBlock({{0, {{0, 0}, {300, 255}}}}), false, same},
        {"a gradient map of a thousand stops", fixture::gradientMapBlock(stops), true,
         [](const Rgb& c) {
             const double l = std::round(lum(c));
             return Rgb{l, l, l};
         }},
        {"a gradient map without stops", fixture::gradientMapBlock({}), false, same},
        {"a gradient map claiming more stops than it holds", fixture::gradientMapBlock({{0, {0, 0, 0}}}, false, 0, 900),
         false, same},
        {"a colour lookup with no table chosen: nothing changes", fixture::colourLookupBlock(""), true, same},
        {"a lookup table shorter than its size", fixture::colourLookupBlock(shortCube), false, same},
        {"a lookup table of a size past the limit", fixture::colourLookupBlock("LUT_3D_SIZE 100000\n"), false, same},
        {"levels of an unknown version", [] {
             Bytes b = fixture::levelsBlock({});
             b[13] = 7;
             return b;
         }(), false, same},
        {"a block cut short", [] {
             Bytes b = fixture::taggedBlock("hue2", Bytes(10, 0));
             return b;
         }(), false, same},
        {"settings of a kind not drawn (a photo filter of version 3)", fixture::taggedBlock("phfl", [] {
             Bytes b(32, 0);
             b[1] = 3;
             return b;
         }()), false,
         same},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Render r = renderOf(documentOf(static_cast<uint32_t>(kColours.size()), 8,
                                             {pixelsOf(kColours, 8, 3), adjustmentOf(k.blocks)}));
        ASSERT_EQ(r.result, PSDFILTER_OK);
        EXPECT_EQ(r.skipped, k.drawn ? 0u : PSDFILTER_SKIPPED_ADJUSTMENTS);
        for (size_t i = 0; i < kColours.size(); ++i) {
            const Rgb want = k.drawn ? k.expected(kColours[i]) : kColours[i];
            for (size_t c = 0; c < 3; ++c)
                EXPECT_NEAR(r.pixels[i][c], want[c], 1.5) << i;
        }
    }
}

}  // namespace
