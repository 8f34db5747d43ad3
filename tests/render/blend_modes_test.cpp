// Every blend mode, two layers of known colours: the render against values
// computed here from the published formulas, at 8 and 16 bits (in 8-bit
// documents the non-separable modes on whole levels, as
// tests/support/blend_formulas.h writes them out).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "tests/support/blend_formulas.h"
#include "tests/support/render_document.h"

namespace {

using Rgb = std::array<double, 3>;

// The weights add up to 1, so a gray's luminosity is its own level, and adding d to each channel
// raises the luminosity by exactly d. setLum relies on the second.
double lum(const Rgb& c)
{
    return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2];
}

Rgb clipColour(Rgb c)
{
    // The extremes are taken once, before any channel changes. The colours passed here span at
    // most 1, so they do not fall below 0 and rise above 1 together. As l lies within 0 to 1,
    // neither divisor is zero when used.
    const double l = lum(c), n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
    for (double& v : c) {
        if (n < 0)
            v = l + (v - l) * l / (l - n);
    }
    for (double& v : c) {
        if (x > 1)
            v = l + (v - l) * (1 - l) / (x - l);
    }
    return c;
}

Rgb setLum(Rgb c, double l)
{
    const double d = l - lum(c);
    for (double& v : c)
        v += d;
    return clipColour(c);
}

double sat(const Rgb& c)
{
    return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
}

// Stretches the colour so that its lowest channel is 0 and its highest is s, with the middle one
// in proportion: {0.2, 0.6, 0.9} at s = 0.7 becomes {0, 0.4, 0.7}. Channels that tie get the same
// value, however the sort orders them.
Rgb setSat(Rgb c, double s)
{
    std::array<int, 3> order{0, 1, 2};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return c[a] < c[b]; });
    Rgb out{0, 0, 0};
    const double range = c[order[2]] - c[order[0]];
    // A gray has no range to divide by and stays all zeros, whatever saturation is asked for.
    if (range > 0) {
        out[order[1]] = (c[order[1]] - c[order[0]]) * s / range;
        out[order[2]] = s;
    }
    return out;
}

// The order of the tests matters: a white backdrop stays white even under a black source, where
// the division would be by zero.
double burn(double b, double s)
{
    return b >= 1 ? 1 : (s <= 0 ? 0 : 1 - std::min(1.0, (1 - b) / s));
}

// The mirror of burn: a black backdrop stays black even under a white source.
double dodge(double b, double s)
{
    return b <= 0 ? 0 : (s >= 1 ? 1 : std::min(1.0, b / (1 - s)));
}

// Both branches give b at s = 0.5, so the curve has no step there. The "over" mode is this
// function with its arguments swapped.
double hardLight(double b, double s)
{
    return s <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
}

// Burns with 2s in the dark half and dodges with 2s - 1 in the light half. At the ends the source
// decides, unlike in burn and dodge: white under a black source gives 0, and black under a white
// source gives 1.
double vivid(double b, double s)
{
    if (s <= 0.5)
        return s <= 0 ? 0 : 1 - std::min(1.0, (1 - b) / (2 * s));
    return s >= 1 ? 1 : std::min(1.0, b / (2 * (1 - s)));
}

using Separable = std::function<double(double, double)>;
using Whole = std::function<Rgb(const Rgb&, const Rgb&)>;

// Exactly one of the two functions is set. blendOf tests whole to choose, and calling an empty one
// would throw. The key is four characters, with trailing spaces where needed.
struct ModeCase {
    const char* key;
    Separable separable;  // or
    Whole whole;
};

