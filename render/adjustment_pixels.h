// Adjustment layers applied to working pixels (render/blend_modes.h): the
// colours of what lies below an adjustment, changed as its settings
// (render/adjustment_settings.h) say.
//
// RGB pixels are adjusted as they are; grayscale ones by what applies to a
// gray (levels, curves and the other tables, lightness, threshold, a
// gradient map's grays); CMYK ones in ink space: the tables on each ink as
// stored, the colour adjustments on the cyan, magenta and yellow samples
// as the red, green and blue they stand in for, black kept.
//
// In 8-bit documents the steps that Photoshop takes on whole levels (the
// lightness of hue and saturation, luminosity for a threshold or a
// gradient map) are rounded to levels as it rounds them; elsewhere the
// formulas run on the floating-point samples.
#pragma once

#include <cstddef>

#include "render/adjustment_settings.h"

namespace render {

// The adjusted colours of `count` pixels of `in` into `out`, both
// interleaved at `stride` floats a pixel with `colours` colour samples
// first; the alpha (and anything past the colours) of `out` is not
// written. `in` and `out` may be the same.
void adjustPixels(const AdjustmentSet& set, const LayerAdjustment& adjustment, int colours, const float* in, float* out,
                  size_t count, int stride);

}  // namespace render
