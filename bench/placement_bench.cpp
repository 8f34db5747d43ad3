// Placing a picture through its placement (render/placement.h) on one
// thread: a 4000 x 3000 picture through a perspective transform onto about
// as many canvas pixels, through a plain scale to a quarter, and through a
// mesh warp of one patch.
//   build/bench/placement_bench
#include <benchmark/benchmark.h>

#include <cmath>

#include "render/placement.h"

namespace {

// Each benchmark fills a placement with four corners and a source space, and place() times only
// the placing: the picture and the output buffer are made before the loop. Samples are four floats
// a pixel from 0 to 1, computed from the coordinates so that every run gets the same input, with
// the fourth fixed at 1.
render::Picture picture(uint32_t width, uint32_t height)
{
    render::Picture p;
    p.width = width;
    p.height = height;
    if (!p.samples.grow(size_t{width} * height * 4))
        std::abort();
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            float* px = p.samples.data() + (size_t{y} * width + x) * 4;
            px[0] = static_cast<float>((x * 7 + y * 3) % 256) / 255.0f;
            px[1] = static_cast<float>((x ^ y) % 256) / 255.0f;
            px[2] = static_cast<float>(y % 256) / 255.0f;
            px[3] = 1.0f;
        }
    return p;
}

void place(benchmark::State& state, const render::Placement& placement, uint32_t width, uint32_t height)
{
    const render::Picture p = picture(4000, 3000);
    psd::Array<float> out;
    if (!out.grow(size_t{width} * height * 4))
        std::abort();
    for (auto _ : state) {
        // Every iteration writes into the same buffer, so allocation stays out of the time.
        const psd::Result result = render::placePicture(p, placement, 0, 0, width, height, out.data());
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    // The cast comes first so that the product is taken in double, not in 32 bits.
    state.counters["canvas pixels"] = static_cast<double>(width) * height;
}

void Perspective(benchmark::State& state)
{
    render::Placement placement;
    // Corners are x, y pairs, clockwise from the top left. Opposite sides are not parallel here,
    // so no affine transform could give this shape.
    const double corners[8] = {150, 80, 3900, 0, 4000, 3000, 0, 2850};
    std::copy(corners, corners + 8, placement.corners);
    const double space[4] = {0, 0, 4000, 3000};
    std::copy(space, space + 4, placement.space);
    place(state, placement, 4000, 3000);
}
BENCHMARK(Perspective)->Unit(benchmark::kMillisecond);

void QuarterScale(benchmark::State& state)
{
    render::Placement placement;
    // 4000 / 1000 and 3000 / 750 are both 4, so one canvas pixel stands for 4 x 4 picture pixels.
    const double corners[8] = {0, 0, 1000, 0, 1000, 750, 0, 750};
    std::copy(corners, corners + 8, placement.corners);
    const double space[4] = {0, 0, 4000, 3000};
    std::copy(space, space + 4, placement.space);
    place(state, placement, 1000, 750);
}
BENCHMARK(QuarterScale)->Unit(benchmark::kMillisecond);

void MeshWarp(benchmark::State& state)
{
    render::Placement placement;
    const double corners[8] = {0, 0, 4000, 0, 4000, 3000, 0, 3000};
    std::copy(corners, corners + 8, placement.corners);
    const double space[4] = {0, 0, 4000, 3000};
    std::copy(space, space + 4, placement.space);
    static double mesh[32];
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) {
            // The two middle rows move 300 to the right while the outer rows stay, which bends the
            // sides. Row 1, column 2 goes to mesh[12] and mesh[13] as x = 2666.7 + 300 = 2966.7, y
            // = 1000.
            mesh[2 * (row * 4 + column)] = column * 4000.0 / 3 + (row == 1 || row == 2 ? 300 : 0);
            mesh[2 * (row * 4 + column) + 1] = row * 1000.0;
        }
    placement.mesh = mesh;
    placement.meshColumns = 4;
    placement.meshRows = 4;
    place(state, placement, 4000, 3000);
}
BENCHMARK(MeshWarp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
