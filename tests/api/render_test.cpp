// psdfilter_render on files built with the fixture builder: every blend
// mode against values computed here from the published formulas, at 8 and
// 16 bits; the damaged and odd layer stacks real files hold; channels of
// every compression and partly off the canvas; gray formats as the merged
// image's read gives them; what a render could not draw; threads, streams,
// limits, arguments, memory and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/document.h"
#include "api/psdfilter.h"
#include "filter/load_scope.h"
#include "psd/document.h"
#include "render/document_input.h"
#include "render/renderer.h"
#include "tests/api/api_document.h"
#include "tests/support/blend_formulas.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"

namespace {

using fixture::ApiDocument;
using fixture::Bytes;

using Rgb = std::array<double, 3>;  // 0..1

// ---- the blend formulas, written out independently of the compositor ----

double screen(double b, double s) { return b + s - b * s; }
// Both halves meet at s = 0.5, where 2bs and screen(b, 0) each give b, so which side takes the
// boundary does not matter. Traced: b = 0.2, s = 0.75 takes the second half, screen(0.2, 0.5) =
// 0.2 + 0.5 - 0.1 = 0.6.
double hardLight(double b, double s) { return s <= 0.5 ? 2 * b * s : screen(b, 2 * s - 1); }

// Works on one sample at a time, with b the backdrop and s the source on 0..1, and gives the
// blended colour before any transparency is mixed in; the caller does that mixing. Keys are
// compared as four characters, so the trailing space in "mul " and "div " is part of the match.
double separable(const std::string& key, double b, double s)
{
    if (key == "norm" || key == "diss")
        return s;
    if (key == "dark")
        return std::min(b, s);
    if (key == "mul ")
        return b * s;
    // The order of the tests settles the corner cases: a white backdrop stays 1 even under a black
    // source, and only then does s = 0 give 0, which also keeps the division away from zero.
    // Traced: b = 0.8, s = 0.5 gives 1 - 0.2 / 0.5 = 0.6.
    if (key == "idiv")  // colour burn
        return b >= 1 ? 1 : s <= 0 ? 0 : 1 - std::min(1.0, (1 - b) / s);
    if (key == "lbrn")
        return std::max(0.0, b + s - 1);
    if (key == "lite")
        return std::max(b, s);
    if (key == "scrn")
        return screen(b, s);
    // Mirror of the burn above: a black backdrop stays 0 even under a white source, and s = 1 is
    // taken out before 1 - s becomes the divisor. Traced: b = 0.3, s = 0.4 gives 0.3 / 0.6 = 0.5.
    if (key == "div ")  // colour dodge
        return b <= 0 ? 0 : s >= 1 ? 1 : std::min(1.0, b / (1 - s));
    if (key == "lddg")
        return std::min(1.0, b + s);
    // Overlay is hard light with the arguments exchanged, so here the backdrop, not the source,
    // picks between multiplying and screening.
    if (key == "over")
        return hardLight(s, b);
    // At s = 0.5 both branches give b, since the factor 1 - 2s or 2s - 1 is zero. Below that the
    // source darkens, above it lightens towards d.
    if (key == "sLit") {
        if (s <= 0.5)
            return b - (1 - 2 * s) * b * (1 - b);
        // The polynomial takes over from the square root for dark backdrops, and the two join at b
        // = 0.25: ((4 - 12) * 0.25 + 4) * 0.25 = 0.5, which is also the root of 0.25.
        const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
        return b + (2 * s - 1) * (d - b);
    }
    if (key == "hLit")
        return hardLight(b, s);
    // Nothing here guards the divisors, so s has to stay strictly between 0 and 1. The sources in
    // kPairs run from 20 to 230 of 255, which keeps both 2s and 1 - s well away from zero.
    if (key == "vLit")  // colour burn by 2s below half, colour dodge by 2s - 1 above
        return s <= 0.5 ? 1 - std::min(1.0, (1 - b) / (2 * s)) : std::min(1.0, b / (2 * (1 - s)));
    if (key == "lLit")
        return std::clamp(b + 2 * s - 1, 0.0, 1.0);
    // The source is stretched to twice its range and then acts as an upper bound in its lower half
    // and as a lower bound in its upper half. Traced: b = 0.8, s = 0.3 gives min(0.8, 0.6) = 0.6.
    if (key == "pLit")
        return s <= 0.5 ? std::min(b, 2 * s) : std::max(b, 2 * s - 1);
    // The comparison is strict, so a sum of exactly 1 gives 0. The result jumps there, which makes
    // any sample pair near that sum unfit for a comparison with a tolerance.
    if (key == "hMix")
        return b + s > 1 ? 1 : 0;
    if (key == "diff")
        return std::fabs(b - s);
    if (key == "smud")  // exclusion
        return b + s - 2 * b * s;
    if (key == "fsub")
        return std::max(0.0, b - s);
    // Divides by the source with no test for zero, so it shares the precondition of vivid light
    // that s is above 0.
    if (key == "fdiv")
        return std::min(1.0, b / s);
    // A key added to kModes without a formula here or in blend() ends up on this line. ADD_FAILURE
    // does not leave the function, so a value still has to be returned and the test goes on to the
    // next key.
    ADD_FAILURE() << "no separable formula for " << key;
    return 0;
}

// The weights add up to 1, so a gray (v, v, v) has luminosity v, and adding d to all three samples
// raises the luminosity by exactly d. setLum relies on the second property.
double lum(const Rgb& c) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; }

// Brings a colour back into 0..1 without changing its luminosity, by shrinking the distance of
// each sample from l. The weighted distances from l sum to zero, so scaling them together leaves l
// alone. Traced: (1.2, 0.4, 0.4) has l = 0.64; the factor is 0.36 / 0.56, which gives (1, 0.486,
// 0.486), again 0.64.
Rgb clipColour(Rgb c)
{
    const double l = lum(c);
    // Taken before the loop on purpose: the loop writes into c, and factors computed from
    // half-updated samples would differ from one channel to the next and shift the hue.
    const double n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
    for (double& v : c) {
        // Maps the lowest sample n exactly to 0, since l + (n - l) * l / (l - n) = l - l.
        if (n < 0)
            v = l + (v - l) * l / (l - n);
        // Maps the highest sample x exactly to 1, by the same reasoning with 1 - l as the room
        // left above the luminosity.
        if (x > 1)
            v = l + (v - l) * (1 - l) / (x - l);
    }
    return c;
}

// Shifts the three samples by the same amount, which sets the luminosity but may push some of them
// out of 0..1; clipColour then pulls them back while keeping the luminosity just set.
Rgb setLum(Rgb c, double l)
{
    const double d = l - lum(c);
    for (double& v : c)
        v += d;
    return clipColour(c);
}

double sat(const Rgb& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }

// Spreads the colour so that its lowest sample is 0 and its highest is s, with the middle one in
// proportion. Traced: (0.2, 0.8, 0.5) with s = 0.3 gives (0, 0.3, 0.3 * 0.3 / 0.6 = 0.15). The
// channels keep their rank, so the hue survives; the luminosity does not.
Rgb setSat(Rgb c, double s)
{
    std::array<int, 3> order = {0, 1, 2};
    // Sorts channel indices rather than values, because the results have to go back to the
    // channels they came from. Ties may fall in either order without harm: a middle sample equal
    // to the highest also comes out as s, and one equal to the lowest as 0.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return c[a] < c[b]; });
    const int mn = order[0], mid = order[1], mx = order[2];
    Rgb out{};
    // A gray has no spread to scale and would divide by zero, so it stays at the zeros out was
    // initialised with.
    if (c[mx] > c[mn]) {
        out[mid] = (c[mid] - c[mn]) * s / (c[mx] - c[mn]);
        out[mx] = s;
    }
    return out;
}

// The formula for a whole colour. The six modes handled here need all three samples at once; every
// other key goes sample by sample through separable().
Rgb blend(const std::string& key, const Rgb& b, const Rgb& s)
{
    // Saturation has to be set before luminosity: setSat moves the lowest sample to 0 and so
    // changes the luminosity, which the outer setLum then puts right.
    if (key == "hue ")
        return setLum(setSat(s, sat(b)), lum(b));
    if (key == "sat ")
        return setLum(setSat(b, sat(s)), lum(b));
    if (key == "colr")
        return setLum(s, lum(b));
    if (key == "lum ")
        return setLum(b, lum(s));
    // The whole colour with the lower luminosity wins, never a mix of samples from both as "dark"
    // can give. The strict comparison leaves the backdrop in place on a tie.
    if (key == "dkCl")
        return lum(s) < lum(b) ? s : b;
    if (key == "lgCl")
        return lum(s) > lum(b) ? s : b;
    Rgb out;
    for (int c = 0; c < 3; ++c)
        out[c] = separable(key, b[c], s[c]);
    return out;
}

// Of these 27 keys, six are answered in blend() and the other 21 in separable(). A key added here
// needs a formula in one of the two, or the blend mode test reports it as missing.
const char* const kModes[] = {"norm", "diss", "dark", "mul ", "idiv", "lbrn", "dkCl", "lite", "scrn",
                              "div ", "lddg", "lgCl", "over", "sLit", "hLit", "vLit", "lLit", "pLit",
                              "hMix", "diff", "smud", "fsub", "fdiv", "hue ", "sat ", "colr", "lum "};

// ---- building files -------------------------------------------------------

// Samples as the file stores them at its depth: 8-bit values, big-endian
// 16-bit values, or big-endian floats of value / 65535.
Bytes samplesAt(uint16_t depth, const std::vector<uint32_t>& values)
{
    // The values are narrowed without a check, so the caller keeps them in the range of the depth:
    // 0..255 here, 0..65535 for 16 bits and for the floats below.
    if (depth == 8)
        return Bytes(values.begin(), values.end());
    if (depth == 16) {
        std::vector<uint16_t> words(values.begin(), values.end());
        return fixture::wordPlane(words);
    }
    // Any depth other than 8 or 16 is written as floats. Dividing by 65535 lets a test use one
    // list of values for both 16 and 32 bits, with 65535 standing for 1.0.
    std::vector<float> floats;
    for (uint32_t v : values)
        floats.push_back(static_cast<float>(v) / 65535.0f);
    return fixture::floatPlane(floats);
}

// A layer of the given channels (id and one value a pixel), each stored
// with `compression`.
fixture::Layer layerOf(psd::Rect rect, uint16_t depth,
                       const std::vector<std::pair<int16_t, std::vector<uint32_t>>>& channels,
                       uint16_t compression = 1)
{
    // The rectangle is in the order top, left, bottom, right. Each list of values must hold one
    // entry for each pixel of it, row after row; nothing here checks the count.
    fixture::Layer layer = fixture::Layer::at(rect.top, rect.left, rect.bottom, rect.right);
    for (const auto& [id, values] : channels)
        layer.channel(id, samplesAt(depth, values), compression);
    return layer;
}

// A document of `depth` bits whose merged image is white, with these layers;
// 16- and 32-bit documents keep their layers in the tagged block Photoshop uses.
fixture::Psd documentOf(uint32_t width, uint32_t height, uint16_t depth, std::vector<fixture::Layer> layers,
                        uint16_t mode = 3)
{
    // Gray has one channel and CMYK four; every other mode passed in gets three. The alpha of a
    // layer is not counted, as it belongs to the layer and not to the merged image.
    const int16_t channels = mode == 1 ? 1 : mode == 4 ? 4 : 3;
    fixture::Psd psd = fixture::Psd::withMode(mode, channels, width, height, depth);
    psd.compression = 0;
    // The merged image is plain white, so a render that took its pixels from there instead of from
    // the layers would not match the colours the tests expect.
    psd.flatPlanes(255);
    psd.layers = std::move(layers);
    if (depth == 16)
        psd.layersInBlock = "Lr16";
    if (depth == 32)
        psd.layersInBlock = "Lr32";
    return psd;
}

