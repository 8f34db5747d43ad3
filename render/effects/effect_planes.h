// The operations layer effects build their shapes with, on planes of
// coverage (one float a pixel, 0..1, row after row):
//
//   - box passes: the blur of shadows and glows is two passes of a box as
//     wide as the effect's size, across and down (a tent as wide as twice
//     the size; matched against Photoshop's merged images of its drop
//     shadows to a mean of 0.16 levels). Each pass keeps a running sum, so
//     a pixel costs the same whatever the size; a pass reads `reach`
//     pixels on each side of the ones it writes.
//   - dilation: a shape grown by a radius, its anti-aliased edge kept
//     (spread, choke, strokes): the exact Euclidean distance to the nearest
//     covered pixel (two linear passes of lower envelopes of parabolas),
//     and the coverage radius - distance + that pixel's coverage, held to
//     0..1.
//   - contours: a curve through the points an effect stores, sampled into
//     a table the coverage is looked up in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "render/effects/layer_effects.h"

namespace render {

// A box of `width` pixels (two passes of it make the blur of an effect of
// that size): odd widths are whole boxes, even ones have half a pixel's
// weight at each end, so that the box stays centred.
struct BoxKernel {
    int32_t whole = 0;     // pixels on each side of the centre with full weight
    float endWeight = 0;   // the weight of the pixel after them on each side
    float scale = 1;       // 1 / the sum of the weights
    int32_t reach = 0;     // pixels read on each side
};
BoxKernel boxKernel(float width);

// One pass across: each of `rows` rows of `columns + 2 * reach` inputs (rows
// `inStride` floats apart) into `columns` outputs (rows `outStride` apart).
void boxAcross(const float* in, size_t inStride, float* out, size_t outStride, int64_t rows, int64_t columns,
               const BoxKernel& box);

// One pass down: `rows + 2 * reach` input rows of `columns` floats (rows
// `inStride` apart) into `rows` output rows (`outStride` apart). `sums`
// holds `columns` doubles.
void boxDown(const float* in, size_t inStride, float* out, size_t outStride, int64_t rows, int64_t columns,
             const BoxKernel& box, double* sums);

// Room for the distance passes over a plane of `columns` x `rows`:
// `squared` and `columnSite` hold rows * columns values, the line arrays
// max(rows, columns) (bounds one more).
struct DistanceScratch {
    float* squared = nullptr;       // the squared distance to the nearest covered pixel
    int32_t* columnSite = nullptr;  // the nearest covered row in the pixel's column
    double* values = nullptr;       // a line's squared distances down its columns
    double* minima = nullptr;
    double* bounds = nullptr;
    int64_t* sites = nullptr;
    int64_t* envelope = nullptr;
};

// The nearest covered pixel (value > 0) of every pixel of the plane:
// `nearest` (rows * columns) gets its index in the plane, or -1 when no
// pixel is covered, and scratch.squared the squared distance to it.
void nearestCovered(const float* plane, int64_t columns, int64_t rows, const DistanceScratch& scratch,
                    int32_t* nearest);

// The plane grown by `radius` pixels (> 0), in place: every pixel's
// coverage becomes radius - (its distance to the nearest covered pixel) +
// that pixel's coverage, held to 0..1, and is never reduced.
void dilate(float* plane, int64_t columns, int64_t rows, float radius, const DistanceScratch& scratch,
            int32_t* nearest);

// A contour's stored points: inputs and outputs 0..255; `corner` marks
// a point the curve bends at rather than passes smoothly through.
struct ContourPoint {
    double input = 0, output = 0;
    bool corner = false;
};

// The contour sampled into `out`: a smooth curve (a natural cubic spline)
// through the points, broken at corners, held to 0..1. Points are sorted
// by input and held to the range; fewer than two give the straight line.
void sampleContour(std::span<const ContourPoint> points, Contour* out);

// The contour's value at v (0..1), between its samples.
inline float contourAt(const Contour& contour, float v)
{
    const float position = (v <= 0.0f ? 0.0f : (v >= 1.0f ? 1.0f : v)) * (kContourSamples - 1);
    const auto i = static_cast<int>(position);
    if (i >= kContourSamples - 1)
        return contour.value[kContourSamples - 1];
    const float t = position - static_cast<float>(i);
    return contour.value[i] + (contour.value[i + 1] - contour.value[i]) * t;
}

}  // namespace render
