// Fill layers the compositor draws from their settings, for the fill and
// shape layers a file stores without pixels (Photoshop draws them live):
// the colour of a solid-colour fill (the SoCo block), held to the layer's
// vector mask (vmsk, or vsms) when it has one.
//
// Fills cover the whole canvas; a vector mask's subpaths (cubic Bezier
// curves of knots stored as fractions of the canvas) are flattened into
// polygons once, and their coverage is computed band by band with exact
// area antialiasing, the subpaths combined as their records say (union,
// subtraction, intersection, exclusion). Gradient fills (GdFl) are drawn by
// render/gradient_fill.h over the same coverage; pattern fills are not
// drawn: such layers stay skipped. The vector masks of layers of other
// kinds that no stored channel holds rasterised are drawn the same way.
#pragma once

#include <cstdint>
#include <span>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/kernel_array.h"
#include "render/gradient_fill.h"

namespace render {

struct PathPoint {
    float x = 0, y = 0;  // document pixels
};

// A subpath flattened into a closed polygon; `operation` combines it (and
// the subpaths merged with it, operation -1) with what came before: 0
// exclude, 1 union, 2 subtract, 3 intersect.
struct FillSubpath {
    uint32_t firstPoint = 0;
    uint32_t pointCount = 0;
    int16_t operation = 1;
    float top = 0, bottom = 0;  // the rows its points span
};

struct LayerFill {
    bool solid = false;      // a colour to draw, in the document's mode
    float colour[4] = {};    // working samples (render/blend_modes.h)
    bool gradient = false;   // a gradient to draw instead: FillSet::gradients[gradientIndex]
    uint32_t gradientIndex = 0;
    bool vectorMask = false; // the colour is held to the vector mask
    bool maskOnly = false;   // a layer of another kind: only its vector mask, drawn from its paths
    bool invert = false;     // the mask's coverage inverted
    bool startFull = false;  // the initial fill rule: everything before the first subpath
    uint32_t firstSubpath = 0;
    uint32_t subpathCount = 0;
    psd::Rect bounds;        // the part of the canvas the fill can cover (document pixels)
    // A shape's stroke (vstk) along its vector mask's paths, over the fill.
    bool fillEnabled = true;
    bool stroke = false;
    float strokeColour[4] = {};
    float strokeWidth = 0;   // pixels
    uint8_t strokeAlignment = 1;  // 0 inside, 1 centred on the path, 2 outside
    float strokeOpacity = 1;
};

struct FillSet {
    psd::KernelArray<LayerFill> fills;  // one per layer record (empty when no record is a fill)
    psd::KernelArray<FillSubpath> subpaths;
    psd::KernelArray<PathPoint> points;
    psd::KernelArray<GradientFill> gradients;
    psd::KernelArray<GradientStop> stops;  // the gradients' stops

    // The fill of record `record`, or null when it has none to draw.
    const LayerFill* of(size_t record) const
    {
        return record < fills.size() && (fills[record].solid || fills[record].gradient) ? &fills[record] : nullptr;
    }
    // The vector mask of a layer of another kind, drawn from its paths
    // (none stored rasterised), or null.
    const LayerFill* vectorMaskOf(size_t record) const
    {
        return record < fills.size() && fills[record].maskOnly ? &fills[record] : nullptr;
    }
};

// Reads the settings of every fill and shape layer of the document. A
// setting that cannot be read leaves its layer without a fill (skipped as
// before); FLT_SUCCESS, or FLT_ERR_NO_MEMORY.
int32_t readFills(psd::ByteSource& source, const psd::Document& document, FillSet* set);

// The coverage of a fill over rows [top, top + rows) and columns
// [left, right) of the document: `coverage` gets rows x (right - left)
// values in 0..1. `scratch` holds at least 3 x (right - left) + 2 floats.
void fillCoverage(const FillSet& set, const LayerFill& fill, int64_t top, int64_t rows, int64_t left, int64_t right,
                  float* coverage, float* scratch);

// The coverage of a shape's stroke over the same window, given the fill's
// coverage there (`area`): from each pixel's distance to the nearest
// segment of the paths, within the stroke's width on the side its
// alignment says (so joins and ends come out round; dashes are not drawn).
void strokeCoverage(const FillSet& set, const LayerFill& fill, int64_t top, int64_t rows, int64_t left, int64_t right,
                    const float* area, float* stroke);

}  // namespace render