struct Rendered {
    int result = 0;
    Bytes pixels;
};

// Renders into a buffer sized from the document's own info, with rows packed without padding, so
// two results can be compared byte for byte. A 4 x 2 document in RGBA8 gives a stride of 16 and 32
// bytes. The result code is handed back for the caller to check, as the pixels mean something only
// on success.
Rendered renderOf(psdfilter_document* doc, int format)
{
    psdfilter_info info{};
    // The size must be known before the buffer is made, so this call comes first; info starts
    // zeroed.
    psdfilter_get_info(doc, &info);
    Rendered out;
    const size_t stride = size_t{info.width} * psdfilter_format_bytes(format);
    out.pixels.assign(stride * info.height, 0);
    out.result = psdfilter_render(doc, format, out.pixels.data(), stride);
    return out;
}

// Sample i of a render in RGBA16 (machine order) or RGBA8, on 0..1.
double sampleOf(const Bytes& pixels, size_t i, bool wide)
{
    // The index counts samples, not bytes. In RGBA16, channel 2 of pixel 5 is sample 22 and is
    // read from bytes 44 and 45.
    if (!wide)
        return pixels[i] / 255.0;
    uint16_t v;
    // Copied rather than read through a cast pointer, since the bytes are not a uint16_t object
    // and may not be aligned as one.
    std::memcpy(&v, &pixels[2 * i], 2);
    return v / 65535.0;
}

// ---- blend modes ----------------------------------------------------------

// Pairs of backdrop and source colours (8-bit values) that keep away from
// the modes' edges (no sample at 0 or 255, no sum at exactly 255), each drawn
// opaque and at half transparency.
struct Pair {
    // Both colours are 8-bit values even for the 16-bit run; valueAt() and unit() turn them into
    // stored samples and into 0..1 for the depth in hand.
    std::array<uint32_t, 3> backdrop, source;
};
// The sums of backdrop and source run from 120 to 310, so hard mix is tested on both sides of its
// jump at 255. The nearest sum is 30 + 230 = 260, far enough for rounding not to tip it over. A
// new pair has to keep that distance.
const Pair kPairs[] = {
    {{200, 60, 30}, {40, 170, 90}},
    {{30, 90, 220}, {230, 200, 20}},
    {{120, 180, 70}, {100, 40, 160}},
    {{90, 100, 110}, {150, 60, 200}},
};
// Not exactly one half: as alpha it is 128 / 255, about 0.502, and the expected values are
// computed with that fraction.
constexpr uint32_t kHalf = 128;

// An 8-bit value at the depth: 16-bit samples get low bits of their own so
// that they are not 8-bit values widened.
uint32_t valueAt(uint16_t depth, uint32_t v8)
{
    // Stays within 16 bits for v8 up to 254, which gives 65375; 255 would give 65632 and wrap when
    // stored. Traced: 200 becomes 200 * 257 + 97 = 51497.
    return depth == 8 ? v8 : v8 * 257 + 97;
}

double unit(uint16_t depth, uint32_t v8)
{
    // Has to agree with valueAt(), since it is the same sample seen as a fraction: at 16 bits the
    // added low bits are part of the expected value too.
    return depth == 8 ? v8 / 255.0 : valueAt(depth, v8) / 65535.0;
}

// Draws one row of eight pixels for each mode and depth: an opaque backdrop layer and, above it, a
// source layer with the mode under test. The expected colour comes from the formulas above and is
// then mixed by the alpha of the source.
TEST(ApiRender, EveryBlendModeOfTwoLayersAsItsFormulaGives)
{
    const uint32_t width = 2 * static_cast<uint32_t>(std::size(kPairs));
    for (uint16_t depth : {8, 16}) {
        const uint32_t full = depth == 8 ? 255 : 65535;
        for (const char* key : kModes) {
            SCOPED_TRACE(std::string(key) + " at " + std::to_string(depth) + " bits");
            // Pixel 2k: pair k with the source opaque; 2k + 1: at half.
            std::vector<uint32_t> back[3], source[3], alpha;
            // The order of these loops fixes where a pixel lands: pair k with half h goes to
            // column 2k + h, and the checks below compute x in the same way.
            for (const Pair& pair : kPairs)
                for (int half = 0; half < 2; ++half) {
                    for (int c = 0; c < 3; ++c) {
                        back[c].push_back(valueAt(depth, pair.backdrop[c]));
                        source[c].push_back(valueAt(depth, pair.source[c]));
                    }
                    // 128 * 257 / 65535 equals 128 / 255 exactly, because 65535 = 255 * 257. One
                    // alpha fraction therefore serves for both depths.
                    alpha.push_back(half ? (depth == 8 ? kHalf : kHalf * 257) : full);
                }
            const psd::Rect rect{0, 0, 1, static_cast<int32_t>(width)};
            fixture::Layer bottom = layerOf(rect, depth, {{-1, std::vector<uint32_t>(width, full)},
                                                          {0, back[0]}, {1, back[1]}, {2, back[2]}});
            fixture::Layer top = layerOf(rect, depth, {{-1, alpha}, {0, source[0]}, {1, source[1]}, {2, source[2]}});
            top.blendKey = key;
            ApiDocument doc(documentOf(width, 1, depth, {bottom, top}).build());
            ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
            const bool wide = depth == 16;
            const Rendered image = renderOf(doc.get(), wide ? PSDFILTER_RGBA16 : PSDFILTER_RGBA8);
            ASSERT_EQ(image.result, PSDFILTER_OK);
            // The allowed error is two levels at 16 bits and one level at 8 bits, to leave room
            // for rounding along the way.
            const double step = wide ? 2.0 / 65535 : 1.0 / 255;
            for (size_t k = 0; k < std::size(kPairs); ++k) {
                Rgb b, s;
                for (int c = 0; c < 3; ++c) {
                    b[c] = unit(depth, kPairs[k].backdrop[c]);
                    s[c] = unit(depth, kPairs[k].source[c]);
                }
                // At 8 bits some modes are worked out on whole levels, with results that can
                // differ from the continuous formula by more than the tolerance allows; the helper
                // says which keys those are. At 16 bits the formulas in this file are used for
                // every mode.
                const Rgb mixed = depth == 8 && fixture::blendsOnLevels(key) ? fixture::blendOnLevels(key, b, s) : blend(key, b, s);
                for (int half = 0; half < 2; ++half) {
                    const size_t x = 2 * k + static_cast<size_t>(half);
                    const double a = half ? kHalf / 255.0 : 1.0;
                    // Whatever the alpha of the source, the result is opaque, because the layer
                    // below it is.
                    EXPECT_NEAR(sampleOf(image.pixels, 4 * x + 3, wide), 1.0, step) << "pixel " << x;
                    for (int c = 0; c < 3; ++c) {
                        const double got = sampleOf(image.pixels, 4 * x + static_cast<size_t>(c), wide);
                        // Which half-transparent pixels dissolve keeps is not predicted, so each
                        // sample may match either the source or the backdrop. A mixture of the two
                        // would fail.
                        if (std::string(key) == "diss" && half) {
                            // Dissolve draws each pixel whole or not at all.
                            EXPECT_TRUE(std::fabs(got - s[c]) <= step || std::fabs(got - b[c]) <= step)
                                << "pixel " << x << " sample " << c << ": " << got;
                            continue;
                        }
                        // Normal compositing over an opaque backdrop. Traced for "norm", pair 0,
                        // red at half: 200 * 127 / 255 + 40 * 128 / 255 = 99.6 + 20.1, about 120
                        // of 255.
                        EXPECT_NEAR(got, (1 - a) * b[c] + a * mixed[c], step) << "pixel " << x << " sample " << c;
                    }
                }
            }
        }
    }
}