const std::vector<ModeCase>& modes()
{
    // Each function takes the backdrop first and the source second. The 1e-9 in "hMix" keeps
    // rounding from tipping a sum of exactly 1: levels 204 and 51 of 255 must give 0.
    static const std::vector<ModeCase> table = {
        {"norm", [](double, double s) { return s; }, {}},
        {"dark", [](double b, double s) { return std::min(b, s); }, {}},
        {"mul ", [](double b, double s) { return b * s; }, {}},
        {"idiv", burn, {}},
        {"lbrn", [](double b, double s) { return std::max(0.0, b + s - 1); }, {}},
        {"lite", [](double b, double s) { return std::max(b, s); }, {}},
        {"scrn", [](double b, double s) { return 1 - (1 - b) * (1 - s); }, {}},
        {"div ", dodge, {}},
        {"lddg", [](double b, double s) { return std::min(1.0, b + s); }, {}},
        {"over", [](double b, double s) { return hardLight(s, b); }, {}},
        {"sLit",
         [](double b, double s) {
             // The two pieces meet at b = 0.25, where both give 0.5.
             const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
             return s <= 0.5 ? b - (1 - 2 * s) * b * (1 - b) : b + (2 * s - 1) * (d - b);
         },
         {}},
        {"hLit", hardLight, {}},
        {"vLit", vivid, {}},
        {"lLit", [](double b, double s) { return std::clamp(b + 2 * s - 1, 0.0, 1.0); }, {}},
        {"pLit", [](double b, double s) { return s <= 0.5 ? std::min(b, 2 * s) : std::max(b, 2 * s - 1); }, {}},
        {"hMix", [](double b, double s) { return b + s > 1 + 1e-9 || b >= 1 ? 1.0 : 0.0; }, {}},
        {"diff", [](double b, double s) { return std::fabs(b - s); }, {}},
        {"smud", [](double b, double s) { return b + s - 2 * b * s; }, {}},
        {"fsub", [](double b, double s) { return std::max(0.0, b - s); }, {}},
        {"fdiv", [](double b, double s) { return s <= 0 ? (b <= 0 ? 0.0 : 1.0) : std::min(1.0, b / s); }, {}},
        {"dkCl", {}, [](const Rgb& b, const Rgb& s) { return lum(s) < lum(b) ? s : b; }},
        {"lgCl", {}, [](const Rgb& b, const Rgb& s) { return lum(s) > lum(b) ? s : b; }},
        {"hue ", {}, [](const Rgb& b, const Rgb& s) { return setLum(setSat(s, sat(b)), lum(b)); }},
        {"sat ", {}, [](const Rgb& b, const Rgb& s) { return setLum(setSat(b, sat(s)), lum(b)); }},
        {"colr", {}, [](const Rgb& b, const Rgb& s) { return setLum(s, lum(b)); }},
        {"lum ", {}, [](const Rgb& b, const Rgb& s) { return setLum(b, lum(s)); }},
    };
    return table;
}

Rgb blendOf(const ModeCase& mode, const Rgb& b, const Rgb& s, uint16_t bits)
{
    // This test comes first because it replaces the table's formula for the modes concerned, in
    // 8-bit documents only.
    if (bits == 8 && fixture::blendsOnLevels(mode.key))
        return fixture::blendOnLevels(mode.key, b, s);
    if (mode.whole)
        return mode.whole(b, s);
    return {mode.separable(b[0], s[0]), mode.separable(b[1], s[1]), mode.separable(b[2], s[2])};
}

// Backdrop and source colours that reach each mode's branches: dark and
// light halves, black and white, saturated and gray.
const std::vector<std::pair<Rgb, Rgb>>& colourPairs()
{
    // In each pair the backdrop is first. The third sets white under black and black under white,
    // the ends where burn, dodge and vivid part ways.
    static const std::vector<std::pair<Rgb, Rgb>> pairs = {
        {{0.8, 0.4, 0.1}, {0.2, 0.6, 0.9}},
        {{0.3, 0.7, 0.5}, {0.75, 0.25, 0.5}},
        {{1.0, 0.0, 0.5}, {0.0, 1.0, 0.45}},
        {{0.1, 0.2, 0.9}, {0.95, 0.9, 0.1}},
        {{0.5, 0.5, 0.5}, {0.9, 0.1, 0.3}},
    };
    return pairs;
}

// The bits and levels describe the document, the format its render. The levels are the highest
// sample value, so dividing by them gives 0 to 1.
struct Depth {
    uint16_t bits;
    double levels;
    int format;
    double tolerance;  // in levels of the output
};

class BlendModes : public ::testing::TestWithParam<Depth> {};

// Reads sample `i` of a pixel of an RGBA8 or RGBA16 render.
double sampleOf(const std::vector<uint8_t>& image, const Depth& depth, size_t pixel, int i)
{
    if (depth.format == PSDFILTER_RGBA8)
        return image[pixel * 4 + static_cast<size_t>(i)];
    // Copied out, since a byte buffer promises no alignment for 16-bit reads. The value is taken
    // in the machine's own byte order.
    uint16_t v;
    std::memcpy(&v, &image[pixel * 8 + static_cast<size_t>(i) * 2], 2);
    return v;
}

