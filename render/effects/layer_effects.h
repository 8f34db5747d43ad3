// Layer effects as the compositor draws them: each layer's effects in the
// order they are stacked (the ones below the layer first), with their blend
// modes, opacities, colours and the settings of their shapes, resolved
// against the document (global light, colour mode) when they are read.
//
// How a layer with effects is drawn (render/effects/effect_stage.h): the
// effects below it (drop shadows, outer glows) and the outside parts of its
// strokes are blended into the backdrop; the layer's pixels, faded by its
// fill opacity, and the effects inside it (overlays, satin, inner glows and
// shadows, the inside parts of strokes, bevels) are blended over a copy of
// that backdrop, and the copy replaces the backdrop by the layer's shape
// (its transparency and masks). The layer's opacity fades the whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psd/kernel_array.h"
#include "render/blend_modes.h"
#include "render/gradient_fill.h"

namespace render {

enum class EffectKind : uint8_t {
    DropShadow,
    OuterGlow,
    InnerShadow,
    InnerGlow,
    Satin,
    ColourOverlay,
    GradientOverlay,
    PatternOverlay,
    Stroke,
    Bevel,
};

// What an effect paints with.
enum class EffectPaint : uint8_t { Colour, Gradient, Pattern };

enum class StrokePosition : uint8_t { Outside, Inside, Centre };

// Where an inner glow starts: at the layer's edge or at its centre.
enum class GlowSource : uint8_t { Edge, Centre };

// A contour: the curve an effect's coverage passes through, sampled.
inline constexpr int kContourSamples = 257;  // inputs 0, 1/256, ..., 1
struct Contour {
    float value[kContourSamples];
};

// A pattern's pixels: working colour samples and an alpha, row by row.
struct EffectPattern {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t firstPixel = 0;  // into EffectSet::patternPixels, stride colours + 1
};

struct LayerEffect {
    EffectKind kind = EffectKind::ColourOverlay;
    BlendMode mode = BlendMode::Normal;
    float opacity = 1.0f;
    float colour[4] = {};        // working samples of the document's mode
    EffectPaint paint = EffectPaint::Colour;
    uint32_t gradient = 0;       // EffectSet::gradients, for EffectPaint::Gradient
    uint32_t pattern = 0;        // EffectSet::patterns, for EffectPaint::Pattern
    float patternScale = 1.0f;
    float patternPhaseX = 0, patternPhaseY = 0;  // document pixels
    bool patternAligned = true;  // the pattern starts at the layer's corner, not the document's
    uint32_t contour = 0;        // EffectSet::contours; 0 is the straight line
    // Shadows, glows, satin, stroke, bevel: pixels.
    float size = 0;
    float distance = 0;
    double angle = 0;            // degrees, counter-clockwise, where the light comes from
    float spread = 0;            // 0..1: spread of a shadow or outer glow, choke of an inner one
    float range = 1.0f;          // glows: the part of the coverage the contour spans (0..1]
    bool knocksOut = true;       // drop shadow: hidden under the layer's shape
    bool invert = false;         // satin
    StrokePosition position = StrokePosition::Outside;
    GlowSource source = GlowSource::Edge;
};

// The effects of one layer record.
struct LayerEffects {
    uint32_t first = 0;           // into EffectSet::effects, bottom first
    uint32_t count = 0;
    int32_t paintReach = 0;       // pixels beyond the layer's bounds its effects paint
    int32_t sourceReach = 0;      // pixels around a painted one its effects look at
    bool interiorAsGroup = false; // infx: the effects inside the layer blend with its pixels as one
    bool read = false;            // its effects were read (none may be on)
    bool undrawn = false;         // it has effects this compositor leaves out
};

struct EffectSet {
    psd::KernelArray<LayerEffects> layers;  // one per layer record (empty when no record has effects)
    psd::KernelArray<LayerEffect> effects;
    psd::KernelArray<Contour> contours;     // contours[0] is the straight line
    psd::KernelArray<GradientFill> gradients;
    psd::KernelArray<GradientStop> stops;
    psd::KernelArray<EffectPattern> patterns;
    psd::KernelArray<float> patternPixels;

    // The effects of record `record`, or null when it has none to draw.
    const LayerEffects* of(size_t record) const
    {
        return record < layers.size() && layers[record].count > 0 ? &layers[record] : nullptr;
    }
    // Whether every effect the record has is drawn (true for a record whose
    // effects were read and are all off).
    bool drawsAllOf(size_t record) const
    {
        return record < layers.size() && layers[record].read && !layers[record].undrawn;
    }
};

// Effects one layer may draw, at most: Photoshop stores at most ten of each
// kind; a file asking more has the rest left out (and flagged).
inline constexpr uint32_t kMaxEffectsPerLayer = 100;

// The largest size, distance and spread reach Photoshop offers (pixels).
inline constexpr float kMaxEffectSize = 250.0f;
inline constexpr float kMaxEffectDistance = 30000.0f;

// Adds the straight contour (index 0) to an empty set. False when memory runs out.
bool addLinearContour(EffectSet* set);

// How far beyond a layer's bounds an effect paints, and how far around a
// pixel it paints it looks at the layer's shape (pixels, rounded up).
int32_t paintReach(const LayerEffect& effect);
int32_t sourceReach(const LayerEffect& effect);

// Sets the reaches of `layer` from its effects.
void measureReach(const EffectSet& set, LayerEffects* layer);

}  // namespace render