// In CMYK the hue, saturation, colour and luminosity modes blend the cyan,
// magenta and yellow samples (as stored: 255 no ink) as red, green and blue
// would blend, and keep the backdrop's black plate, the source's for
// luminosity.
TEST(ApiRender, CmykLuminosityModesBlendTheInksAsColoursAndKeepABlackPlate)
{
    // Stored CMYK samples for one pixel, with black last. The two black values differ, so the
    // plate that was kept can be told from the result.
    const std::array<uint32_t, 4> back = {200, 60, 30, 180}, source = {40, 170, 90, 230};
    for (const char* key : {"hue ", "sat ", "colr", "lum "}) {
        SCOPED_TRACE(key);
        const psd::Rect rect{0, 0, 1, 1};
        fixture::Layer bottom = layerOf(rect, 8, {{0, {back[0]}}, {1, {back[1]}}, {2, {back[2]}}, {3, {back[3]}}});
        fixture::Layer top = layerOf(rect, 8, {{0, {source[0]}}, {1, {source[1]}}, {2, {source[2]}}, {3, {source[3]}}});
        top.blendKey = key;
        fixture::Psd psd = documentOf(1, 1, 8, {bottom, top}, 4);
        // The merged image the render should equal, read by the library.
        const Rgb b = {back[0] / 255.0, back[1] / 255.0, back[2] / 255.0};
        const Rgb s = {source[0] / 255.0, source[1] / 255.0, source[2] / 255.0};
        // The three inks go through the same level-based helper that the 8-bit RGB test uses, as
        // if they were red, green and blue.
        const Rgb mixed = fixture::blendOnLevels(key, b, s);
        // The expected inks are put into the merged image of a second CMYK document and read back
        // as RGB. Both sides then pass through a conversion from ink to RGB, and the test needs no
        // conversion formula of its own.
        fixture::Psd expected = fixture::Psd::withMode(4, 4, 1, 1);
        for (int c = 0; c < 3; ++c)
            expected.planes.push_back(Bytes{static_cast<uint8_t>(std::lround(mixed[c] * 255))});
        // Luminosity is the one mode of the four that takes the black of the source; it matches
        // its role of carrying over lightness.
        expected.planes.push_back(Bytes{static_cast<uint8_t>(std::string(key) == "lum " ? source[3] : back[3])});
        ApiDocument doc(psd.build()), reference(expected.build());
        const Rendered image = renderOf(doc.get(), PSDFILTER_RGB8);
        ASSERT_EQ(image.result, PSDFILTER_OK);
        const fixture::ReadPixels want = fixture::readMerged(reference.get(), PSDFILTER_RGB8);
        for (size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(image.pixels[c], want.pixels[c], 1) << c;
    }
}

// ---- damaged and odd stacks ------------------------------------------------

constexpr uint32_t kWidth = 4, kHeight = 2;
// Wider than a byte so that the comparison with image samples prints numbers on failure rather
// than characters. The last entry is alpha.
const std::array<int, 4> kRed = {200, 0, 0, 255}, kGreen = {0, 200, 0, 255};

fixture::Layer solidLayer(psd::Rect rect, std::array<uint32_t, 3> colour, uint16_t compression = 1)
{
    // An empty or inverted rectangle counts as zero pixels instead of a huge unsigned number, and
    // the product is taken in 64 bits.
    const size_t count = static_cast<size_t>(std::max<int64_t>(rect.width(), 0) * std::max<int64_t>(rect.height(), 0));
    return layerOf(rect, 8, {{-1, std::vector<uint32_t>(count, 255)}, {0, std::vector<uint32_t>(count, colour[0])},
                             {1, std::vector<uint32_t>(count, colour[1])}, {2, std::vector<uint32_t>(count, colour[2])}},
                   compression);
}

// Opaque and exactly as large as the canvas, so each pixel of a successful render is either this
// red or the green laid over it, which is what lets a pattern of two letters describe the image.
fixture::Layer background() { return solidLayer({0, 0, kHeight, kWidth}, {200, 0, 0}); }
fixture::Layer green(psd::Rect rect, uint16_t compression = 1) { return solidLayer(rect, {0, 200, 0}, compression); }

// A group boundary: a layer without pixels that carries a section divider block. Layers are listed
// from the bottom up, so the type 3 marker that closes a group comes before its members and the
// type 1 marker that opens it comes after them.
fixture::Layer marker(int32_t sectionType, const char* name)
{
    fixture::Layer layer = fixture::Layer::at(0, 0, 0, 0).named(name);
    layer.additional = fixture::sectionDividerBlock(sectionType, sectionType == 3 ? "" : "norm");
    return layer;
}

// Rows of the expected render: 'G' green over red, 'R' red.
void expectPattern(const Bytes& image, const std::string& pattern)
{
    // One letter stands for one pixel, row after row, and the four samples must match exactly. An
    // empty pattern would check nothing, so it belongs only to cases that expect a failure.
    for (size_t i = 0; i < pattern.size(); ++i) {
        const std::array<int, 4>& want = pattern[i] == 'G' ? kGreen : kRed;
        for (size_t c = 0; c < 4; ++c)
            EXPECT_EQ(image[4 * i + c], want[c]) << "pixel " << i << " sample " << c;
    }
}

TEST(ApiRender, DamagedAndOddStacksRenderWhatIsSoundOrFailClearly)
{
    struct Case {
        const char* name;
        // A function rather than a finished list: the case can adjust a layer before returning it,
        // and the large layers are built only when their turn comes.
        std::function<std::vector<fixture::Layer>()> layers;
        int result;
        std::string pattern;  // kWidth x kHeight, row after row, when the render succeeds
        uint64_t maxPixels = PSDFILTER_DEFAULT_MAX_PIXELS;
    };
    // The tall layers span rows -299999 to 0 and two columns, so just the first two pixels of row
    // 0 are green. Such a channel has 600,000 samples, past the limit of 500,000. With ZIP the
    // channel is unpacked from its start and the limit is hit; with PackBits the rows above the
    // canvas can be passed over and the same limit suffices.
    const std::vector<Case> cases = {
        {"a group's end without its start",
         [] { return std::vector{background(), marker(3, "</Layer group>"), green({0, 0, 2, 2})}; }, PSDFILTER_OK,
         "GGRRGGRR"},
        {"a group's start without its end",
         [] { return std::vector{background(), marker(1, "Group"), green({0, 0, 2, 2})}; }, PSDFILTER_OK, "GGRRGGRR"},
        {"clipping on the bottom layer",
         [] {
             // A clipped layer needs one below it to be clipped to. Here there is none, and the
             // expected pattern shows the layer drawn as an ordinary one.
             fixture::Layer bottom = background();
             bottom.clipping = 1;
             return std::vector{bottom, green({0, 0, 1, 4})};
         },
         PSDFILTER_OK, "GGGGRRRR"},
        {"a mask larger than the canvas",
         [] {
             // Mask rows of 14 from x = -5: 255 over document columns 0 and 1.
             fixture::Layer layer = green({0, 0, 2, 4});
             fixture::MaskSpec spec;
             // Twelve rows of 14 samples, beginning above and to the left of the canvas. Document
             // column 0 is therefore mask column 5, which is why the loop sets columns 5 and 6.
             spec.rect = {-5, -5, 7, 9};
             layer.maskData = fixture::maskData(spec);
             Bytes mask(12 * 14, 0);
             for (size_t y = 0; y < 12; ++y)
                 mask[y * 14 + 5] = mask[y * 14 + 6] = 255;
             fixture::Channel channel;
             // The mask channel carries its own width and height, because its rectangle is not
             // that of the layer.
             channel.id = -2;
             channel.samples = mask;
             channel.width = 14;
             channel.height = 12;
             channel.compression = 2;
             layer.channels.push_back(channel);
             return std::vector{background(), layer};
         },
         PSDFILTER_OK, "GGRRGGRR"},
        {"opacity 0",
         [] {
             fixture::Layer layer = green({0, 0, 2, 4});
             layer.opacity = 0;
             return std::vector{background(), layer};
         },
         PSDFILTER_OK, "RRRRRRRR"},
        {"a layer entirely off the canvas, its channels never read",
         [] {
             // Columns 100 to 103 lie outside a canvas four pixels wide. The third layer of the
             // case covers rows 1 to 4 and columns -3 to 0, so it shows in a single pixel, the
             // first of the second row.
             fixture::Layer layer = green({0, 100, 2, 104});
             for (fixture::Channel& c : layer.channels)
                 c.encodedOverride = Bytes{0xFF, 0xFF};  // counts the data cannot hold
             // Decoding these channels would fail, so a successful render shows that they were not
             // decoded.
             return std::vector{background(), layer, green({1, -3, 5, 1})};
         },
         PSDFILTER_OK, "RRRRGRRR"},
        {"a 300,000-pixel-wide layer in a small file",
         [] { return std::vector{background(), green({0, -150000, 1, 150000})}; }, PSDFILTER_OK, "GGGGRRRR"},
        {"a 300,000-pixel-tall ZIP layer above the canvas",
         [] { return std::vector{background(), green({-299999, 0, 1, 2}, 2)}; }, PSDFILTER_OK, "GGRRRRRR"},
        {"the same with a pixel limit its decode passes",
         [] { return std::vector{background(), green({-299999, 0, 1, 2}, 2)}; }, PSDFILTER_ERR_TOO_LARGE, "",
         500000},
        {"a 300,000-pixel-tall PackBits layer: only the rows on the canvas are decoded",
         [] { return std::vector{background(), green({-299999, 0, 1, 2}, 1)}; }, PSDFILTER_OK, "GGRRRRRR", 500000},
        {"a 300,000 x 300,000 rectangle with a few bytes of channel data",
         [] {
             // Each channel declares 90,000,000,000 samples but holds four bytes, far less than a
             // table of row counts for 300,000 rows. The expected code is a read failure and not a
             // size failure, so the pixel limit of 0 given with this case has to act as no limit.
             fixture::Layer layer = fixture::Layer::at(-150000, -150000, 150000, 150000);
             for (int16_t id : {-1, 0, 1, 2}) {
                 fixture::Channel c;
                 c.id = id;
                 c.compression = 1;
                 c.encodedOverride = Bytes{0, 0, 0, 0};
                 layer.channels.push_back(c);
             }
             return std::vector{background(), layer};
         },
         PSDFILTER_ERR_READ, "", 0},
    };
    // 64 MiB is far below what the largest rectangle declares, so a render that reserved memory by
    // declared size could not get it. The setting outlives this test, hence the previous value is
    // kept and put back after the loop.
    const size_t previousLimit = krnMemSetLimit(size_t{64} << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the inner block opens and compared after it closes, so the document and
        // everything it owns must be gone by then.
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        {
            ApiDocument doc(documentOf(kWidth, kHeight, 8, c.layers()).build());
            ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
            psdfilter_set_max_pixels(doc.get(), c.maxPixels);
            // The same document is rendered twice, so the second pass also shows that a render,
            // failed or not, leaves the document usable with the same outcome.
            for (int threads : {1, 0}) {
                psdfilter_set_threads(doc.get(), threads);
                const Rendered image = renderOf(doc.get(), PSDFILTER_RGBA8);
                ASSERT_EQ(image.result, c.result) << psdfilter_error_name(image.result);
                if (c.result == PSDFILTER_OK)
                    expectPattern(image.pixels, c.pattern);
            }
        }
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
    krnMemSetLimit(previousLimit);
}

// ---- channels as files store them ----------------------------------------

// A noise layer larger than the canvas on every side, with a mask partly
// off it, under a multiply layer partly off it, renders the same from every
// compression at every depth, and its opaque part is its samples.
TEST(ApiRender, EveryCompressionAndDepthGivesTheSameRender)
{
    constexpr uint32_t W = 12, H = 9;
    // The first rectangle is 14 rows by 18 columns and passes the 12 x 9 canvas on each side; the
    // second is 11 rows by 12 columns and passes it at the bottom and the right.
    const psd::Rect big{-3, -4, 11, 14}, part{2, 5, 13, 17};
    // Repeatable noise in 0..full: the same rectangle, seed and range give the same values, which
    // the comparison between compressions and the later look-up of the red plane both need.
    auto noise = [](psd::Rect r, uint32_t seed, uint32_t full) {
        std::vector<uint32_t> v(static_cast<size_t>(r.width() * r.height()));
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<uint32_t>(((i + seed) * 2654435761u) >> 8) % (full + 1);
        return v;
    };
    for (uint16_t depth : {8, 16, 32}) {
        const uint32_t full = depth == 8 ? 255 : 65535;
        // Starts empty for each depth. The first compression fills it and the following ones must
        // match it byte for byte; renders of different depths are not compared, as their samples
        // differ.
        Bytes reference;
        for (uint16_t compression : {0, 1, 2, 3}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", compression " + std::to_string(compression));
            const size_t bigCount = static_cast<size_t>(big.width() * big.height());
            fixture::Layer bottom = layerOf(big, depth, {{-1, std::vector<uint32_t>(bigCount, full)},
                                                         {0, noise(big, 1, full)}, {1, noise(big, 2, full)},
                                                         {2, noise(big, 3, full)}},
                                            compression);
            fixture::Layer top = layerOf(part, depth, {{-1, noise(part, 4, full)}, {0, noise(part, 5, full)},
                                                       {1, noise(part, 6, full)}, {2, noise(part, 7, full)}},
                                         compression);
            top.blendKey = "mul ";
            fixture::MaskSpec spec;
            spec.rect = {-1, 8, 5, 20};
            top.maskData = fixture::maskData(spec);
            fixture::Channel mask;
            mask.id = -2;
            mask.samples = samplesAt(depth, noise({-1, 8, 5, 20}, 8, full));
            // Twelve columns by six rows, the size of the mask rectangle {-1, 8, 5, 20}. The
            // values come from that same rectangle, so the three have to change together.
            mask.width = 12;
            mask.height = 6;
            mask.compression = compression;
            top.channels.push_back(mask);
            ApiDocument doc(documentOf(W, H, depth, {bottom, top}).build());
            ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
            const Rendered image = renderOf(doc.get(), PSDFILTER_RGBA16);
            ASSERT_EQ(image.result, PSDFILTER_OK) << psdfilter_error_name(image.result);
            if (reference.empty())
                reference = image.pixels;
            EXPECT_TRUE(image.pixels == reference);
            // Where the multiply layer is not, the bottom layer's samples.
            const std::vector<uint32_t> red = noise(big, 1, full);
            // The multiply layer starts at row 2, so rows 0 and 1 show the bottom layer alone, and
            // it is opaque.
            for (uint32_t y = 0; y < 2; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    // The layer starts at row -3 and column -4 and is 18 samples wide, so document
                    // pixel (x, y) is sample (y + 3) * 18 + x + 4; pixel (0, 0) is sample 58.
                    const double want = red[size_t(y + 3) * 18 + (x + 4)] / double(full);
                    EXPECT_NEAR(sampleOf(image.pixels, (size_t{y} * W + x) * 4, true), want, 1.0 / 65535)
                        << x << "," << y;
                }
        }
    }
}

// Gray formats of a colour document give what the merged image's read
// gives for the same pixels, and colour formats the pixels themselves.
TEST(ApiRender, GrayAndColourFormatsAsTheMergedImagesRead)
{
    constexpr uint32_t W = 31, H = 7;
    for (uint16_t depth : {8, 16}) {
        const uint32_t full = depth == 8 ? 255 : 65535;
        std::vector<uint32_t> planes[3];
        fixture::Psd psd = documentOf(W, H, depth, {});
        // The white planes made by documentOf() have to go first, or the planes pushed below would
        // follow them instead of being the image.
        psd.planes.clear();
        for (int c = 0; c < 3; ++c) {
            // Gives each plane a different sequence within 0..full. Traced at 8 bits for plane 1,
            // pixel 1: (97 + 11) * 4 = 432, and 432 % 256 = 176.
            for (uint32_t i = 0; i < W * H; ++i)
                planes[c].push_back((i * (37 + 60 * c) + 11 * c) * (full / 255 + 3) % (full + 1));
            psd.planes.push_back(samplesAt(depth, planes[c]));
        }
        // The same planes serve as the merged image and as the one layer. The layer has no alpha
        // channel and covers the canvas, so rendering it must give back its samples unchanged.
        psd.layers = {layerOf({0, 0, H, W}, depth, {{0, planes[0]}, {1, planes[1]}, {2, planes[2]}})};
        ApiDocument doc(psd.build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        // Formats of the document's own depth (a render rounds 16-bit colour
        // to 8 bits where the merged image's read truncates it), and 8-bit
        // samples widened.
        const std::vector<int> formats = depth == 8 ? std::vector<int>{PSDFILTER_GRAY8, PSDFILTER_RGB8, PSDFILTER_GRAYA16,
                                                                  PSDFILTER_RGB16}
                                                    : std::vector<int>{PSDFILTER_GRAY16, PSDFILTER_RGB16, PSDFILTER_GRAYA16};
        for (int format : formats) {
            const fixture::ReadPixels merged = fixture::readMerged(doc.get(), format);
            const Rendered render = renderOf(doc.get(), format);
            ASSERT_EQ(render.result, PSDFILTER_OK);
            // Compared byte for byte: the gray weights and the rounding of the two paths must
            // agree, not just come close.
            EXPECT_TRUE(render.pixels == merged.pixels) << "depth " << depth << ", format " << format;
        }
    }
}

// A document without layer records renders as its merged image (in every
// mode, indexed and Lab too); without image data it has nothing to render.
TEST(ApiRender, ADocumentWithoutLayersRendersItsMergedImage)
{
    for (uint16_t mode : {1, 2, 3, 4, 9}) {
        // Gray and indexed images have one channel, CMYK four, and RGB and Lab three.
        const int16_t channels = mode == 4 ? 4 : (mode == 1 || mode == 2) ? 1 : 3;
        fixture::Psd psd = fixture::Psd::withMode(mode, channels, 5, 3);
        psd.compression = 1;
        for (int c = 0; c < channels; ++c) {
            Bytes plane(15);
            // Sample values wrap at 256: the last pixel of the fourth CMYK plane is 14 * 17 + 3 *
            // 40 = 358, stored as 102.
            for (size_t i = 0; i < plane.size(); ++i)
                plane[i] = static_cast<uint8_t>(i * 17 + c * 40);
            psd.planes.push_back(plane);
        }
        // An indexed document needs its colour table: 256 entries of three components make 768
        // bytes.
        if (mode == 2)
            psd.colourModeData.assign(768, 90);
        ApiDocument doc(psd.build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        const fixture::ReadPixels merged = fixture::readMerged(doc.get(), PSDFILTER_RGBA8);
        ASSERT_EQ(merged.result, PSDFILTER_OK);
        const Rendered render = renderOf(doc.get(), PSDFILTER_RGBA8);
        EXPECT_EQ(render.result, PSDFILTER_OK) << mode;
        EXPECT_TRUE(render.pixels == merged.pixels) << mode;
        EXPECT_EQ(psdfilter_render_skipped(doc.get()), 0u);
    }
    // With neither layers nor merged image the document still opens; it is the render that reports
    // there are no pixels.
    fixture::Psd empty = fixture::Psd::rgb(5, 3);
    empty.omitImageData = true;
    ApiDocument doc(empty.build());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    EXPECT_EQ(renderOf(doc.get(), PSDFILTER_RGBA8).result, PSDFILTER_ERR_NO_PIXELS);
}

// ---- what a render could not draw ----------------------------------------

TEST(ApiRender, WhatCannotBeDrawnIsReportedAfterEachRender)
{
    // Takes the layer by value and appends, so calls can be nested to put several blocks on one
    // layer, as the shape below does. The body of the block is eight zero bytes, so a block is
    // recognised by its key but holds no usable settings.
    auto withTag = [](fixture::Layer layer, const char* key) {
        const Bytes block = fixture::taggedBlock(key, Bytes(8, 0));
        layer.additional.insert(layer.additional.end(), block.begin(), block.end());
        return layer;
    };
    // A layer without pixels, so the added block alone decides what the render makes of it.
    const fixture::Layer none = fixture::Layer::at(0, 0, 0, 0);
    struct Case {
        const char* name;
        fixture::Layer layer;
        unsigned skipped;
    };
    // Hidden layers are not meant to be seen, so leaving one out is not reported: the same block
    // on a visible layer sets a flag, here the expected value is 0.
    fixture::Layer hiddenAdjustment = withTag(none, "levl");
    hiddenAdjustment.flags = 0x02;
    fixture::Layer shape = withTag(withTag(none, "vmsk"), "vogk");
    shape.flags = 0x18;  // pixel data irrelevant
    const std::vector<Case> cases = {
        {"an adjustment layer", withTag(none, "levl"), PSDFILTER_SKIPPED_ADJUSTMENTS},
        {"a hidden adjustment layer", hiddenAdjustment, 0},
        {"layer effects", withTag(green({0, 0, 1, 1}), "lfx2"), PSDFILTER_SKIPPED_EFFECTS},
        {"a gradient fill without pixels", withTag(none, "GdFl"), PSDFILTER_SKIPPED_FILLS},
        {"a shape without pixels", shape, PSDFILTER_SKIPPED_SHAPES},
        {"pixels only", green({0, 0, 1, 1}), 0},
    };
    for (const Case& c : cases) {
        ApiDocument doc(documentOf(kWidth, kHeight, 8, {background(), c.layer}).build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        EXPECT_EQ(psdfilter_render_skipped(doc.get()), 0u) << "before any render";
        const Rendered image = renderOf(doc.get(), PSDFILTER_RGB8);
        ASSERT_EQ(image.result, PSDFILTER_OK) << c.name;
        EXPECT_EQ(psdfilter_render_skipped(doc.get()), c.skipped) << c.name;
        // Room for one row of the 4 x 2 canvas only. That is enough because the format is refused
        // as an argument and no pixel is to be written.
        uint8_t pixel[4];
        ASSERT_EQ(psdfilter_render(doc.get(), PSDFILTER_INDEX8, pixel, 4), PSDFILTER_ERR_ARGUMENT);
        // The report belongs to the latest call, so a refused render must clear what the
        // successful one before it had set.
        EXPECT_EQ(psdfilter_render_skipped(doc.get()), 0u) << c.name << ": a failed render drew nothing";
    }
    EXPECT_EQ(psdfilter_render_skipped(nullptr), 0u);
}

// ---- threads, streams, limits, arguments ---------------------------------

struct StreamLog {
    // The row the next band has to start with; keepRows advances it by the size of each band, so a
    // gap, a repeat or a swap shows up as a mismatch.
    uint32_t nextRow = 0;
    bool inOrder = true;
    size_t bands = 0;
    Bytes pixels;
    // The default is out of practical reach, so a log stops the stream only when a test lowers
    // this.
    uint32_t stopAfter = UINT32_MAX;  // bands
};

// Collects a streamed image through the user pointer, which must be a StreamLog. The log has no
// lock, so it depends on bands being delivered one at a time. A non-zero return asks the stream to
// stop.
int keepRows(void* user, uint32_t row, uint32_t count, const void* pixels, size_t stride)
{
    auto* log = static_cast<StreamLog*>(user);
    // Once false it stays false, so a single band out of order is still visible at the end of the
    // stream.
    log->inOrder = log->inOrder && row == log->nextRow;
    log->nextRow = row + count;
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    // Copies whole strides. The result equals a buffer from renderOf() only if the stream hands
    // out rows without padding, which the comparisons below therefore check too.
    for (uint32_t r = 0; r < count; ++r)
        log->pixels.insert(log->pixels.end(), bytes + r * stride, bytes + (r + 1) * stride);
    // The band is counted before the comparison, so stopAfter = 2 keeps the second band and then
    // stops.
    return ++log->bands >= log->stopAfter ? 1 : 0;
}

// Three layers of different compression overlap in rows 20 to 299 and columns 10 to 29, and two of
// them reach past the canvas. The 400 rows are there to give a stream more than one band.
fixture::Psd tallDocument()
{
    constexpr uint32_t W = 50, H = 400;
    std::vector<uint32_t> ramp(W * H);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint32_t>(i * 7 % 251);
    fixture::Layer raw = layerOf({0, 0, H, W}, 8, {{0, ramp}, {1, ramp}, {2, ramp}}, 0);
    fixture::Layer zip = solidLayer({20, -5, 380, 30}, {30, 200, 90}, 3);
    zip.blendKey = "over";
    fixture::Layer packed = solidLayer({-10, 10, 300, 60}, {250, 20, 160}, 1);
    packed.blendKey = "diff";
    packed.opacity = 180;
    return documentOf(W, H, 8, {raw, zip, packed});
}

TEST(ApiRender, EveryThreadCountAndTheStreamGiveTheSameImage)
{
    ApiDocument doc(tallDocument().build());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    // The reference comes from one thread, where no division of work can affect it; the loop then
    // repeats that setting along with the others.
    psdfilter_set_threads(doc.get(), 1);
    const Rendered reference = renderOf(doc.get(), PSDFILTER_RGBA8);
    ASSERT_EQ(reference.result, PSDFILTER_OK);
    for (int threads : {1, 2, 8, 0}) {
        psdfilter_set_threads(doc.get(), threads);
        EXPECT_TRUE(renderOf(doc.get(), PSDFILTER_RGBA8).pixels == reference.pixels) << threads << " threads";
        StreamLog log;
        ASSERT_EQ(psdfilter_stream_render(doc.get(), PSDFILTER_RGBA8, keepRows, &log), PSDFILTER_OK);
        EXPECT_TRUE(log.inOrder);
        // With a single band the check of the order would prove nothing.
        EXPECT_GT(log.bands, 1u);
        EXPECT_TRUE(log.pixels == reference.pixels) << threads << " threads";
        StreamLog stopped;
        // A fresh log for the stopped run: the count of bands has to start from zero for the
        // comparison with 2.
        stopped.stopAfter = 2;
        EXPECT_EQ(psdfilter_stream_render(doc.get(), PSDFILTER_RGBA8, keepRows, &stopped), PSDFILTER_ERR_STOPPED);
        EXPECT_EQ(stopped.bands, 2u) << "no band after the one that said stop";
    }
}

TEST(ApiRender, ArgumentsAndThePixelLimit)
{
    ApiDocument doc(tallDocument().build());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    Bytes image(50 * 400 * 4);
    EXPECT_EQ(psdfilter_render(nullptr, PSDFILTER_RGBA8, image.data(), 200), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_render(doc.get(), PSDFILTER_RGBA8, nullptr, 200), PSDFILTER_ERR_ARGUMENT);
    // A row of 50 RGBA8 pixels takes 200 bytes, so 199 is the largest stride that is too small.
    EXPECT_EQ(psdfilter_render(doc.get(), PSDFILTER_RGBA8, image.data(), 199), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_render(doc.get(), 0, image.data(), 200), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_render(doc.get(), PSDFILTER_INDEX8, image.data(), 200), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_stream_render(doc.get(), PSDFILTER_RGBA8, nullptr, nullptr), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_stream_render(nullptr, PSDFILTER_RGBA8, keepRows, nullptr), PSDFILTER_ERR_ARGUMENT);
    // The canvas has 20,000 pixels: a limit of 19,999 refuses it and a limit of exactly 20,000
    // lets it through, so the limit itself is still allowed.
    psdfilter_set_max_pixels(doc.get(), 50 * 400 - 1);
    EXPECT_EQ(psdfilter_render(doc.get(), PSDFILTER_RGBA8, image.data(), 200), PSDFILTER_ERR_TOO_LARGE);
    psdfilter_set_max_pixels(doc.get(), 50 * 400);
    EXPECT_EQ(psdfilter_render(doc.get(), PSDFILTER_RGBA8, image.data(), 200), PSDFILTER_OK);
}

// A render holds a few bands of the canvas and the ZIP channels' part on
// it, never a plane of a raw or PackBits layer, and stays in its budget.
TEST(ApiRender, MemoryIsBandsAndTheZipLayersOwnData)
{
    // One plane is 8,000,000 bytes, large enough for a held plane to stand out clearly against the
    // bands and small working buffers in the peak.
    constexpr uint32_t W = 1000, H = 8000;
    const size_t plane = size_t{W} * H;
    for (uint16_t compression : {0, 1, 2}) {
        SCOPED_TRACE("compression " + std::to_string(compression));
        std::vector<uint32_t> ramp(plane);
        for (size_t i = 0; i < plane; ++i)
            ramp[i] = static_cast<uint32_t>((i / W + i % W) % 256);
        ApiDocument doc(documentOf(W, H, 8, {layerOf({0, 0, H, W}, 8, {{0, ramp}, {1, ramp}, {2, ramp}}, compression)})
                            .build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        // One thread, so the peak does not grow with buffers that several workers would hold at
        // once.
        psdfilter_set_threads(doc.get(), 1);
        StreamLog log;
        ASSERT_EQ(psdfilter_stream_render(doc.get(), PSDFILTER_RGBA8, keepRows, &log), PSDFILTER_OK);
        // Read straight after the stream, since it reports the latest scope and another read would
        // replace it. The log has by now gathered an image of 32,000,000 bytes, yet the bounds
        // below are smaller, so the test's own vectors are not part of this figure.
        const size_t peak = krnMemLastScopePeak();
        // ZIP data cannot be entered in the middle, so the three planes are held for the length of
        // the render: between 24,000,000 and 28,000,000 bytes. Raw and PackBits rows can be
        // fetched band by band and stay under 4,000,000.
        if (compression == 2) {
            EXPECT_GE(peak, 3 * plane) << "the three ZIP planes";
            EXPECT_LT(peak, 3 * plane + plane / 2);
        } else {
            EXPECT_LT(peak, plane / 2) << peak << " bytes at the peak";
        }
        // A budget of one plane separates the two kinds: too little for three ZIP planes, ample
        // for the bands of the other compressions. The earlier budget is restored before the next
        // compression is measured.
        const size_t previous = krnMemSetBudget(plane);
        EXPECT_EQ(psdfilter_stream_render(doc.get(), PSDFILTER_RGBA8, keepRows, &log),
                  compression == 2 ? PSDFILTER_ERR_TOO_LARGE : PSDFILTER_OK);
        krnMemSetBudget(previous);
    }
}

// One budget for every read of the process: while a render holds its ZIP
// planes, a second read that would take the total past the budget fails
// alone, and succeeds once the first is done.
TEST(ApiRender, ReadsShareTheProcessBudget)
{
    constexpr uint32_t W = 1000, H = 8000;
    const size_t plane = size_t{W} * H;
    std::vector<uint32_t> ramp(plane);
    for (size_t i = 0; i < plane; ++i)
        ramp[i] = static_cast<uint32_t>((i / W + i % W) % 256);
    ApiDocument first(documentOf(W, H, 8, {layerOf({0, 0, H, W}, 8, {{0, ramp}, {1, ramp}, {2, ramp}}, 2)}).build());
    ApiDocument second(documentOf(W, H, 8, {layerOf({0, 0, H, W}, 8, {{0, ramp}, {1, ramp}, {2, ramp}}, 2)}).build());
    ASSERT_EQ(first.openResult(), PSDFILTER_OK);
    psdfilter_set_threads(first.get(), 1);
    psdfilter_set_threads(second.get(), 1);
    // Passed to the callback as the user pointer: the document for the nested read, its outcome,
    // and a flag that says whether it has run.
    struct During {
        psdfilter_document* other = nullptr;
        int result = 1;
        bool ran = false;
        StreamLog log;
    } during;
    during.other = second.get();
    // Starts the second render from inside a band of the first, which is a moment when the first
    // surely holds its planes. The flag limits this to one band, and the return value of 0 lets
    // the outer stream carry on whatever the inner result was.
    const auto onBand = [](void* user, uint32_t, uint32_t, const void*, size_t) {
        auto& state = *static_cast<During*>(user);
        if (!state.ran) {
            state.ran = true;
            state.result = psdfilter_stream_render(state.other, PSDFILTER_RGBA8, keepRows, &state.log);
        }
        return 0;
    };
    // The budget is 32,000,000 bytes. One render needs 24,000,000 for its planes and a little for
    // its bands; two at once would need 48,000,000.
    ASSERT_EQ(psdfilter_set_memory_budget(4 * plane), PSDFILTER_OK);  // room for one render's three planes
    EXPECT_EQ(psdfilter_stream_render(first.get(), PSDFILTER_RGBA8, onBand, &during), PSDFILTER_OK);
    EXPECT_TRUE(during.ran);
    // The refusal must hit the newcomer alone: the outer render, which was already running, is
    // expected to finish with success above.
    EXPECT_EQ(during.result, PSDFILTER_ERR_TOO_LARGE) << "the other read, while the first holds its planes";
    StreamLog log;
    // The first render has ended and given its planes back, so the same request now fits. This
    // shows that the earlier failure left neither the document nor the budget in a bad state.
    EXPECT_EQ(psdfilter_stream_render(second.get(), PSDFILTER_RGBA8, keepRows, &log), PSDFILTER_OK)
        << "the same read alone";
    // The budget is shared by the process and would reach into later tests, so it is lifted here.
    // Clearing the flag lets the callback run its nested render once more.
    psdfilter_set_memory_budget(0);
    during.ran = false;
    EXPECT_EQ(psdfilter_stream_render(first.get(), PSDFILTER_RGBA8, onBand, &during), PSDFILTER_OK);
    EXPECT_EQ(during.result, PSDFILTER_OK) << "without a process budget";
}

// ZIP channels held packed (the render's planes past their memory) give
// the render held planes give, exactly: at every depth, with layers and a
// mask that reach past the canvas on every side, bands of every height and
// any number of threads.
TEST(ApiRender, ZipChannelsHeldPackedRenderWhatHeldPlanesDo)
{
    constexpr uint32_t W = 37, H = 29;
    // Repeatable values in 0..most; a different seed for each channel keeps the planes distinct,
    // so a mix-up between channels would change the image.
    const auto values = [](psd::Rect rect, uint32_t seed, uint32_t most) {
        std::vector<uint32_t> out(static_cast<size_t>(rect.width() * rect.height()));
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<uint32_t>((i * 2654435761u + seed * 40503u) >> 7) % (most + 1);
        return out;
    };
    for (const uint16_t depth : {8, 16, 32}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const uint32_t most = depth == 8 ? 255 : 65535;
        // The first rectangle passes the 37 x 29 canvas on each side; the second lies inside it,
        // and the mask rectangle covers the second only in part.
        const psd::Rect wide{-3, -5, 31, 40}, middle{4, 6, 20, 30}, maskRect{2, 8, 25, 33};
        fixture::Layer base = layerOf(wide, depth,
                                      {{-1, values(wide, 1, most)}, {0, values(wide, 2, most)},
                                       {1, values(wide, 3, most)}, {2, values(wide, 4, most)}},
                                      2);
        fixture::Layer masked = layerOf(middle, depth,
                                        {{-1, std::vector<uint32_t>(static_cast<size_t>(middle.width() * middle.height()), most)},
                                         {0, values(middle, 5, most)}, {1, values(middle, 6, most)},
                                         {2, values(middle, 7, most)}},
                                        3);
        masked.blendKey = "mul ";
        fixture::MaskSpec spec;
        spec.rect = {maskRect.top, maskRect.left, maskRect.bottom, maskRect.right};
        masked.maskData = fixture::maskData(spec);
        masked.channel(-2, samplesAt(depth, values(maskRect, 8, most)), 2);
        // The mask is 23 rows by 25 columns and not the 16 by 24 of its layer, so the channel just
        // added gets its own size. This has to follow the call directly, while that channel is
        // still the last one.
        masked.channels.back().width = static_cast<int32_t>(maskRect.width());
        masked.channels.back().height = static_cast<int32_t>(maskRect.height());
        fixture::Layer clipped = layerOf(wide, depth,
                                         {{-1, values(wide, 9, most)}, {0, values(wide, 10, most)},
                                          {1, values(wide, 11, most)}, {2, values(wide, 12, most)}},
                                         3);
        // Clips the top layer to the masked one below it, so the mask and that layer's extent also
        // bound this one.
        clipped.clipping = 1;
        ApiDocument doc(documentOf(W, H, depth, {base, masked, clipped}).build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);

        // Goes below the public interface, because the amount of held memory and the height of a
        // band are set on the internal objects. Apart from these and the number of threads, each
        // call renders the same document with the same settings.
        const auto renderWith = [&](size_t heldBytes, uint32_t bandRows, int threads) {
            // Declared first so that it is destroyed last, after the layers that work within it.
            const filter::LoadScope scope;
            render::DocumentLayers layers(*doc.get()->source, doc.get()->parsed, 0);
            // Set before input() is asked for the layers. A value of 0 leaves no room for whole
            // planes and so forces the packed path.
            layers.setHeldPlaneBytes(heldBytes);
            render::RenderInput input;
            EXPECT_EQ(layers.input(&input), FLT_SUCCESS);
            render::RenderSettings settings;
            settings.threads = threads;
            settings.bandRows = bandRows;
            settings.scope = scope.get();
            // Sixteen bytes a pixel: four 32-bit floats. Float output shows differences that
            // rounding to 8 or 16 bits would hide.
            Bytes image(size_t{W} * H * 16);
            EXPECT_EQ(render::renderImage(input, settings, PSDFILTER_RGBA32F, image.data(), size_t{W} * 16, nullptr),
                      FLT_SUCCESS);
            return image;
        };
        // The reference: planes held as usual, on one thread.
        const Bytes held = renderWith(render::kHeldPlaneBytes, 0, 1);
        // Bands of one row start afresh at each row, bands of 3 leave a last band of 2 on 29 rows,
        // and 64 is more than the canvas has.
        for (const uint32_t bandRows : {0u, 1u, 3u, 64u})
            for (const int threads : {1, 4}) {
                SCOPED_TRACE("bands of " + std::to_string(bandRows) + " rows, " + std::to_string(threads) + " threads");
                EXPECT_EQ(renderWith(0, bandRows, threads), held);
            }
    }
}

// A layered file of every compression, a group, a clipping group and a mask.
fixture::Psd sweepDocument()
{
    // The mask below starts one row above this layer and is four columns wide, so the two overlap
    // only partly. Sixteen samples of 150 fill its 4 x 4 rectangle.
    fixture::Layer masked = solidLayer({1, 1, 5, 8}, {10, 240, 30}, 2);
    masked.blendKey = "hue ";
    fixture::MaskSpec spec;
    spec.rect = {0, 2, 4, 6};
    masked.maskData = fixture::maskData(spec);
    masked.channel(-2, Bytes(16, 150), 1);
    masked.channels.back().width = 4;
    masked.channels.back().height = 4;
    fixture::Layer clipped = solidLayer({0, 0, 6, 9}, {90, 90, 250}, 0);
    clipped.clipping = 1;
    clipped.blendKey = "mul ";
    fixture::Psd psd = documentOf(9, 6, 8,
                                  {solidLayer({0, 0, 6, 9}, {200, 100, 50}, 1), marker(3, "</Group>"), masked, clipped,
                                   marker(1, "Group")});
    // marker() always gives the opening marker the normal mode, so its block is replaced to make
    // the group blend with screen. This works because that marker is the last, topmost layer in
    // the list.
    psd.layers.back().additional = fixture::sectionDividerBlock(1, "scrn");
    return psd;
}

// Every allocation and read of a render can fail: a public code, reads
// noticed, nothing left live.
TEST(ApiRender, FaultSweepOverRenders)
{
    // The document is opened from a file and not from memory, so that there are reads to fail.
    fixture::TempFile file(sweepDocument().build());
    // One complete life of a document. The first failure is kept in rc and the later steps are
    // skipped, but the close comes on every path, with doc still null if the open did not set it.
    // One thread keeps the order of operations the same from run to run, so operation n is the
    // same one each time.
    auto run = [&]() -> int32_t {
        psdfilter_document* doc = nullptr;
        int rc = psdfilter_open(file.c_str(), &doc);
        if (rc == PSDFILTER_OK)
            rc = psdfilter_set_threads(doc, 1);
        Bytes buffer(9 * 6 * 8);
        if (rc == PSDFILTER_OK)
            rc = psdfilter_render(doc, PSDFILTER_RGBA16, buffer.data(), 9 * 8);
        psdfilter_close(doc);
        return rc;
    };
    // A run without faults has to succeed first, or the failures below would say nothing. Whatever
    // a first run leaves in place is then already part of the counts taken next.
    ASSERT_EQ(run(), PSDFILTER_OK);
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ}) {
        // Guards against a sweep that passes because there was next to nothing to fail.
        ASSERT_GT(fixture::countOperations(kind, run), 10) << fixture::faultKindName(kind) << "s to fail";
        fixture::sweepFaults(kind, run, [&](int32_t result, int64_t n) {
            EXPECT_NE(std::string(psdfilter_error_name(result)), "PSDFILTER_UNKNOWN") << n;
            // A failed read must surface as an error, since the image would lack its data. A
            // failed allocation is held only to a known code, which leaves room for a render that
            // manages without the memory.
            if (kind == KRN_FAULT_READ) {
                EXPECT_LT(result, 0) << "read " << n << " failed unnoticed";
            }
            EXPECT_EQ(fixture::LiveCounts::now(), before) << fixture::faultKindName(kind) << " " << n;
        });
    }
}

}  // namespace

namespace {

// The file cut short at every byte: each render is an image or a public
// code, on one thread and on several, and leaves nothing live.
TEST(ApiRender, EveryTruncationRendersOrFailsCleanly)
{
    // The loop runs over lengths from 0 to one byte short of the whole file, so the intact file is
    // not among them.
    const Bytes bytes = sweepDocument().build();
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    int rendered = 0;
    for (size_t n = 0; n < bytes.size(); ++n) {
        const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        psdfilter_document* doc = nullptr;
        // A file refused at opening is an accepted outcome; the checks on renders apply to the
        // cuts that still open.
        if (psdfilter_open_memory(prefix.data(), prefix.size(), &doc) != PSDFILTER_OK)
            continue;
        for (int threads : {1, 4}) {
            psdfilter_set_threads(doc, threads);
            Bytes image(9 * 6 * 4);
            const int result = psdfilter_render(doc, PSDFILTER_RGBA8, image.data(), 9 * 4);
            EXPECT_NE(std::string(psdfilter_error_name(result)), "PSDFILTER_UNKNOWN") << "cut at " << n;
            // Adds 1 for each successful render, so a cut that renders on both thread settings
            // counts twice; only whether the sum is above zero matters.
            rendered += result == PSDFILTER_OK;
        }
        psdfilter_close(doc);
        EXPECT_EQ(fixture::LiveCounts::now(), before) << "cut at " << n;
    }
    // The merged image is the last part of the file, so cuts inside it leave the layers readable
    // and must still give some images.
    EXPECT_GT(rendered, 0) << "a cut in the merged image leaves the layers whole";
}

}  // namespace

namespace {

// ---- fills drawn from their settings --------------------------------------

fixture::Layer fillLayer(const Bytes& colour, const Bytes& vectorMask = {})
{
    // A layer with no pixel area whose look comes from its blocks alone. The first block may be
    // any fill, solid or gradient; with a vector mask the layer also gets a "vogk" block, without
    // one it is a plain fill over the whole canvas.
    fixture::Layer layer = fixture::Layer::at(0, 0, 0, 0).named("Fill");
    layer.additional = colour;
    layer.additional.insert(layer.additional.end(), vectorMask.begin(), vectorMask.end());
    const Bytes origination = fixture::taggedBlock("vogk", Bytes(8, 0));
    if (!vectorMask.empty())
        layer.additional.insert(layer.additional.end(), origination.begin(), origination.end());
    return layer;
}

// Joins the points by straight edges in the order given. In the cases below, operation 1 adds the
// area, 2 subtracts it from what came before and 3 intersects with it.
fixture::VectorSubpath polygon(const std::vector<std::pair<double, double>>& points, int16_t operation = 1)
{
    fixture::VectorSubpath subpath;
    for (const auto& [x, y] : points)
        subpath.knots.push_back(fixture::PathKnot::corner(x, y));
    subpath.operation = operation;
    return subpath;
}

fixture::VectorSubpath rectangle(double left, double top, double right, double bottom, int16_t operation = 1)
{
    return polygon({{left, top}, {right, top}, {right, bottom}, {left, bottom}}, operation);
}

// The area of pixel (x, y) inside the rectangle.
double overlap(double left, double top, double right, double bottom, int x, int y)
{
    // The shared width and height are each clamped at 0, or two negative values would multiply to
    // a positive area. Traced for the rectangle (1.5, 0.75, 5.25, 4.5) and pixel (1, 0): 0.5 wide
    // and 0.25 high, so 0.125.
    const double w = std::max(0.0, std::min<double>(right, x + 1) - std::max<double>(left, x));
    const double h = std::max(0.0, std::min<double>(bottom, y + 1) - std::max<double>(top, y));
    return w * h;
}

TEST(ApiRender, SolidFillsWithoutPixelsAreDrawnHeldToTheirVectorMasks)
{
    constexpr uint32_t W = 8, H = 6;
    const Bytes orange = fixture::solidColourBlock("RGBC", {{"Rd  ", 255}, {"Grn ", 128}, {"Bl  ", 51}});
    struct Case {
        const char* name;
        Bytes vectorMask;
        // The expected alpha of pixel (x, y), as the exact share of its area inside the shape.
        std::function<double(int, int)> coverage;
    };
    // In the triangle the long edge is the line x + y = 6. A pixel with x + y = 5 is cut from
    // corner to corner, so half of it is inside; smaller sums lie wholly inside and larger ones
    // outside.
    const std::vector<Case> cases = {
        {"no vector mask: the whole canvas", {}, [](int, int) { return 1.0; }},
        {"a rectangle off the pixel grid", fixture::vectorMaskBlock({rectangle(1.5, 0.75, 5.25, 4.5)}, W, H),
         [](int x, int y) { return overlap(1.5, 0.75, 5.25, 4.5, x, y); }},
        {"a rectangle beyond the canvas", fixture::vectorMaskBlock({rectangle(-3, -2, 4.5, 20)}, W, H),
         [](int x, int y) { return overlap(-3, -2, 4.5, 20, x, y); }},
        {"a hole subtracted", fixture::vectorMaskBlock({rectangle(0, 0, 8, 6), rectangle(2, 1, 6, 5, 2)}, W, H),
         [](int x, int y) { return 1 - overlap(2, 1, 6, 5, x, y); }},
        {"two rectangles intersected",
         fixture::vectorMaskBlock({rectangle(0, 0, 5, 6), rectangle(3, 2, 8, 6, 3)}, W, H),
         [](int x, int y) { return overlap(3, 2, 5, 6, x, y); }},
        {"inverted", fixture::vectorMaskBlock({rectangle(1.5, 0.75, 5.25, 4.5)}, W, H, 0x01),
         [](int x, int y) { return 1 - overlap(1.5, 0.75, 5.25, 4.5, x, y); }},
        {"a triangle: half of each pixel its diagonal crosses",
         fixture::vectorMaskBlock({polygon({{0, 0}, {6, 0}, {0, 6}})}, W, H),
         [](int x, int y) { return x + y < 5 ? 1.0 : x + y == 5 ? 0.5 : 0.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill is the only layer, with nothing behind it, so the alpha of the render is the
        // coverage itself.
        ApiDocument doc(documentOf(W, H, 8, {fillLayer(orange, c.vectorMask)}).build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        const Rendered image = renderOf(doc.get(), PSDFILTER_RGBA16);
        ASSERT_EQ(image.result, PSDFILTER_OK);
        EXPECT_EQ(psdfilter_render_skipped(doc.get()), 0u);
        for (int y = 0; y < static_cast<int>(H); ++y)
            for (int x = 0; x < static_cast<int>(W); ++x) {
                const size_t i = (size_t(y) * W + size_t(x)) * 4;
                const double a = sampleOf(image.pixels, i + 3, true);
                EXPECT_NEAR(a, c.coverage(x, y), 1e-3) << x << "," << y;
                // Colour is compared only where there is some alpha to carry it. The expected
                // samples are the full fill colour even on partly covered pixels, so the output is
                // not premultiplied by alpha.
                if (a > 0.01) {
                    EXPECT_NEAR(sampleOf(image.pixels, i, true), 1.0, 1e-4);
                    EXPECT_NEAR(sampleOf(image.pixels, i + 1, true), 128 / 255.0, 1e-4);
                    EXPECT_NEAR(sampleOf(image.pixels, i + 2, true), 51 / 255.0, 1e-4);
                }
            }
    }
}

// A pixel layer (or an adjustment) with a vector mask that no channel holds
// rasterised is held to the mask drawn from its paths; one stored
// rasterised is used as stored.
TEST(ApiRender, VectorMasksWithoutTheirRasterAreDrawnFromTheirPaths)
{
    constexpr uint32_t W = 8, H = 6;
    const Bytes mask = fixture::vectorMaskBlock({rectangle(1.5, 0.75, 5.25, 4.5)}, W, H);
    const std::vector<uint32_t> white(W * H, 255);
    // White over black and an inversion of black lead to the same picture: white where the mask
    // holds, black elsewhere, in proportion between. The red sample therefore reads directly as
    // coverage, and one expectation serves for both kinds of layer.
    for (bool adjustment : {false, true}) {
        SCOPED_TRACE(adjustment ? "an adjustment" : "a pixel layer");
        fixture::Layer black = layerOf({0, 0, static_cast<int32_t>(H), static_cast<int32_t>(W)}, 8,
                                       {{0, std::vector<uint32_t>(W * H, 0)}, {1, std::vector<uint32_t>(W * H, 0)},
                                        {2, std::vector<uint32_t>(W * H, 0)}});
        fixture::Layer masked = adjustment ? fixture::Layer::at(0, 0, 0, 0)
                                           : layerOf({0, 0, static_cast<int32_t>(H), static_cast<int32_t>(W)}, 8,
                                                     {{0, white}, {1, white}, {2, white}});
        masked.additional = mask;
        // The adjustment has no pixels of its own; the "nvrt" block, which needs no settings,
        // makes it an inversion of what lies below.
        if (adjustment) {
            const Bytes invert = fixture::taggedBlock("nvrt", {});
            masked.additional.insert(masked.additional.end(), invert.begin(), invert.end());
        }
        ApiDocument doc(documentOf(W, H, 8, {black, masked}).build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        const Rendered image = renderOf(doc.get(), PSDFILTER_RGBA16);
        ASSERT_EQ(image.result, PSDFILTER_OK);
        EXPECT_EQ(psdfilter_render_skipped(doc.get()), 0u);
        for (int y = 0; y < static_cast<int>(H); ++y)
            for (int x = 0; x < static_cast<int>(W); ++x)
                EXPECT_NEAR(sampleOf(image.pixels, (size_t(y) * W + size_t(x)) * 4, true),
                            overlap(1.5, 0.75, 5.25, 4.5, x, y), 1e-3)
                    << x << "," << y;
    }
}

// A shape stored without pixels gets its stroke (vstk) from its settings:
// within the stroke's width of the path, on the side its alignment says,
// over the fill (or alone when the fill is not drawn). A rectangle from
// x = 2 to 8 on a row: pixel centres 0.5, 1.5, ... lie 1.5, 0.5, 0.5, 1.5
// and 2.5 from its left edge.
TEST(ApiRender, ShapeStrokesAreDrawnFromTheirSettings)
{
    constexpr uint32_t W = 10, H = 7;
    const Bytes blue = fixture::solidColourBlock("RGBC", {{"Rd  ", 0}, {"Grn ", 0}, {"Bl  ", 255}});
    // Row 3, the one looked at, has its centre at y = 3.5, which is 2.5 from both the top and the
    // bottom edge. A stroke 2 wide reaches at most 2 from the path, so only the left edge matters
    // for pixels 0 to 4.
    const Bytes rectangleMask = fixture::vectorMaskBlock({rectangle(2, 1, 8, 6)}, W, H);
    struct Case {
        const char* name;
        Bytes stroke;
        std::array<char, 5> expected;  // pixels 0..4 of row 3: 'r' stroke, 'b' fill, '.' nothing
    };
    // Centred, the stroke reaches 1 to each side and takes pixels 1 and 2, both 0.5 from the edge.
    // Inside, it reaches 2 to the right and takes pixels 2 and 3; outside, 2 to the left and takes
    // pixels 0 and 1. Without the fill, what the stroke leaves free is empty.
    const std::vector<Case> cases = {
        {"centred, 2 wide", fixture::vectorStrokeBlock(true, 2, "strokeStyleAlignCenter", {255, 0, 0}),
         {'.', 'r', 'r', 'b', 'b'}},
        {"inside, 2 wide", fixture::vectorStrokeBlock(true, 2, "strokeStyleAlignInside", {255, 0, 0}),
         {'.', '.', 'r', 'r', 'b'}},
        {"outside, 2 wide", fixture::vectorStrokeBlock(true, 2, "strokeStyleAlignOutside", {255, 0, 0}),
         {'r', 'r', 'b', 'b', 'b'}},
        {"disabled", fixture::vectorStrokeBlock(false, 2, "strokeStyleAlignCenter", {255, 0, 0}),
         {'.', '.', 'b', 'b', 'b'}},
        {"without its fill", fixture::vectorStrokeBlock(true, 2, "strokeStyleAlignCenter", {255, 0, 0}, 100, false),
         {'.', 'r', 'r', '.', '.'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::Layer shape = fillLayer(blue, rectangleMask);
        shape.additional.insert(shape.additional.end(), c.stroke.begin(), c.stroke.end());
        ApiDocument doc(documentOf(W, H, 8, {shape}).build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        const Rendered image = renderOf(doc.get(), PSDFILTER_RGBA8);
        ASSERT_EQ(image.result, PSDFILTER_OK);
        EXPECT_EQ(psdfilter_render_skipped(doc.get()), 0u);
        for (size_t x = 0; x < 5; ++x) {
            const uint8_t* p = &image.pixels[(3 * W + x) * 4];
            const std::array<int, 4> expected = c.expected[x] == 'r'   ? std::array<int, 4>{255, 0, 0, 255}
                                                : c.expected[x] == 'b' ? std::array<int, 4>{0, 0, 255, 255}
                                                                       : std::array<int, 4>{0, 0, 0, 0};
            // Where nothing is drawn only the alpha is compared, since the colour of a fully
            // transparent pixel has no meaning.
            for (size_t s = c.expected[x] == '.' ? 3 : 0; s < 4; ++s)
                EXPECT_NEAR(p[s], expected[s], 1) << "pixel " << x << " sample " << s;
        }
    }
}

// A circle of four cubic curves covers its area, and its colour comes in
// the document's own mode: gray in percent of black, CMYK in percent of ink.
TEST(ApiRender, CurvesAndTheColoursOfEveryMode)
{
    constexpr uint32_t W = 40, H = 40;
    // k is the distance from an anchor to its control points that makes a cubic curve follow a
    // quarter circle closely; here it is about 8.28.
    const double r = 15, cx = 20, cy = 20, k = 0.5522847498 * r;
    fixture::VectorSubpath round;
    // Each knot lists the incoming control point, the anchor and the outgoing control point. The
    // anchors run right, bottom, left, top, and the control points lie on the tangents, so the
    // four curves join without corners.
    round.knots = {{cx + r, cy - k, cx + r, cy, cx + r, cy + k},
                   {cx + k, cy + r, cx, cy + r, cx - k, cy + r},
                   {cx - r, cy + k, cx - r, cy, cx - r, cy - k},
                   {cx - k, cy - r, cx, cy - r, cx + k, cy - r}};
    const Bytes circle = fixture::vectorMaskBlock({round}, W, H);
    struct Case {
        uint16_t mode;
        Bytes colour;
        int format;
        std::vector<int> samples;  // the colour in `format`, alpha last
    };
    // Gray is given as percent of black: 40 % leaves 60 % of 255, which is 153. The HSB colour at
    // hue 120 with full saturation and brightness is pure green, in an RGB document.
    const std::vector<Case> cases = {
        {3, fixture::solidColourBlock("RGBC", {{"Rd  ", 10}, {"Grn ", 200}, {"Bl  ", 90}}), PSDFILTER_RGBA8, {10, 200, 90}},
        {1, fixture::solidColourBlock("Grsc", {{"Gry ", 40}}), PSDFILTER_GRAYA8, {153}},
        {3, fixture::solidColourBlock("HSBC", {{"H   ", 120}, {"Strt", 100}, {"Brgh", 100}}), PSDFILTER_RGBA8, {0, 255, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ApiDocument doc(documentOf(W, H, 8, {fillLayer(c.colour, circle)}, c.mode).build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        const Rendered image = renderOf(doc.get(), c.format);
        ASSERT_EQ(image.result, PSDFILTER_OK);
        // The sample lists hold the colour without alpha, so a pixel takes one byte more than they
        // have entries.
        const size_t pixel = c.samples.size() + 1;
        double area = 0;
        for (size_t i = 0; i < size_t{W} * H; ++i) {
            // Summing the alpha as fractions gives the area drawn. It must come within 0.3 % of
            // the circle's 706.9 pixels, a margin of about 2.1, which a polygon with too few sides
            // would miss.
            area += image.pixels[i * pixel + pixel - 1] / 255.0;
            // Pixels on the rim are counted in the area but left out of the colour check.
            if (image.pixels[i * pixel + pixel - 1] != 255)
                continue;
            for (size_t s = 0; s < c.samples.size(); ++s)
                EXPECT_NEAR(image.pixels[i * pixel + s], c.samples[s], 1) << i;
        }
        EXPECT_NEAR(area, 3.14159265 * r * r, 0.003 * 3.14159265 * r * r);
        // One pixel at the centre must be solid, and one near the corner, about 24.7 from the
        // centre against a radius of 15, must be empty.
        EXPECT_EQ(image.pixels[(20 * W + 20) * pixel + pixel - 1], 255);
        EXPECT_EQ(image.pixels[(2 * W + 2) * pixel + pixel - 1], 0);
    }
    // CMYK: the inks as the merged image of those inks converts them.
    fixture::Psd cmyk = documentOf(4, 4, 8, {fillLayer(fixture::solidColourBlock("CMYC", {{"Cyn ", 0}, {"Mgnt", 50}, {"Ylw ", 100},
                                                                                 {"Blck", 20}}))},
                                   4);
    fixture::Psd reference = fixture::Psd::withMode(4, 4, 4, 4);
    // CMYK samples are stored inverted, with 255 for no ink: 0 % gives 255, 50 % gives 127.5
    // rounded to 128, 100 % gives 0 and 20 % gives 204, in the order of the inks above.
    for (uint8_t v : {255, 128, 0, 204})
        reference.planes.push_back(Bytes(16, v));
    ApiDocument drawn(cmyk.build()), merged(reference.build());
    const Rendered image = renderOf(drawn.get(), PSDFILTER_RGB8);
    ASSERT_EQ(image.result, PSDFILTER_OK);
    const fixture::ReadPixels expected = fixture::readMerged(merged.get(), PSDFILTER_RGB8);
    // Both images are one flat colour, so comparing the first pixel is enough.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(image.pixels[i], expected.pixels[i], 1) << i;
}

// ---- gradient fills drawn from their settings -----------------------------

fixture::GradientSpec blackToWhite()
{
    // Each stop is a colour, a position from 0 to 4096 and a midpoint in percent. The other
    // settings keep their defaults, which the first gradient case below expects to be a linear
    // gradient at 0 degrees.
    fixture::GradientSpec spec;
    spec.colours = {{{{"Rd  ", 0}, {"Grn ", 0}, {"Bl  ", 0}}, 0, 50},
                    {{{"Rd  ", 255}, {"Grn ", 255}, {"Bl  ", 255}}, 4096, 50}};
    return spec;
}

// Valid stops with the kind changed, so the kind is the one reason for the layer to be skipped.
fixture::GradientSpec noiseGradient()
{
    fixture::GradientSpec spec = blackToWhite();
    spec.kind = "ClNs";
    return spec;
}

// A smoothstep eased in at full smoothness: 0.4 of the straight mix, 0.6 of
// 3f^2 - 2f^3.
double smoothMix(double f)
{
    // Keeps the ends and the middle in place: f = 0.5 gives 0.2 + 0.3 = 0.5. Towards the ends it
    // flattens: f = 0.25 gives 0.1 + 0.09375 = 0.194, below the straight 0.25.
    return 0.4 * f + 0.6 * f * f * (3 - 2 * f);
}

// Each pixel samples the gradient at its top-left corner; a linear gradient
// runs from the centre to where the line at its angle leaves the box, both
// ways: at 0 degrees, pixel x of a W-wide canvas is at x / W.
TEST(ApiRender, GradientFillsWithoutPixelsAreDrawnFromTheirSettings)
{
    constexpr int W = 8, H = 4;
    struct Case {
        const char* name;
        // Changes a fresh black-to-white gradient, so each case states just what differs from it.
        std::function<void(fixture::GradientSpec&)> set;
        std::function<double(int, int)> level;  // 0..1, gray on each RGB sample
        std::function<double(int, int)> alpha;
        Bytes vectorMask = {};
    };
    const auto opaque = [](int, int) { return 1.0; };
    // The canvas is 8 x 4 with its centre at (4, 2). Scale 50 % halves the reach from 4 to 2
    // pixels, so x = 3 gives 0.5 - 1 / 4 = 0.25. An offset of 25 % moves the centre by 2, a
    // quarter of the width, to x = 6. Aligned with the mask from x = 2 to 6, the gradient runs
    // over those four columns alone.
    const std::vector<Case> cases = {
        {"linear, 0 degrees", [](fixture::GradientSpec&) {}, [](int x, int) { return x / 8.0; }, opaque},
        {"reversed", [](fixture::GradientSpec& s) { s.reverse = true; }, [](int x, int) { return 1 - x / 8.0; },
         opaque},
        {"180 degrees", [](fixture::GradientSpec& s) { s.angle = 180; }, [](int x, int) { return 1 - x / 8.0; },
         opaque},
        {"90 degrees: up the canvas, half its height each way", [](fixture::GradientSpec& s) { s.angle = 90; },
         [](int, int y) { return 1 - y / 4.0; }, opaque},
        {"scale 50 %", [](fixture::GradientSpec& s) { s.scale = 50; },
         [](int x, int) { return std::clamp(0.5 + (x - 4) / 4.0, 0.0, 1.0); }, opaque},
        {"offset 25 % to the right", [](fixture::GradientSpec& s) { s.offsetX = 25; },
         [](int x, int) { return std::clamp(0.5 + (x - 6) / 8.0, 0.0, 1.0); }, opaque},
        {"reflected", [](fixture::GradientSpec& s) { s.shape = "Rflc"; },
         [](int x, int) { return std::abs(x - 4) / 4.0; }, opaque},
        {"radial", [](fixture::GradientSpec& s) { s.shape = "Rdl "; },
         [](int x, int y) { return std::min(1.0, std::hypot(x - 4, y - 2) / 4.0); }, opaque},
        {"diamond", [](fixture::GradientSpec& s) { s.shape = "Dmnd"; },
         [](int x, int y) { return std::min(1.0, (std::abs(x - 4) + std::abs(y - 2)) / 4.0); }, opaque},
        {"midpoint at 25 %: half of each a quarter of the way",
         [](fixture::GradientSpec& s) { s.colours[0].midpoint = 25; },
         [](int x, int) {
             const double f = x / 8.0;
             // The midpoint is where the mix reaches one half, with a straight run on each side of
             // it: f = 0.125 gives 0.25, and f = 0.5 gives 0.5 + 0.5 * 0.25 / 0.75 = 0.667.
             return f < 0.25 ? 0.5 * f / 0.25 : 0.5 + 0.5 * (f - 0.25) / 0.75;
         },
         opaque},
        {"full smoothness", [](fixture::GradientSpec& s) { s.smoothness = 4096; },
         [](int x, int) { return smoothMix(x / 8.0); }, opaque},
        {"three stops", [](fixture::GradientSpec& s) {
             // Put between the two existing stops so that the list stays in order of position.
             // 1024 is a quarter of 4096, so white is reached at x = 2 and x = 1 is half way.
             s.colours.insert(s.colours.begin() + 1, {{{"Rd  ", 255}, {"Grn ", 255}, {"Bl  ", 255}}, 1024, 50});
         },
         [](int x, int) { return x < 2 ? x / 2.0 : 1.0; }, opaque},
        {"transparency stops: opaque to clear",
         [](fixture::GradientSpec& s) { s.opacities = {{100, 0, 50}, {0, 4096, 50}}; },
         [](int x, int) { return x / 8.0; }, [](int x, int) { return 1 - x / 8.0; }},
        {"aligned with its vector mask's bounds", [](fixture::GradientSpec&) {},
         [](int x, int) { return std::clamp((x - 2) / 4.0, 0.0, 1.0); },
         [](int x, int) { return x >= 2 && x < 6 ? 1.0 : 0.0; },
         fixture::vectorMaskBlock({rectangle(2, 0, 6, 4)}, W, H)},
        {"not aligned: over the canvas, held to the mask", [](fixture::GradientSpec& s) { s.align = false; },
         [](int x, int) { return x / 8.0; }, [](int x, int) { return x >= 2 && x < 6 ? 1.0 : 0.0; },
         fixture::vectorMaskBlock({rectangle(2, 0, 6, 4)}, W, H)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::GradientSpec spec = blackToWhite();
        c.set(spec);
        ApiDocument doc(documentOf(W, H, 8, {fillLayer(fixture::gradientFillBlock(spec), c.vectorMask)}).build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        const Rendered image = renderOf(doc.get(), PSDFILTER_RGBA16);
        ASSERT_EQ(image.result, PSDFILTER_OK);
        EXPECT_EQ(psdfilter_render_skipped(doc.get()), 0u);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const size_t i = (size_t(y) * W + size_t(x)) * 4;
                const double a = sampleOf(image.pixels, i + 3, true);
                EXPECT_NEAR(a, c.alpha(x, y), 1e-3) << x << "," << y;
                // As with the solid fills, colour is checked only where the pixel has some alpha;
                // outside a mask there is none to check.
                if (a > 0.01) {
                    for (size_t s = 0; s < 3; ++s)
                        EXPECT_NEAR(sampleOf(image.pixels, i + s, true), c.level(x, y), 1e-3) << x << "," << y;
                }
            }
    }
}

// Stops in the colours of each mode: gray in percent of black, CMYK in
// percent of ink (compared with the merged image of the same inks).
TEST(ApiRender, GradientStopsInTheColoursOfEveryMode)
{
    fixture::GradientSpec gray;
    gray.space = "Grsc";
    // From full black ink to none, so the gray level rises from left to right: over four pixels 0,
    // 63.75, 127.5 and 191.25. The tolerance of 0.51 below lets 127.5 round either way.
    gray.colours = {{{{"Gry ", 100}}, 0, 50}, {{{"Gry ", 0}}, 4096, 50}};
    ApiDocument grayDoc(documentOf(4, 1, 8, {fillLayer(fixture::gradientFillBlock(gray))}, 1).build());
    ASSERT_EQ(grayDoc.openResult(), PSDFILTER_OK);
    const Rendered grayImage = renderOf(grayDoc.get(), PSDFILTER_GRAYA8);
    ASSERT_EQ(grayImage.result, PSDFILTER_OK);
    for (int x = 0; x < 4; ++x)
        EXPECT_NEAR(grayImage.pixels[size_t(x) * 2], 255 * x / 4.0, 0.51) << x;

    fixture::GradientSpec cmyk;
    cmyk.space = "CMYC";
    // Both stops have the same inks, so the gradient is flat and can be compared with a plain
    // image of those inks, whatever the position along it.
    cmyk.colours = {{{{"Cyn ", 0}, {"Mgnt", 50}, {"Ylw ", 100}, {"Blck", 20}}, 0, 50},
                    {{{"Cyn ", 0}, {"Mgnt", 50}, {"Ylw ", 100}, {"Blck", 20}}, 4096, 50}};
    ApiDocument drawn(documentOf(4, 4, 8, {fillLayer(fixture::gradientFillBlock(cmyk))}, 4).build());
    fixture::Psd reference = fixture::Psd::withMode(4, 4, 4, 4);
    for (uint8_t v : {255, 128, 0, 204})
        reference.planes.push_back(Bytes(16, v));
    ApiDocument merged(reference.build());
    const Rendered image = renderOf(drawn.get(), PSDFILTER_RGB8);
    ASSERT_EQ(image.result, PSDFILTER_OK);
    EXPECT_EQ(psdfilter_render_skipped(drawn.get()), 0u);
    const fixture::ReadPixels expected = fixture::readMerged(merged.get(), PSDFILTER_RGB8);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(image.pixels[i], expected.pixels[i], 1) << i;
}

// Settings that cannot be read leave the layer skipped, never the render
// failed.
TEST(ApiRender, FillSettingsThatCannotBeReadLeaveTheLayerSkipped)
{
    const Bytes orange = fixture::solidColourBlock("RGBC", {{"Rd  ", 255}, {"Grn ", 128}, {"Bl  ", 51}});
    Bytes cut = orange;
    cut.resize(cut.size() - 10);
    // The block's length field sits after a four-byte signature and a four-byte key, in bytes 8 to
    // 11, most significant first; 12 is the size of that header. It is rewritten so that the block
    // itself stays well formed and the damage lies in the descriptor inside it. Otherwise the
    // block would claim ten bytes beyond its end.
    const uint32_t length = static_cast<uint32_t>(cut.size() - 12);
    cut[8] = static_cast<uint8_t>(length >> 24), cut[9] = static_cast<uint8_t>(length >> 16);
    cut[10] = static_cast<uint8_t>(length >> 8), cut[11] = static_cast<uint8_t>(length);
    Bytes knotWithoutSubpath;
    {
        fixture::ByteWriter w;
        // A vector mask with a single path record of 26 bytes: a two-byte type that marks a knot
        // and 24 bytes of zero coordinates. No record before it opens a subpath that the knot
        // could belong to.
        w.u32(3).u32(0).u16(1).zeros(24);
        knotWithoutSubpath = fixture::taggedBlock("vmsk", w.data);
    }
    struct Case {
        const char* name;
        fixture::Layer layer;
    };
    const std::vector<Case> cases = {
        {"a descriptor cut short", fillLayer(cut)},
        {"a colour in no space the mode has", fillLayer(fixture::solidColourBlock("LbCl", {{"Lmnc", 50}}))},
        {"a knot outside any subpath", fillLayer(orange, knotWithoutSubpath)},
        {"a gradient", fillLayer(fixture::taggedBlock("GdFl", Bytes(8, 0)))},
        {"a noise gradient", fillLayer(fixture::gradientFillBlock(noiseGradient()))},
        {"a gradient without colour stops", fillLayer(fixture::gradientFillBlock(fixture::GradientSpec{}))},
    };
    for (const Case& c : cases) {
        ApiDocument doc(documentOf(4, 4, 8, {background(), c.layer}).build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
        const Rendered image = renderOf(doc.get(), PSDFILTER_RGBA8);
        ASSERT_EQ(image.result, PSDFILTER_OK) << c.name;
        // Either flag will do, since a layer that also carries a vector mask may be reported as a
        // shape rather than as a fill.
        EXPECT_NE(psdfilter_render_skipped(doc.get()) & (PSDFILTER_SKIPPED_FILLS | PSDFILTER_SKIPPED_SHAPES), 0u)
            << c.name;
        // The first sample of the first pixel is the red of the background, so the skipped layer
        // neither covered it nor stopped the layers below from being drawn.
        EXPECT_EQ(image.pixels[0], 200) << c.name << ": the background shows";
    }
}

}  // namespace
