#include "render/blend_modes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace render {

namespace {

// Each mode's key in layer records and its name in descriptors (the
// settings of effects, layer comps).
struct KeyedMode {
    char key[5];
    const char* name;
    BlendMode mode;
};

constexpr KeyedMode kModes[kBlendModeCount] = {
    {"pass", "passThrough", BlendMode::PassThrough},
    {"norm", "Nrml", BlendMode::Normal},
    {"diss", "Dslv", BlendMode::Dissolve},
    {"dark", "Drkn", BlendMode::Darken},
    {"mul ", "Mltp", BlendMode::Multiply},
    {"idiv", "CBrn", BlendMode::ColorBurn},
    {"lbrn", "linearBurn", BlendMode::LinearBurn},
    {"dkCl", "darkerColor", BlendMode::DarkerColor},
    {"lite", "Lghn", BlendMode::Lighten},
    {"scrn", "Scrn", BlendMode::Screen},
    {"div ", "CDdg", BlendMode::ColorDodge},
    {"lddg", "linearDodge", BlendMode::LinearDodge},
    {"lgCl", "lighterColor", BlendMode::LighterColor},
    {"over", "Ovrl", BlendMode::Overlay},
    {"sLit", "SftL", BlendMode::SoftLight},
    {"hLit", "HrdL", BlendMode::HardLight},
    {"vLit", "vividLight", BlendMode::VividLight},
    {"lLit", "linearLight", BlendMode::LinearLight},
    {"pLit", "pinLight", BlendMode::PinLight},
    {"hMix", "hardMix", BlendMode::HardMix},
    {"diff", "Dfrn", BlendMode::Difference},
    {"smud", "Xclu", BlendMode::Exclusion},
    {"fsub", "blendSubtraction", BlendMode::Subtract},
    {"fdiv", "blendDivide", BlendMode::Divide},
    {"hue ", "H   ", BlendMode::Hue},
    {"sat ", "Strt", BlendMode::Saturation},
    {"colr", "Clr ", BlendMode::Color},
    {"lum ", "Lmns", BlendMode::Luminosity},
};

inline float clamp01(float v)
{
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

inline float colorBurn(float b, float s)
{
    if (b >= 1.0f)
        return 1.0f;
    if (s <= 0.0f)
        return 0.0f;
    return 1.0f - std::min(1.0f, (1.0f - b) / s);
}

inline float colorDodge(float b, float s)
{
    if (b <= 0.0f)
        return 0.0f;
    if (s >= 1.0f)
        return 1.0f;
    return std::min(1.0f, b / (1.0f - s));
}

inline float screen(float b, float s)
{
    return b + s - b * s;
}

inline float hardLight(float b, float s)
{
    return s <= 0.5f ? b * 2.0f * s : screen(b, 2.0f * s - 1.0f);
}

inline float softLight(float b, float s)
{
    if (s <= 0.5f)
        return b - (1.0f - 2.0f * s) * b * (1.0f - b);
    const float d = b <= 0.25f ? ((16.0f * b - 12.0f) * b + 4.0f) * b : std::sqrt(b);
    return b + (2.0f * s - 1.0f) * (d - b);
}

// Vivid light burns below a half-gray source and dodges above it; a black
// source burns even a white backdrop to black, and a white one dodges even
// a black backdrop to white (the burn and dodge of their own modes keep
// those backdrops).
inline float vividLight(float b, float s)
{
    if (s <= 0.5f) {
        if (s <= 0.0f)
            return 0.0f;
        return 1.0f - std::min(1.0f, (1.0f - b) / (2.0f * s));
    }
    if (s >= 1.0f)
        return 1.0f;
    return std::min(1.0f, b / (2.0f * (1.0f - s)));
}

template <BlendMode M>
inline float separable(float b, float s)
{
    if constexpr (M == BlendMode::Darken)
        return std::min(b, s);
    else if constexpr (M == BlendMode::Multiply)
        return b * s;
    else if constexpr (M == BlendMode::ColorBurn)
        return colorBurn(b, s);
    else if constexpr (M == BlendMode::LinearBurn)
        return std::max(0.0f, b + s - 1.0f);
    else if constexpr (M == BlendMode::Lighten)
        return std::max(b, s);
    else if constexpr (M == BlendMode::Screen)
        return screen(b, s);
    else if constexpr (M == BlendMode::ColorDodge)
        return colorDodge(b, s);
    else if constexpr (M == BlendMode::LinearDodge)
        return std::min(1.0f, b + s);
    else if constexpr (M == BlendMode::Overlay)
        return hardLight(s, b);
    else if constexpr (M == BlendMode::SoftLight)
        return softLight(b, s);
    else if constexpr (M == BlendMode::HardLight)
        return hardLight(b, s);
    else if constexpr (M == BlendMode::VividLight)
        return vividLight(b, s);
    else if constexpr (M == BlendMode::LinearLight)
        return clamp01(b + 2.0f * s - 1.0f);
    else if constexpr (M == BlendMode::PinLight)
        return s <= 0.5f ? std::min(b, 2.0f * s) : std::max(b, 2.0f * s - 1.0f);
    else if constexpr (M == BlendMode::HardMix)
        return b + s > 1.0f + 1e-6f || b >= 1.0f ? 1.0f : 0.0f;
    else if constexpr (M == BlendMode::Difference)
        return std::fabs(b - s);
    else if constexpr (M == BlendMode::Exclusion)
        return b + s - 2.0f * b * s;
    else if constexpr (M == BlendMode::Subtract)
        return std::max(0.0f, b - s);
    else if constexpr (M == BlendMode::Divide) {
        if (s <= 0.0f)
            return b <= 0.0f ? 0.0f : 1.0f;
        return std::min(1.0f, b / s);
    } else
        return s;
}

// The non-separable helpers of the published blending formulas.
inline float lum(const float c[3])
{
    return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2];
}

inline void clipColour(float c[3])
{
    const float l = lum(c);
    const float n = std::min({c[0], c[1], c[2]});
    const float x = std::max({c[0], c[1], c[2]});
    if (n < 0.0f && l - n > 1e-12f)
        for (int i = 0; i < 3; ++i)
            c[i] = l + (c[i] - l) * l / (l - n);
    if (x > 1.0f && x - l > 1e-12f)
        for (int i = 0; i < 3; ++i)
            c[i] = l + (c[i] - l) * (1.0f - l) / (x - l);
    for (int i = 0; i < 3; ++i)
        c[i] = clamp01(c[i]);
}

inline void setLum(float c[3], float l)
{
    const float d = l - lum(c);
    for (int i = 0; i < 3; ++i)
        c[i] += d;
    clipColour(c);
}

inline float sat(const float c[3])
{
    return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
}

inline void setSat(float c[3], float s)
{
    int mx = 0, mn = 0;
    for (int i = 1; i < 3; ++i) {
        if (c[i] > c[mx])
            mx = i;
        if (c[i] < c[mn])
            mn = i;
    }
    if (mx == mn) {
        c[0] = c[1] = c[2] = 0.0f;
        return;
    }
    const int mid = 3 - mx - mn;
    const float range = c[mx] - c[mn];
    c[mid] = (c[mid] - c[mn]) * s / range;
    c[mx] = s;
    c[mn] = 0.0f;
}

// The same on 8-bit samples, as Photoshop computes them in 8-bit
// documents: the colours rounded to whole levels, luminosity as the whole
// level nearest (30 R + 59 G + 11 B) / 100, the saturated colour rounded,
// and the part of a colour above white brought back towards its
// luminosity in whole levels (truncated). Measured on the RGB blend-mode
// sample file, this matches Photoshop's merged image within 2 levels on
// 17,357 of the 17,560 overlapping opaque pixels of hue, saturation,
// colour and luminosity, against 17,029 for the floating-point formulas
// (whose clipping above white differs most), and darker and lighter
// colour on 8,777 of 8,780 against 8,759.
inline float level(float v)
{
    return std::nearbyint(clamp01(v) * 255.0f);
}

inline float lum8(const float c[3])
{
    return std::floor((30.0f * c[0] + 59.0f * c[1] + 11.0f * c[2] + 50.0f) / 100.0f);
}

inline void setLum8(float c[3], float l)
{
    const float d = l - lum8(c);
    for (int i = 0; i < 3; ++i)
        c[i] += d;
    const float n = std::min({c[0], c[1], c[2]});
    const float x = std::max({c[0], c[1], c[2]});
    if (n < 0.0f && l - n > 1e-6f)
        for (int i = 0; i < 3; ++i)
            c[i] = l + (c[i] - l) * l / (l - n);
    if (x > 255.0f && x - l > 1e-6f)
        for (int i = 0; i < 3; ++i)
            c[i] = l + std::trunc((c[i] - l) * (255.0f - l) / (x - l));
    for (int i = 0; i < 3; ++i)
        c[i] = std::clamp(c[i], 0.0f, 255.0f);
}

inline void setSat8(float c[3], float s)
{
    setSat(c, s);
    for (int i = 0; i < 3; ++i)
        c[i] = std::nearbyint(c[i]);
}

// Whole-level luminosity of a colour's 8-bit samples.
inline float lum8Levels(const float c[3])
{
    const float l[3] = {level(c[0]), level(c[1]), level(c[2])};
    return lum8(l);
}

template <BlendMode M>
inline void nonSeparable8(const float b[3], const float s[3], float out[3])
{
    if constexpr (M == BlendMode::DarkerColor || M == BlendMode::LighterColor) {
        const float ls = lum8Levels(s), lb = lum8Levels(b);
        const bool takeSource = M == BlendMode::DarkerColor ? ls < lb : ls > lb;
        const float* from = takeSource ? s : b;
        out[0] = from[0], out[1] = from[1], out[2] = from[2];
        return;
    }
    const float B[3] = {level(b[0]), level(b[1]), level(b[2])};
    const float S[3] = {level(s[0]), level(s[1]), level(s[2])};
    float c[3];
    if constexpr (M == BlendMode::Hue) {
        c[0] = S[0], c[1] = S[1], c[2] = S[2];
        setSat8(c, sat(B));
        setLum8(c, lum8(B));
    } else if constexpr (M == BlendMode::Saturation) {
        c[0] = B[0], c[1] = B[1], c[2] = B[2];
        setSat8(c, sat(S));
        setLum8(c, lum8(B));
    } else if constexpr (M == BlendMode::Color) {
        c[0] = S[0], c[1] = S[1], c[2] = S[2];
        setLum8(c, lum8(B));
    } else {
        c[0] = B[0], c[1] = B[1], c[2] = B[2];
        setLum8(c, lum8(S));
    }
    for (int i = 0; i < 3; ++i)
        out[i] = c[i] * (1.0f / 255.0f);
}

template <BlendMode M>
inline void nonSeparable(const float b[3], const float s[3], float out[3])
{
    if constexpr (M == BlendMode::DarkerColor || M == BlendMode::LighterColor) {
        const bool takeSource = M == BlendMode::DarkerColor ? lum(s) < lum(b) : lum(s) > lum(b);
        const float* from = takeSource ? s : b;
        out[0] = from[0], out[1] = from[1], out[2] = from[2];
        return;
    }
    if constexpr (M == BlendMode::Hue) {
        out[0] = s[0], out[1] = s[1], out[2] = s[2];
        setSat(out, sat(b));
        setLum(out, lum(b));
    } else if constexpr (M == BlendMode::Saturation) {
        out[0] = b[0], out[1] = b[1], out[2] = b[2];
        setSat(out, sat(s));
        setLum(out, lum(b));
    } else if constexpr (M == BlendMode::Color) {
        out[0] = s[0], out[1] = s[1], out[2] = s[2];
        setLum(out, lum(b));
    } else {
        out[0] = b[0], out[1] = b[1], out[2] = b[2];
        setLum(out, lum(s));
    }
}

constexpr bool isNonSeparable(BlendMode m)
{
    return m == BlendMode::DarkerColor || m == BlendMode::LighterColor || m == BlendMode::Hue ||
           m == BlendMode::Saturation || m == BlendMode::Color || m == BlendMode::Luminosity;
}

constexpr bool blendsAsNormal(BlendMode m)
{
    return m == BlendMode::Normal || m == BlendMode::Dissolve || m == BlendMode::PassThrough;
}

// The blend value of every colour sample of one pixel; `levels`: the
// non-separable modes on 8-bit samples (8-bit documents).
template <BlendMode M, int C>
inline void blendValue(const float* b, const float* s, float* out, bool levels)
{
    if constexpr (blendsAsNormal(M)) {
        for (int c = 0; c < C; ++c)
            out[c] = s[c];
    } else if constexpr (!isNonSeparable(M)) {
        for (int c = 0; c < C; ++c)
            out[c] = separable<M>(b[c], s[c]);
    } else if constexpr (C == 3) {
        if (levels)
            nonSeparable8<M>(b, s, out);
        else
            nonSeparable<M>(b, s, out);
    } else if constexpr (C == 1) {
        // One sample is its own luminosity, with no hue or saturation.
        if constexpr (M == BlendMode::DarkerColor)
            out[0] = std::min(b[0], s[0]);
        else if constexpr (M == BlendMode::LighterColor)
            out[0] = std::max(b[0], s[0]);
        else if constexpr (M == BlendMode::Luminosity)
            out[0] = s[0];
        else
            out[0] = b[0];
    } else {
        // CMYK: the cyan, magenta and yellow samples (held as stored, 1 for
        // no ink) blend as red, green and blue would; the black plate stays
        // the backdrop's (the source's for luminosity). Darker and lighter
        // colour take the whole pixel whose colours times its black plate's
        // remainder are darker or lighter. Measured on the CMYK blend-mode
        // sample file, this matches Photoshop's merged image on 17,104 of
        // the 17,560 overlapping opaque pixels of those four modes, against
        // 16,640 when the colours were first multiplied by the black plate.
        if constexpr (M == BlendMode::DarkerColor || M == BlendMode::LighterColor) {
            const float ls = levels ? lum8Levels(s) * s[3] : lum(s) * s[3];
            const float lb = levels ? lum8Levels(b) * b[3] : lum(b) * b[3];
            const bool takeSource = M == BlendMode::DarkerColor ? ls < lb : ls > lb;
            const float* from = takeSource ? s : b;
            for (int c = 0; c < 4; ++c)
                out[c] = from[c];
            return;
        }
        if (levels)
            nonSeparable8<M>(b, s, out);
        else
            nonSeparable<M>(b, s, out);
        out[3] = M == BlendMode::Luminosity ? s[3] : b[3];
    }
}

template <BlendMode M, int C>
void blendKernel(float* dst, const float* src, size_t count, int64_t x, int64_t y, bool levels)
{
    constexpr int S = C + 1;
    for (size_t i = 0; i < count; ++i, dst += S, src += S) {
        float as = src[C];
        if constexpr (M == BlendMode::Dissolve)
            as = as > dissolveThreshold(x + static_cast<int64_t>(i), y) ? 1.0f : 0.0f;
        if (as <= 0.0f)
            continue;
        const float ab = dst[C];
        if (ab <= 0.0f) {
            for (int c = 0; c < C; ++c)
                dst[c] = src[c];
            dst[C] = as;
            continue;
        }
        const float ao = as + ab - as * ab;
        float blended[C];
        blendValue<M, C>(dst, src, blended, levels);
        const float inv = 1.0f / ao;
        const float onlySource = as * (1.0f - ab);
        const float both = as * ab;
        const float onlyBackdrop = (1.0f - as) * ab;
        for (int c = 0; c < C; ++c)
            dst[c] = (onlySource * src[c] + both * blended[c] + onlyBackdrop * dst[c]) * inv;
        dst[C] = ao;
    }
}

template <int C>
void dispatch(BlendMode mode, float* dst, const float* src, size_t count, int64_t x, int64_t y, bool levels)
{
#define RENDER_BLEND_CASE(M)                                           \
    case BlendMode::M:                                                 \
        blendKernel<BlendMode::M, C>(dst, src, count, x, y, levels); \
        return;
    switch (mode) {
        RENDER_BLEND_CASE(PassThrough)
        RENDER_BLEND_CASE(Normal)
        RENDER_BLEND_CASE(Dissolve)
        RENDER_BLEND_CASE(Darken)
        RENDER_BLEND_CASE(Multiply)
        RENDER_BLEND_CASE(ColorBurn)
        RENDER_BLEND_CASE(LinearBurn)
        RENDER_BLEND_CASE(DarkerColor)
        RENDER_BLEND_CASE(Lighten)
        RENDER_BLEND_CASE(Screen)
        RENDER_BLEND_CASE(ColorDodge)
        RENDER_BLEND_CASE(LinearDodge)
        RENDER_BLEND_CASE(LighterColor)
        RENDER_BLEND_CASE(Overlay)
        RENDER_BLEND_CASE(SoftLight)
        RENDER_BLEND_CASE(HardLight)
        RENDER_BLEND_CASE(VividLight)
        RENDER_BLEND_CASE(LinearLight)
        RENDER_BLEND_CASE(PinLight)
        RENDER_BLEND_CASE(HardMix)
        RENDER_BLEND_CASE(Difference)
        RENDER_BLEND_CASE(Exclusion)
        RENDER_BLEND_CASE(Subtract)
        RENDER_BLEND_CASE(Divide)
        RENDER_BLEND_CASE(Hue)
        RENDER_BLEND_CASE(Saturation)
        RENDER_BLEND_CASE(Color)
        RENDER_BLEND_CASE(Luminosity)
    }
#undef RENDER_BLEND_CASE
}

}  // namespace

bool blendKeyFromName(std::string_view name, char key[4])
{
    for (const KeyedMode& entry : kModes)
        if (name == entry.name) {
            std::memcpy(key, entry.key, 4);
            return true;
        }
    return false;
}

bool blendModeFromKey(const char key[4], BlendMode* mode)
{
    for (const KeyedMode& entry : kModes)
        if (std::memcmp(entry.key, key, 4) == 0) {
            *mode = entry.mode;
            return true;
        }
    return false;
}

void blendPixels(BlendMode mode, int colours, float* destination, const float* source, size_t count, int64_t x,
                 int64_t y, int depth)
{
    const bool levels = depth == 8;
    switch (colours) {
    case 1:
        return dispatch<1>(mode, destination, source, count, x, y, levels);
    case 3:
        return dispatch<3>(mode, destination, source, count, x, y, levels);
    case 4:
        return dispatch<4>(mode, destination, source, count, x, y, levels);
    default:
        return;
    }
}

float dissolveThreshold(int64_t x, int64_t y)
{
    // A 32-bit mix of the coordinates (the finaliser of MurmurHash3): the
    // same pattern at every render, on every thread and band.
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return static_cast<float>(h >> 8) * (1.0f / 16777216.0f);
}

}  // namespace render
