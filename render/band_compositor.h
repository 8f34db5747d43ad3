// Composites one band of rows of a document's layer stack into working
// pixels (render/blend_modes.h): the band's part of every visible layer is
// read through LayerRows, masked, weighted and blended in stack order;
// groups and clipping groups that composite on their own get a buffer of
// the band's size for each level of nesting.
//
// Working pixels stay in floating point from the first layer to the last:
// measured against Photoshop's own merged images of the blend-mode sample
// files, that matches more pixels than rounding to the file's depth after
// every layer (99.03 % against 99.02 % within two levels in RGB, 98.2 %
// against 98.0 % in CMYK, 99.7 % against 99.6 % in grayscale).
//
// One compositor serves one thread; its buffers come from krnMemAlloc and
// are sized by the document's width and the band's height, never by a
// layer's rectangle.
#pragma once

#include <cstdint>

#include "psd/guards.h"
#include "psd/kernel_array.h"
#include "render/effects/effect_stage.h"
#include "render/layer_input.h"
#include "render/layer_stack.h"

namespace render {

struct FeatherGrid;

class BandCompositor {
public:
    BandCompositor(const RenderInput& input, const LayerStack& stack);
    BandCompositor(const BandCompositor&) = delete;
    BandCompositor& operator=(const BandCompositor&) = delete;
    ~BandCompositor();

    // Room for bands of up to `rows` rows: FLT_SUCCESS or FLT_ERR_NO_MEMORY.
    int32_t prepare(uint32_t rows);

    // Composites rows [top, top + rows) (rows at most the prepared count)
    // into `out`: width * rows working pixels, row after row, transparent
    // where no layer draws. FLT_SUCCESS or the code of a failed read.
    int32_t render(uint32_t top, uint32_t rows, float* out);

    // Working samples per pixel: the colours and the alpha.
    int stride() const { return colours_ + 1; }

private:
    struct Band;
    struct Level {
        float* pixels = nullptr;  // a band of working pixels
        float* shape = nullptr;   // a band of coverage, for a clipping group's base
        float* knockout = nullptr;  // the group's backdrop as it began, for layers that knock out (made when needed)
    };

    int32_t compositeMembers(const StackNode& parent, float* destination, const Band& band, uint32_t level);
    int32_t compositeNode(const StackNode& node, float* destination, const Band& band, uint32_t level);
    int32_t compositeClippingGroup(uint32_t baseIndex, const StackNode& parent, uint32_t position, float* destination,
                                   const Band& band, uint32_t level);
    // The members clipped to `base` (at `position` of `parent`), each held
    // to `shape` and blended into `destination` in turn.
    int32_t compositeClippedOneByOne(const StackNode& base, const StackNode& parent, uint32_t position,
                                     float* destination, const float* shape, const Band& band, uint32_t level);
    int32_t compositeGroup(const StackNode& group, float* destination, const Band& band, uint32_t level);
    int32_t compositeLayer(const StackNode& layer, float* destination, const Band& band);
    int32_t compositeKnockout(const StackNode& layer, float* destination, const float* base, const Band& band);
    // An adjustment layer: the pixels of `destination` changed by its
    // settings and blended back through its mask, opacity, fill, blending
    // ranges and blend mode, their alpha kept; `shape` (band-sized, or
    // null) holds it to a clipping base's coverage.
    int32_t compositeAdjustment(const StackNode& layer, float* destination, const Band& band, const float* shape);
    // The layer's pixels over its part of the band, with the transparency
    // and mask applied (and opacity and fill when asked).
    int32_t layerSource(const StackNode& layer, const Band& band, bool withOpacity, int64_t* x0, int64_t* x1,
                        int64_t* y0, int64_t* y1);
    int32_t maskAndFade(const StackNode& layer, bool withOpacity, int64_t x0, int64_t x1, int64_t y0, int64_t y1);
    int32_t layerPixels(const StackNode& layer, int64_t x0, int64_t x1, int64_t y0, int64_t y1);
    int32_t fillPixels(const StackNode& layer, int64_t x0, int64_t x1, int64_t y0, int64_t y1);
    // The part of the document a layer's pixels (or a fill's) cover.
    psd::Rect bounds(const StackNode& layer) const;

    // For the effect stage: the layer's pixels over a window of its bounds
    // (document pixels inside what the input holds), with its mask, without
    // its opacity and fill, into `out` row after row: working pixels, or
    // only the transparency when `shapeOnly`.
    friend class EffectStage;
    int32_t readLayer(const StackNode& layer, int64_t x0, int64_t x1, int64_t y0, int64_t y1, float* out,
                      bool shapeOnly);
    // The factors of the node's masks over a window (with their densities
    // and feathers), into `factors` row after row.
    int32_t maskFactors(const StackNode& node, int64_t x0, int64_t x1, int64_t y0, int64_t y1, float* factors);
    int32_t storedMaskFactors(const StackNode& node, int64_t x0, int64_t x1, int64_t y0, int64_t y1, float* factors);
    struct MaskPlane {
        int32_t channel = kNoChannel;
        psd::Rect rect;
        float outside = 0;  // the mask outside its rectangle
        float density = 1;
        double feather = 0;
    };
    int32_t maskPlane(const StackNode& node, const MaskPlane& plane, int64_t x0, int64_t x1, int64_t y0, int64_t y1,
                      float* factors);
    int32_t maskWindow(const StackNode& node, const MaskPlane& plane, int64_t x0, int64_t x1, int64_t y0, int64_t y1,
                       float* out);
    int32_t featheredWindow(const StackNode& node, const MaskPlane& plane, const FeatherGrid& grid, int64_t x0,
                            int64_t x1, int64_t y0, int64_t y1, float* factors);
    int32_t readSamples(const StackNode& node, int32_t channel, const psd::Rect& rect, int64_t x0, int64_t x1,
                        int64_t y0, int64_t y1);
    void applyRanges(const StackNode& node, const float* backdrop, float* source, size_t count) const;  // blending ranges
    void blendRow(BlendMode mode, float* destination, const float* source, size_t count, int64_t x, int64_t y) const;
    int32_t levelBuffers(uint32_t level, Level** out);

    const RenderInput& input_;
    const LayerStack& stack_;
    int colours_;
    uint32_t sampleBytes_;
    uint32_t rows_ = 0;
    size_t bandPixels_ = 0;
    psd::KernelBlock<uint8_t> samples_;   // one channel's read
    psd::KernelBlock<float> source_;      // a layer's working pixels
    psd::KernelBlock<float> factors_;     // mask factors
    psd::KernelBlock<float> coverage_;    // a drawn fill's coverage and its scratch, made when first needed
    psd::KernelBlock<float> adjusted_;    // a row adjusted and a row of backdrop, made when first needed
    psd::KernelBlock<float> background_;  // a deep knockout's backdrop: the background layer, or nothing
    psd::KernelBlock<float> secondMask_;  // a vector mask's factors beside a user mask's, made when first needed
    psd::KernelBlock<float> pathScratch_;  // a drawn vector mask's scratch, made when first needed
    psd::KernelBlock<float> feather_;     // a feathered mask's grid and scratch, grown as needed
    psd::KernelArray<Level> levels_;
    EffectStage effects_;  // layers with effects
};

}  // namespace render
