// Draws a layer with its effects into a band of the render
// (render/effects/layer_effects.h says in what order and how they combine).
//
// A band's part of a layer with effects reaches beyond the layer's bounds
// by what its effects paint there (a shadow's distance and size), and the
// effects look at the layer's shape around each pixel they paint (a blur's
// reach): the stage reads the shape over the band's part grown by both, in
// the band's thread, and builds every effect from it. Its buffers are sized
// by that window, never by the layer, and are kept for the next band.
#pragma once

#include <cstdint>

#include "psd/guards.h"
#include "render/effects/effect_planes.h"
#include "render/effects/layer_effects.h"
#include "render/layer_input.h"
#include "render/layer_stack.h"

namespace render {

class BandCompositor;

class EffectStage {
public:
    explicit EffectStage(const RenderInput& input);

    // Composites `layer` and its effects into rows [top, top + rows) of
    // `destination` (working pixels, the document's width). FLT_SUCCESS,
    // FLT_ERR_NO_MEMORY or the code of a failed read.
    int32_t composite(BandCompositor& compositor, const StackNode& layer, const LayerEffects& effects,
                      float* destination, int64_t top, int64_t rows);

private:
    // A rectangle of document pixels: [x0, x1) x [y0, y1).
    struct Area {
        int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        int64_t width() const { return x1 - x0; }
        int64_t height() const { return y1 - y0; }
        bool empty() const { return x0 >= x1 || y0 >= y1; }
        size_t pixels() const { return static_cast<size_t>(width() * height()); }
        Area grown(int64_t by) const { return {x0 - by, y0 - by, x1 + by, y1 + by}; }
        Area moved(int64_t dx, int64_t dy) const { return {x0 + dx, y0 + dy, x1 + dx, y1 + dy}; }
    };

    int32_t reserve(psd::KernelBlock<float>& block, size_t count);
    // Makes shape_ hold the layer's coverage over at least `area` (0
    // outside its bounds).
    int32_t readShape(BandCompositor& compositor, const StackNode& layer, const Area& area);
    // The shape over `area` (or 1 minus it) from shape_, into `out`.
    void copyShape(const Area& area, bool inverse, float* out) const;
    int32_t dilateInPlace(float* plane, const Area& area, float radius);
    // The layer's shape over `area` (or 1 minus it), grown by `radius`, then
    // blurred by two passes of a box `blur` wide, into `out` (area's pixels).
    int32_t blurredShape(BandCompositor& compositor, const StackNode& layer, const Area& area, bool inverse,
                         float radius, float blur, float* out);
    // An effect's coverage over painted_ into coverage_: a shadow (inner
    // when `inverse`), a glow, a stroke's part outside the shape (`outer`)
    // or inside it.
    int32_t shadowCoverage(BandCompositor& compositor, const StackNode& layer, const LayerEffect& effect,
                           bool inverse);
    int32_t glowCoverage(BandCompositor& compositor, const StackNode& layer, const LayerEffect& effect, bool inner);
    int32_t strokeCoverage(BandCompositor& compositor, const StackNode& layer, const LayerEffect& effect, bool outer);
    // Paints the effect through coverage_ (times its opacity) into `target`:
    // working pixels over painted_, rows painted_.width() apart.
    void paint(const LayerEffect& effect, float* target);
    const Contour& contourOf(const LayerEffect& effect) const;

    const RenderInput& input_;
    const EffectSet* set_ = nullptr;
    int colours_;
    int stride_;
    Area bounds_;   // the layer's bounds
    Area painted_;  // the band's part the layer and its effects paint
    Area window_;   // what shape_ holds
    bool shapeRead_ = false;
    psd::KernelBlock<float> shape_;     // the layer's coverage over window_
    psd::KernelBlock<float> coverage_;  // one effect's over painted_
    psd::KernelBlock<float> first_;     // scratch planes of up to window_'s size
    psd::KernelBlock<float> second_;
    psd::KernelBlock<double> sums_;
    psd::KernelBlock<float> below_;     // the destination over painted_, with the effects below the layer
    psd::KernelBlock<float> inside_;    // the layer's pixels and the effects inside it, over painted_
    psd::KernelBlock<float> content_;   // the layer's pixels
    psd::KernelBlock<float> base_;      // the backdrop before the layer, over painted_
    psd::KernelBlock<float> row_;       // one row of an effect's paint
    psd::KernelBlock<float> distance_;  // distance passes
    psd::KernelBlock<int32_t> sites_;
    psd::KernelBlock<int32_t> nearest_;
    psd::KernelBlock<double> lines_;
    psd::KernelBlock<int64_t> envelope_;
};

}  // namespace render
