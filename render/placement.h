// Placing a picture on the canvas as a placed layer shows it: through the
// placement's four corners (an affine or a perspective transform) and its
// mesh warp (a grid of cubic Bezier patches), resampled with a bicubic filter
// whose footprint follows the transform, so that a reduced picture is
// averaged rather than skipped and every edge of the picture is
// anti-aliased.
//
// The map: a point (u, v) of the picture's space is moved by the mesh, when
// there is one, from its place in the space's rectangle to the patch's point
// there; the space's rectangle is then taken onto the corners. Without a
// mesh, the whole map is the projective transform of the rectangle onto the
// corners (affine when they form a parallelogram).
//
// Samples are premultiplied floats: `colours` colour samples then alpha.
#pragma once

#include <cstdint>

#include "psd/memory.h"
#include "psd/result.h"

namespace render {

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    int colours = 3;                  // colour samples a pixel, alpha after them
    psd::Array<float> samples;  // width x height x (colours + 1), premultiplied, row by row
};

struct Placement {
    double corners[8] = {};  // canvas x, y of the space's top-left, top-right, bottom-right, bottom-left
    double space[4] = {};    // left, top, right, bottom of the picture's space the corners take
    // A mesh warp: columns x rows points (x, y pairs, row by row) in the
    // picture's space, (columns - 1) / 3 x (rows - 1) / 3 cubic patches; null
    // for none.
    const double* mesh = nullptr;
    uint32_t meshColumns = 0;
    uint32_t meshRows = 0;
};

// The canvas rectangle the placed picture covers (left, top, right, bottom,
// whole pixels, a pixel of filter margin included). psd::Result::Format for a
// placement that cannot be drawn (below).
psd::Result placedBounds(const Picture& picture, const Placement& placement, int64_t bounds[4]);

// Draws the placed picture into `out`: the canvas rectangle of `width` x
// `height` pixels at (left, top), (colours + 1) samples a pixel, row by row,
// premultiplied, transparent where the picture does not reach.
// psd::Result::Format for corners that are not finite, fold (a quadrilateral that
// crosses itself or is not convex, which sends points to infinity) or
// enclose no area, for a space of no area, and for a mesh with a point that
// is not finite or a grid that is not of cubic patches; psd::Result::NoMemory.
psd::Result placePicture(const Picture& picture, const Placement& placement, int64_t left, int64_t top, uint32_t width,
                     uint32_t height, float* out);

}  // namespace render