TEST_P(BlendModes, TwoOpaqueLayersGiveTheModesFormula)
{
    const Depth depth = GetParam();
    for (const ModeCase& mode : modes()) {
        for (const auto& [b, s] : colourPairs()) {
            fixture::RenderDocument doc(2, 1, 3, depth.bits);
            auto level = [&](double v) { return static_cast<uint32_t>(std::lround(v * depth.levels)); };
            // The backdrop is added first and the source above it. Only the source gets the mode
            // under test.
            doc.solid({0, 0, 1, 2}, {level(b[0]), level(b[1]), level(b[2])});
            doc.solid({0, 0, 1, 2}, {level(s[0]), level(s[1]), level(s[2])}).blend(mode.key);
            int result = 0;
            const auto image = doc.render(depth.format, &result);
            ASSERT_EQ(result, PSDFILTER_OK) << mode.key;
            // The formula on the samples as stored.
            Rgb bq, sq;
            for (int c = 0; c < 3; ++c) {
                // The expected colour starts from the rounded levels: 0.5 is stored as 128 of 255,
                // or 0.502. Using 0.5 itself would add an error that steep modes such as "fdiv" or
                // "vLit" could magnify past the tolerance.
                bq[c] = level(b[c]) / depth.levels;
                sq[c] = level(s[c]) / depth.levels;
            }
            const Rgb expected = blendOf(mode, bq, sq, depth.bits);
            const double outLevels = depth.format == PSDFILTER_RGBA8 ? 255.0 : 65535.0;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(sampleOf(image, depth, 1, c), std::clamp(expected[c], 0.0, 1.0) * outLevels,
                            depth.tolerance)
                    << "mode '" << mode.key << "' channel " << c << " backdrop " << b[c] << " source " << s[c];
            // Two opaque layers must give full alpha exactly, with no tolerance.
            EXPECT_EQ(sampleOf(image, depth, 1, 3), outLevels) << mode.key;
        }
    }
}

TEST_P(BlendModes, PartlyTransparentLayersMixTheBlendWithEachColour)
{
    // Source alpha as over backdrop alpha ab: the blend where both are,
    // the source alone where only it is, the backdrop alone where only it is.
    const Depth depth = GetParam();
    const double as = 0.6, ab = 0.5;
    const auto& [b, s] = colourPairs()[0];
    for (const ModeCase& mode : modes()) {
        fixture::RenderDocument doc(1, 1, 3, depth.bits);
        auto level = [&](double v) { return static_cast<uint32_t>(std::lround(v * depth.levels)); };
        doc.solid({0, 0, 1, 1}, {level(b[0]), level(b[1]), level(b[2])}, level(ab));
        doc.solid({0, 0, 1, 1}, {level(s[0]), level(s[1]), level(s[2])}, level(as)).blend(mode.key);
        const auto out = doc.working();
        Rgb bq, sq;
        for (int c = 0; c < 3; ++c) {
            bq[c] = level(b[c]) / depth.levels;
            sq[c] = level(s[c]) / depth.levels;
        }
        // The alphas are rounded to levels as well: at 8 bits 0.5 becomes 0.502, and ao is 0.6 +
        // 0.502 - 0.301 = 0.801.
        const double a1 = level(as) / depth.levels, a0 = level(ab) / depth.levels;
        const double ao = a1 + a0 - a1 * a0;
        const Rgb blended = blendOf(mode, bq, sq, depth.bits);
        for (int c = 0; c < 3; ++c) {
            // The three weights add up to ao, so dividing by it gives a colour not multiplied by
            // alpha, which is how the working output is compared, on a scale of 0 to 1.
            const double expected = (a1 * (1 - a0) * sq[c] + a1 * a0 * blended[c] + (1 - a1) * a0 * bq[c]) / ao;
            EXPECT_NEAR(out[static_cast<size_t>(c)], expected, 2.5e-3) << mode.key << " channel " << c;
        }
        EXPECT_NEAR(out[3], ao, 1e-3) << mode.key;
    }
}

// Tolerances count output levels, so 16 bits is held far tighter: 3 of 65535 against 1 of 255.
INSTANTIATE_TEST_SUITE_P(Depths, BlendModes,
                         ::testing::Values(Depth{8, 255.0, PSDFILTER_RGBA8, 1.0},
                                           Depth{16, 65535.0, PSDFILTER_RGBA16, 3.0}),
                         [](const auto& info) { return "Bits" + std::to_string(info.param.bits); });

}  // namespace
