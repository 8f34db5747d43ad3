#include "render/adjustment_pixels.h"

#include <algorithm>
#include <cmath>

namespace render {

namespace {

inline float unit(float v)
{
    return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f;
}

inline float level(float v)
{
    return std::round(unit(v) * 255.0f);
}

// A table's value at v: the entry of v's level in 8-bit tables, read
// between entries in the others.
inline float tableAt(const float* table, uint32_t size, float v)
{
    v = unit(v);
    if (size == kTableSize8)
        return table[static_cast<uint32_t>(v * 255.0f + 0.5f)];
    const float position = v * static_cast<float>(size - 1);
    const auto i = std::min(static_cast<uint32_t>(position), size - 2);
    const float f = position - static_cast<float>(i);
    return table[i] + f * (table[i + 1] - table[i]);
}

// Photoshop's luminosity weights for a gray of a colour.
inline float luminosity(float r, float g, float b)
{
    return 0.3f * r + 0.59f * g + 0.11f * b;
}

// ---- hue, saturation, lightness --------------------------------------------

// The hue of an RGB colour in degrees (0..360), as the HSL model has it;
// -1 for a gray.
inline float hueOf(const float c[3])
{
    const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
    const float d = mx - mn;
    if (d <= 0.0f)
        return -1.0f;
    float h;
    if (mx == c[0])
        h = (c[1] - c[2]) / d;
    else if (mx == c[1])
        h = 2.0f + (c[2] - c[0]) / d;
    else
        h = 4.0f + (c[0] - c[1]) / d;
    h *= 60.0f;
    return h < 0.0f ? h + 360.0f : h;
}

// The colour with its hue set to `hue` degrees, its largest and smallest
// samples kept.
inline void setHue(float c[3], float hue)
{
    const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
    if (mx <= mn)
        return;
    float h = std::fmod(hue, 360.0f);
    if (h < 0.0f)
        h += 360.0f;
    h /= 60.0f;
    const int sector = std::min(static_cast<int>(h), 5);
    const float f = h - static_cast<float>(sector);
    const float rising = mn + (mx - mn) * f, falling = mx - (mx - mn) * f;
    switch (sector) {
    case 0: c[0] = mx, c[1] = rising, c[2] = mn; break;
    case 1: c[0] = falling, c[1] = mx, c[2] = mn; break;
    case 2: c[0] = mn, c[1] = mx, c[2] = rising; break;
    case 3: c[0] = mn, c[1] = falling, c[2] = mx; break;
    case 4: c[0] = rising, c[1] = mn, c[2] = mx; break;
    default: c[0] = mx, c[1] = mn, c[2] = falling; break;
    }
}

// Photoshop's saturation step: by `amount` (-1..1) away from or towards the
// colour's HSL lightness. A rise reaches full saturation at +1; a fall
// mixes towards the gray of that lightness.
inline void saturate(float c[3], float amount)
{
    const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
    const float delta = mx - mn;
    if (delta <= 0.0f || amount == 0.0f)
        return;
    const float sum = mx + mn, l = 0.5f * sum;
    const float s = l < 0.5f ? delta / sum : delta / (2.0f - sum);
    float factor;
    if (amount >= 0.0f) {
        const float alpha = amount + s >= 1.0f ? s : 1.0f - amount;
        factor = 1.0f / alpha;
    } else {
        factor = 1.0f + amount;
    }
    for (int i = 0; i < 3; ++i)
        c[i] = l + (c[i] - l) * factor;
}

// Lightness (-1..1): towards black or towards white.
inline void lighten(float c[3], float amount, int n, bool levels)
{
    for (int i = 0; i < n; ++i) {
        float v = amount < 0.0f ? c[i] * (1.0f + amount) : c[i] + (1.0f - c[i]) * amount;
        if (levels)
            v = level(v) / 255.0f;
        c[i] = v;
    }
}

// The weight of a hue (degrees) in a range of four hues: rising from the
// first to the second, full to the third, falling to the fourth, with the
// hues going round the circle.
inline float rangeWeight(float hue, const int16_t range[4])
{
    const auto around = [](float v) { return v - 360.0f * std::floor(v / 360.0f); };
    const float a = range[0];
    const float h = around(hue - a), b = around(range[1] - a), c = around(range[2] - a), d = around(range[3] - a);
    if (h <= b)
        return b > 0.0f ? h / b : 1.0f;
    if (h <= c)
        return 1.0f;
    if (h <= d)
        return d > c ? (d - h) / (d - c) : 0.0f;
    return 0.0f;
}

void hueSaturation(const HueSaturationSettings& s, bool levels, float c[3])
{
    if (s.colourize) {
        // The colour's HSL lightness, moved by the lightness, with the hue
        // and saturation given.
        float l = 0.5f * (std::max({c[0], c[1], c[2]}) + std::min({c[0], c[1], c[2]}));
        float light = s.colourizeLightness / 100.0f;
        if (levels)
            light = std::round(light * 255.0f) / 255.0f;
        lighten(&l, light, 1, false);
        const float sat = std::clamp<float>(s.colourizeSaturation, 0, 100) / 100.0f;
        float out[3];
        const float q = l < 0.5f ? l * (1 + sat) : l + sat - l * sat, p = 2 * l - q;
        out[0] = q, out[1] = p, out[2] = p;
        setHue(out, static_cast<float>(s.colourizeHue));
        std::copy(out, out + 3, c);
        return;
    }
    // Each range's share of the pixel, by the pixel's own hue. Its hue
    // adds to the master's in that share; its lightness is not applied
    // (measured on Photoshop's merged image of ranges with lightness and no
    // saturation: 87 % of the pixels within 2 levels without it, 71 % with
    // it added in or applied in turn).
    float weight[6] = {};
    float hue = static_cast<float>(s.hue);
    const float lightness = static_cast<float>(s.lightness);
    const float original = hueOf(c);
    if (original >= 0.0f)
        for (int r = 0; r < 6; ++r) {
            if (s.rangeHue[r] == 0 && s.rangeSaturation[r] == 0)
                continue;
            weight[r] = rangeWeight(original, s.range[r]);
            hue += weight[r] * s.rangeHue[r];
        }
    // Lightness on whole levels of 255 in 8-bit documents.
    float light = std::clamp(lightness, -100.0f, 100.0f) / 100.0f;
    if (levels)
        light = std::round(light * 255.0f) / 255.0f;
    if (light != 0.0f)
        lighten(c, light, 3, levels);
    if (hue != 0.0f)
        setHue(c, hueOf(c) + hue);
    // The master's saturation, then each range's in its share.
    saturate(c, std::clamp<float>(s.saturation, -100.0f, 100.0f) / 100.0f);
    for (int r = 0; r < 6; ++r) {
        if (weight[r] <= 0.0f || s.rangeSaturation[r] == 0)
            continue;
        float ranged[3] = {c[0], c[1], c[2]};
        saturate(ranged, std::clamp<float>(s.rangeSaturation[r], -100.0f, 100.0f) / 100.0f);
        for (int i = 0; i < 3; ++i)
            c[i] += weight[r] * (ranged[i] - c[i]);
    }
}

// ---- colour balance ----------------------------------------------------------

// How much of each tonal range a lightness (0..1) belongs to: shadows below
// a third, highlights above two thirds, midtones between, with soft edges.
void tonalWeights(float l, float w[3])
{
    w[0] = std::clamp((0.333f - l) / 0.25f + 0.5f, 0.0f, 1.0f);
    w[2] = std::clamp((l - 0.667f) / 0.25f + 0.5f, 0.0f, 1.0f);
    w[1] = 1.0f - w[0] - w[2];
}

// The colour at luminosity l, its hue and saturation kept as far as the
// range allows (the SetLum and ClipColor of the non-separable blend modes).
void setLuminosity(float c[3], float l)
{
    const float d = l - luminosity(c[0], c[1], c[2]);
    for (int i = 0; i < 3; ++i)
        c[i] += d;
    const float m = luminosity(c[0], c[1], c[2]);
    const float lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
    for (int i = 0; i < 3; ++i) {
        if (lo < 0.0f)
            c[i] = m + (c[i] - m) * m / (m - lo);
        if (hi > 1.0f)
            c[i] = m + (c[i] - m) * (1.0f - m) / (hi - m);
    }
}

void colourBalance(const ColourBalanceSettings& s, float c[3])
{
    // Each sample moves towards its colour (or its complement) by the
    // shifts of the tonal ranges the pixel's lightness falls in, at most
    // half the way.
    const float before = luminosity(c[0], c[1], c[2]);
    float w[3];
    tonalWeights(0.5f * (std::max({c[0], c[1], c[2]}) + std::min({c[0], c[1], c[2]})), w);
    for (int i = 0; i < 3; ++i) {
        float shift = 0.0f;
        for (int r = 0; r < 3; ++r)
            shift += w[r] * static_cast<float>(s.shift[r][i]) / 100.0f;
        c[i] = unit(c[i] + 0.5f * shift * (shift > 0.0f ? 1.0f - c[i] : c[i]));
    }
    if (s.preserveLuminosity)
        setLuminosity(c, before);
}

// ---- selective colour --------------------------------------------------------

void selectiveColour(const SelectiveColourSettings& s, float c[3])
{
    const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
    const float mid = c[0] + c[1] + c[2] - mx - mn;
    // The share of each range in the pixel: a primary (red, green, blue) by
    // how far its sample leads the next, a secondary (yellow, cyan, magenta)
    // by how far the two leading samples lead the last; whites, neutrals and
    // blacks by the pixel's lightness.
    float weight[9] = {};
    const int top = c[0] == mx ? 0 : c[1] == mx ? 1 : 2;
    const int bottom = c[0] == mn && top != 0 ? 0 : c[1] == mn && top != 1 ? 1 : 2;
    static const int kPrimary[3] = {0, 2, 4};        // reds, greens, blues
    static const int kSecondary[3] = {3, 5, 1};      // the range of the two samples other than this one: cyans, magentas, yellows
    weight[kPrimary[top]] = mx - mid;
    weight[kSecondary[bottom]] = mid - mn;
    weight[6] = std::max(0.0f, 2.0f * mn - 1.0f);          // whites
    weight[8] = std::max(0.0f, 1.0f - 2.0f * mx);          // blacks
    weight[7] = std::max(0.0f, 1.0f - std::fabs(mx - 0.5f) - std::fabs(mn - 0.5f));  // neutrals
    for (int i = 0; i < 3; ++i) {
        const float ink = 1.0f - c[i];
        float change = 0.0f;
        for (int r = 0; r < 9; ++r) {
            if (weight[r] <= 0.0f)
                continue;
            const float amount = s.shift[r][i] / 100.0f, black = s.shift[r][3] / 100.0f;
            float d = amount + black;
            if (!s.absolute)
                d *= ink;  // relative: a share of the ink there is
            change += weight[r] * d;
        }
        c[i] = unit(c[i] - change);
    }
}

// ---- black and white, photo filter, channel mixer, vibrance ----------------

void blackAndWhite(const BlackAndWhiteSettings& s, float c[3])
{
    // The smallest sample, plus the part between it and the middle one
    // weighted by the secondary colour they make, plus the part above the
    // middle weighted by the primary colour of the largest.
    const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
    const float mid = c[0] + c[1] + c[2] - mx - mn;
    const int top = c[0] == mx ? 0 : c[1] == mx ? 1 : 2;
    const int bottom = c[2] == mn && top != 2 ? 2 : c[1] == mn && top != 1 ? 1 : 0;
    static const int kPrimary[3] = {0, 2, 4};     // reds, greens, blues
    static const int kSecondary[3] = {3, 5, 1};   // without red: cyans; without green: magentas; without blue: yellows
    const float gray = unit(mn + (mid - mn) * s.weight[kSecondary[bottom]] + (mx - mid) * s.weight[kPrimary[top]]);
    if (!s.tint) {
        c[0] = c[1] = c[2] = gray;
        return;
    }
    // The tint's colour at the gray's luminosity.
    float t[3] = {s.tintColour[0], s.tintColour[1], s.tintColour[2]};
    setLuminosity(t, gray);
    std::copy(t, t + 3, c);
}

void photoFilter(const PhotoFilterSettings& s, int colours, float* c)
{
    // The colour seen through a filter of the colour, as far as the
    // density goes; keeping luminosity gives it back the luminosity it had.
    const float before = colours == 1 ? c[0] : luminosity(c[0], c[1], c[2]);
    for (int i = 0; i < colours; ++i)
        c[i] = c[i] * (1.0f - s.density + s.density * s.colour[i]);
    if (!s.preserveLuminosity)
        return;
    if (colours == 1)
        c[0] = before;
    else if (colours == 3)
        setLuminosity(c, before);
}

void channelMixer(const ChannelMixerSettings& s, int colours, float* c)
{
    // Percent of each input sample and a constant; CMYK mixes inks.
    const bool inks = colours == 4;
    float in[4];
    for (int i = 0; i < colours; ++i)
        in[i] = inks ? 1.0f - c[i] : c[i];
    float out[4];
    for (int o = 0; o < colours; ++o) {
        const int16_t* w = s.weight[s.monochrome ? 0 : o];
        float v = w[4] / 100.0f;
        for (int i = 0; i < colours; ++i)
            v += w[i] / 100.0f * in[i];
        out[o] = unit(v);
    }
    for (int o = 0; o < colours; ++o)
        c[o] = inks ? 1.0f - out[o] : out[o];
}

void vibrance(const VibranceSettings& s, float c[3])
{
    if (s.vibrance != 0.0f) {
        // More for colours that are less saturated, and less for skin tones
        // (the reds' and yellows' side of the circle) when rising.
        const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
        const float saturation = mx > 0.0f ? (mx - mn) / mx : 0.0f;
        float amount = s.vibrance * (1.0f - saturation);
        if (amount > 0.0f) {
            const float hue = hueOf(c);
            if (hue >= 0.0f && hue < 60.0f)
                amount *= 0.5f + hue / 120.0f;
        }
        saturate(c, std::clamp(amount, -1.0f, 1.0f));
    }
    if (s.saturation != 0.0f)
        saturate(c, s.saturation);
}

// ---- lookup tables -----------------------------------------------------------

void colourLookup(const float* grid, uint32_t n, float c[3])
{
    float position[3];
    uint32_t i0[3], i1[3];
    float f[3];
    for (int k = 0; k < 3; ++k) {
        position[k] = unit(c[k]) * static_cast<float>(n - 1);
        i0[k] = std::min(static_cast<uint32_t>(position[k]), n - 2);
        i1[k] = i0[k] + 1;
        f[k] = position[k] - static_cast<float>(i0[k]);
    }
    const auto at = [&](uint32_t r, uint32_t g, uint32_t b) { return grid + (size_t{b} * n * n + size_t{g} * n + r) * 3; };
    float out[3] = {};
    for (int corner = 0; corner < 8; ++corner) {
        const uint32_t r = corner & 1 ? i1[0] : i0[0], g = corner & 2 ? i1[1] : i0[1], b = corner & 4 ? i1[2] : i0[2];
        const float w = (corner & 1 ? f[0] : 1 - f[0]) * (corner & 2 ? f[1] : 1 - f[1]) * (corner & 4 ? f[2] : 1 - f[2]);
        const float* p = at(r, g, b);
        for (int k = 0; k < 3; ++k)
            out[k] += w * p[k];
    }
    std::copy(out, out + 3, c);
}

}  // namespace

namespace {

// Runs `f` on the colour samples of each pixel, held to 0..1 on the way in
// and out: one loop for each kind, the kind chosen once a row.
template <typename F>
void eachPixel(const float* in, float* out, size_t count, size_t stride, int colours, const F& f)
{
    for (size_t p = 0; p < count; ++p) {
        const float* from = in + p * stride;
        float* to = out + p * stride;
        float c[4] = {};
        for (int i = 0; i < colours; ++i)
            c[i] = unit(from[i]);
        f(c);
        for (int i = 0; i < colours; ++i)
            to[i] = unit(c[i]);
    }
}

// The luminosity a threshold or a gradient map reads: gray's sample, or
// the colour's (in CMYK, times its black plate's remainder).
inline float readLuminosity(const float* c, int colours)
{
    return colours == 1 ? c[0] : luminosity(c[0], c[1], c[2]) * (colours == 4 ? c[3] : 1.0f);
}

}  // namespace

void adjustPixels(const AdjustmentSet& set, const LayerAdjustment& a, int colours, const float* in, float* out,
                  size_t count, int stride)
{
    const bool levels = set.depth == 8;
    const float* values = set.values.data() + a.firstValue;
    const auto S = static_cast<size_t>(stride);
    const auto each = [&](const auto& f) { eachPixel(in, out, count, S, colours, f); };
    // The colour adjustments work on RGB, or on the first three samples of
    // CMYK (the inks' complements, as stored); gray takes what applies to it.
    const bool rgb = colours >= 3;
    switch (a.kind) {
    case AdjustmentKind::None:
    case AdjustmentKind::Unchanged:
        return each([](float*) {});
    case AdjustmentKind::Tables: {
        const uint32_t size = a.tableSize;
        if (size == kTableSize8)
            return each([&](float* c) {
                for (int i = 0; i < colours; ++i)
                    c[i] = values[size_t{static_cast<size_t>(i)} * kTableSize8 + static_cast<uint32_t>(c[i] * 255.0f + 0.5f)];
            });
        return each([&](float* c) {
            for (int i = 0; i < colours; ++i)
                c[i] = tableAt(values + size_t{static_cast<size_t>(i)} * size, size, c[i]);
        });
    }
    case AdjustmentKind::Threshold:
        return each([&](float* c) {
            float l = readLuminosity(c, colours);
            if (levels)
                l = level(l) / 255.0f;
            const bool white = l >= a.threshold - 1e-6f;
            for (int i = 0; i < colours; ++i)
                c[i] = white || (colours == 4 && i < 3) ? 1.0f : 0.0f;
        });
    case AdjustmentKind::GradientMap:
        return each([&](float* c) {
            const uint32_t size = a.tableSize;
            const float position = unit(readLuminosity(c, colours)) * static_cast<float>(size - 1);
            const auto i = levels ? static_cast<uint32_t>(position + 0.5f) : std::min(static_cast<uint32_t>(position), size - 2);
            const float f = levels ? 0.0f : position - static_cast<float>(i);
            const float* lo = values + size_t{i} * static_cast<size_t>(colours);
            for (int k = 0; k < colours; ++k)
                c[k] = f > 0.0f ? lo[k] + f * (lo[k + colours] - lo[k]) : lo[k];
        });
    case AdjustmentKind::HueSaturation:
        if (rgb)
            return each([&](float* c) { hueSaturation(a.hueSaturation, levels, c); });
        if (a.hueSaturation.colourize)
            return each([](float*) {});
        return each([&](float* c) {
            float light = a.hueSaturation.lightness / 100.0f;
            if (levels)
                light = std::round(light * 255.0f) / 255.0f;
            lighten(c, light, 1, levels);
        });
    case AdjustmentKind::ColourBalance:
        if (rgb)
            return each([&](float* c) { colourBalance(a.colourBalance, c); });
        return each([](float*) {});
    case AdjustmentKind::BlackAndWhite:
        if (rgb)
            return each([&](float* c) { blackAndWhite(a.blackAndWhite, c); });
        return each([](float*) {});
    case AdjustmentKind::PhotoFilter:
        return each([&](float* c) { photoFilter(a.photoFilter, colours, c); });
    case AdjustmentKind::ChannelMixer:
        return each([&](float* c) { channelMixer(a.channelMixer, colours, c); });
    case AdjustmentKind::SelectiveColour:
        if (rgb)
            return each([&](float* c) { selectiveColour(a.selectiveColour, c); });
        return each([](float*) {});
    case AdjustmentKind::Vibrance:
        if (rgb)
            return each([&](float* c) { vibrance(a.vibrance, c); });
        return each([](float*) {});
    case AdjustmentKind::ColourLookup:
        if (rgb)
            return each([&](float* c) { colourLookup(values, a.gridSize, c); });
        return each([](float*) {});
    }
}

}  // namespace render
