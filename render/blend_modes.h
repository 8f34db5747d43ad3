// Photoshop's blend modes: the keys files store, and the blend of a source
// over a backdrop of working pixels.
//
// Working pixels are floats, the colour samples (1 for grayscale, 3 for RGB,
// 4 for CMYK) followed by the alpha, not premultiplied, 0..1. CMYK samples
// are held as the file stores them: 1 is no ink, 0 full ink, so that the
// same formulas darken and lighten in every mode, as Photoshop's do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace render {

enum class BlendMode : uint8_t {
    PassThrough,  // pass: groups only
    Normal,       // norm
    Dissolve,     // diss
    Darken,       // dark
    Multiply,     // mul
    ColorBurn,    // idiv
    LinearBurn,   // lbrn
    DarkerColor,  // dkCl
    Lighten,      // lite
    Screen,       // scrn
    ColorDodge,   // div
    LinearDodge,  // lddg
    LighterColor, // lgCl
    Overlay,      // over
    SoftLight,    // sLit
    HardLight,    // hLit
    VividLight,   // vLit
    LinearLight,  // lLit
    PinLight,     // pLit
    HardMix,      // hMix
    Difference,   // diff
    Exclusion,    // smud
    Subtract,     // fsub
    Divide,       // fdiv
    Hue,          // hue
    Saturation,   // sat
    Color,        // colr
    Luminosity,   // lum
};

inline constexpr int kBlendModeCount = 28;

// The mode of a four-character key; false for a key Photoshop does not
// store (the caller decides what stands in for it).
bool blendModeFromKey(const char key[4], BlendMode* mode);

// The layer records' key of a mode named as descriptors name it ("Mltp",
// "linearBurn", ...); false for a name no mode has.
bool blendKeyFromName(std::string_view name, char key[4]);

// Composites `count` source pixels over the backdrop pixels in `destination`
// (both interleaved, `colours` colour samples and alpha): where both are
// present the colour is the mode's blend, where only one is it is that
// one's colour, and the alpha is source-over. The source's alpha already
// holds every factor (opacity, fill, masks, blending ranges); Dissolve's
// alpha is decided per pixel by the dissolve pattern at document column
// `x` onward of row `y`. In an RGB document of `depth` 8, hue, saturation,
// colour and luminosity blend on 8-bit samples with whole-number
// luminosity, as Photoshop blends them there; at other depths, and in
// every other mode, in floating point.
void blendPixels(BlendMode mode, int colours, float* destination, const float* source, size_t count, int64_t x,
                 int64_t y, int depth);

// Moves the working pixel `d` towards `p` by `f` (0..1), premultiplied:
// the alpha mixed, the colours weighted by the alphas.
inline void mixPixel(float* d, const float* p, float f, int colours)
{
    const float a = d[colours] + (p[colours] - d[colours]) * f;
    if (a <= 0.0f) {
        d[colours] = 0.0f;
        return;
    }
    for (int c = 0; c < colours; ++c)
        d[c] = (d[c] * d[colours] + (p[c] * p[colours] - d[c] * d[colours]) * f) / a;
    d[colours] = a;
}

// Dissolve's pattern: a fixed threshold in [0, 1) for each document pixel;
// a pixel of alpha a is drawn fully where a > threshold, else not at all.
float dissolveThreshold(int64_t x, int64_t y);

}  // namespace render
