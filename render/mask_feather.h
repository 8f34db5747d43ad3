// The feather of a layer mask (user or vector): the mask blurred by a
// Gaussian whose standard deviation is the feather radius in pixels.
//
// A band's feathered mask is computed from the mask around it, out to three
// standard deviations, on a grid of every `step`-th pixel (1 up to a radius
// of 8, then the radius / 8, so that a band reads and blurs a bounded number
// of rows and columns whatever the radius), blurred there by three box
// passes across and three down (running sums: a constant cost a pixel), and
// read back between grid points. The grid is aligned to the document, so
// bands meet without seams.
#pragma once

#include <cstddef>
#include <cstdint>

namespace render {

struct FeatherGrid {
    int64_t step = 1;    // document pixels between grid points
    int64_t margin = 0;  // document pixels read around a window on each side
    float sigma = 0;     // the blur's standard deviation in grid points
};
FeatherGrid featherGrid(double radius);

// The grid index of document coordinate v (rounded down).
inline int64_t gridIndex(int64_t v, int64_t step)
{
    return v >= 0 ? v / step : -((-v + step - 1) / step);
}

// Blurs a plane of columns x rows in place by the grid's Gaussian; beyond
// the plane's edges its edge values stand. `scratch` holds
// 2 * max(columns, rows) floats.
void featherPlane(float* plane, size_t columns, size_t rows, float sigma, float* scratch);

}  // namespace render
