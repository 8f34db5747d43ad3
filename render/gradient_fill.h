// Gradient fills (the GdFl block) drawn from their settings: the gradient's
// shape (linear, radial, angle, reflected, diamond), angle, scale, offset,
// reverse and alignment, its colour and transparency stops with their
// midpoints, and the smoothness of the mix between stops. Dither is not
// drawn (it moves samples by a level at most). Noise gradients and settings
// this reader does not know leave the layer undrawn.
#pragma once

#include <cstdint>
#include <span>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/kernel_array.h"

namespace render {

enum class GradientShape : uint8_t { Linear, Radial, Angle, Reflected, Diamond };

// A colour stop (value: working samples of the document's mode) or a
// transparency stop (value[0]: the opacity, 0..1).
struct GradientStop {
    float location = 0;  // 0..1 along the gradient
    float midpoint = 0.5f;  // where, between this stop and the next, the mix is half of each
    float value[4] = {};
};

struct GradientFill {
    GradientShape shape = GradientShape::Linear;
    double angle = 0;         // radians, counter-clockwise from the +x axis
    double scale = 1;
    double offsetX = 0, offsetY = 0;  // fractions of the box's width and height
    bool reverse = false;
    bool alignWithLayer = true;  // the box is the layer's bounds, not the canvas
    float smoothness = 0;        // 0..1
    uint32_t firstColour = 0, colourCount = 0;
    uint32_t firstOpacity = 0, opacityCount = 0;

    // The frame laid over the box (document pixels), set by placeGradient.
    double centreX = 0, centreY = 0;
    double directionX = 1, directionY = 0;  // along the angle, y down
    double halfLength = 1;
};

// The value of `count` stops (sorted by location) at t (0..1): `samples`
// values, mixed between the stops around t as a gradient fill mixes them.
void gradientValueAt(const GradientStop* stops, uint32_t count, float t, float smoothness, int samples, float* out);

// Reads a GdFl block into `gradient`, its stops appended to `stops`. False
// when the settings cannot be read or are of a kind not drawn (the stops
// appended are then removed).
bool readGradient(psd::ByteSource& source, const psd::TaggedBlock& block, uint16_t mode, GradientFill* gradient,
                  psd::KernelArray<GradientStop>* stops);

// Lays the gradient over `box` (left, top, right, bottom in document
// pixels; the layer's bounds or the canvas).
void placeGradient(GradientFill* gradient, const double box[4]);

// The gradient over pixels [x0, x1) of row y: the colour samples of each
// pixel into out[i * stride + c] (c < colours), and its opacity multiplied
// into out[i * stride + colours].
void gradientRow(const GradientFill& gradient, std::span<const GradientStop> stops, int colours, int64_t y,
                 int64_t x0, int64_t x1, float* out, int stride);

}  // namespace render
