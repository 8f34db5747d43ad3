#include "render/mask_feather.h"

#include <algorithm>
#include <cmath>

namespace render {

namespace {

// Half-widths of three boxes whose passes make a Gaussian of `sigma`: each
// box 2r + 1 wide, their variances ((2r + 1)^2 - 1) / 12 summing to sigma^2.
void boxRadii(float sigma, int radii[3])
{
    const double ideal = std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double m = std::round((12.0 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9.0) / (-4.0 * lower - 4.0));
    for (int i = 0; i < 3; ++i)
        radii[i] = std::max(0, ((i < m ? lower : upper) - 1) / 2);
}

// One box pass over a line of `count` values `stride` apart, the values
// beyond its ends taken as its end values.
void boxLine(float* line, size_t count, size_t stride, int radius, float* temp)
{
    if (radius <= 0 || count == 0)
        return;
    for (size_t i = 0; i < count; ++i)
        temp[i] = line[i * stride];
    const auto at = [&](int64_t i) { return temp[static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(count) - 1))]; };
    double sum = 0;
    for (int64_t i = -radius; i <= radius; ++i)
        sum += at(i);
    const double scale = 1.0 / (2 * radius + 1);
    for (size_t i = 0; i < count; ++i) {
        line[i * stride] = static_cast<float>(sum * scale);
        sum += at(static_cast<int64_t>(i) + radius + 1) - at(static_cast<int64_t>(i) - radius);
    }
}

}  // namespace

FeatherGrid featherGrid(double radius)
{
    FeatherGrid grid;
    if (!(radius > 0))
        return grid;
    radius = std::min(radius, 1000.0);  // Photoshop's largest feather
    grid.step = radius <= 8 ? 1 : static_cast<int64_t>(std::floor(radius / 8));
    grid.margin = static_cast<int64_t>(std::ceil(3 * radius)) + grid.step;
    grid.sigma = static_cast<float>(radius / static_cast<double>(grid.step));
    return grid;
}

void featherPlane(float* plane, size_t columns, size_t rows, float sigma, float* scratch)
{
    int radii[3];
    boxRadii(sigma, radii);
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t r = 0; r < rows; ++r)
            boxLine(plane + r * columns, columns, 1, radii[pass], scratch);
        for (size_t c = 0; c < columns; ++c)
            boxLine(plane + c, rows, columns, radii[pass], scratch);
    }
}

}  // namespace render
