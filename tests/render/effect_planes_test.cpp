// The plane operations of layer effects against direct computations: box
// passes against the sums they stand for, distances against every pair of
// pixels, contours through their points.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "render/effects/effect_planes.h"

namespace {

using render::BoxKernel;

// The box's weights by its definition: 1 within `whole` of the centre, the
// end weight one further, scaled to a sum of 1.
double weightAt(const BoxKernel& box, int64_t offset)
{
    // Folding the offset to its distance makes the weights symmetric. The two end samples sit at
    // whole + 1 on either side, and anything further weighs 0.
    const int64_t d = offset < 0 ? -offset : offset;
    if (d <= box.whole)
        return box.scale;
    if (d == box.whole + 1)
        return box.endWeight * box.scale;
    return 0;
}

TEST(EffectPlanes, BoxPassesAcrossAndDownAreTheirWeightedSums)
{
    // The fixed seed gives the same input values on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (float width : {1.0f, 2.0f, 3.0f, 6.0f, 7.0f, 40.0f}) {
        const BoxKernel box = render::boxKernel(width);
        // The box holds 2 * whole + 1 full samples and two end samples. Their scaled total has to
        // be 1, or blurring a constant plane would change its level.
        EXPECT_NEAR(box.scale * (2 * box.whole + 1 + 2 * box.endWeight), 1.0, 1e-6);
        // The input carries a margin of `reach` samples on all four sides, so that the sums at the
        // edges of the 23 x 5 core still read inside the array.
        const int64_t columns = 23, rows = 5, e = box.reach;
        std::vector<float> in(static_cast<size_t>((columns + 2 * e) * (rows + 2 * e)));
        for (float& v : in)
            v = value(random);
        const int64_t inColumns = columns + 2 * e;
        // Each pass drops the margin only along its own direction: across keeps the margin rows
        // and loses the margin columns, down the reverse. Output sample 0 is therefore centred on
        // input sample e.
        std::vector<float> across(static_cast<size_t>(columns * (rows + 2 * e)));
        render::boxAcross(in.data(), static_cast<size_t>(inColumns), across.data(), static_cast<size_t>(columns),
                          rows + 2 * e, columns, box);
        std::vector<float> down(static_cast<size_t>(inColumns * rows));
        std::vector<double> sums(static_cast<size_t>(inColumns));
        render::boxDown(in.data(), static_cast<size_t>(inColumns), down.data(), static_cast<size_t>(inColumns), rows,
                        inColumns, box, sums.data());
        for (int64_t y = 0; y < rows; ++y) {
            for (int64_t x = 0; x < columns; ++x) {
                double sumAcross = 0, sumDown = 0;
                for (int64_t k = -e; k <= e; ++k) {
                    sumAcross += weightAt(box, k) * in[static_cast<size_t>((y + e) * inColumns + x + e + k)];
                    sumDown += weightAt(box, k) * in[static_cast<size_t>((y + e + k) * inColumns + x + e)];
                }
                // The two results are indexed differently for the same core pixel: `across` still
                // has e margin rows above it, `down` still has e margin columns to its left.
                ASSERT_NEAR(across[static_cast<size_t>((y + e) * columns + x)], sumAcross, 1e-5) << "width " << width;
                ASSERT_NEAR(down[static_cast<size_t>(y * inColumns + x + e)], sumDown, 1e-5) << "width " << width;
            }
        }
    }
}

// Owns the working arrays and hands them out through `view`, which only points into them. A copy's
// view would still point at the original's arrays, and resizing a vector would leave its pointers
// dangling.
struct Scratch {
    explicit Scratch(int64_t columns, int64_t rows)
        : squared(static_cast<size_t>(columns * rows)),
          sites(static_cast<size_t>(columns * rows)),
          nearest(static_cast<size_t>(columns * rows)),
          lines(3 * static_cast<size_t>(std::max(columns, rows) + 1)),
          envelope(2 * static_cast<size_t>(std::max(columns, rows) + 1))
    {
        // One line must fit a row or a column, whichever is longer, plus one entry. For 31 x 17
        // that is 32, so `lines` holds three runs of 32 and `envelope` two.
        const size_t line = static_cast<size_t>(std::max(columns, rows) + 1);
        view.squared = squared.data();
        view.columnSite = sites.data();
        view.values = lines.data();
        view.minima = lines.data() + line;
        view.bounds = lines.data() + 2 * line;
        view.sites = envelope.data();
        view.envelope = envelope.data() + line;
    }
    std::vector<float> squared;
    std::vector<int32_t> sites, nearest;
    std::vector<double> lines;
    std::vector<int64_t> envelope;
    render::DistanceScratch view;
};

TEST(EffectPlanes, TheNearestCoveredPixelIsTheNearestOfAll)
{
    std::mt19937 random(11);
    // Density 0 leaves nothing covered, where every answer must be -1. At density 1 each pixel is
    // its own nearest, at distance 0.
    for (double density : {0.0, 0.02, 0.3, 1.0}) {
        const int64_t columns = 31, rows = 17;
        std::vector<float> plane(static_cast<size_t>(columns * rows), 0.0f);
        std::bernoulli_distribution covered(density);
        for (float& v : plane)
            v = covered(random) ? 0.5f : 0.0f;
        Scratch scratch(columns, rows);
        render::nearestCovered(plane.data(), columns, rows, scratch.view, scratch.nearest.data());
        for (int64_t y = 0; y < rows; ++y) {
            for (int64_t x = 0; x < columns; ++x) {
                double best = -1;
                for (int64_t v = 0; v < rows; ++v)
                    for (int64_t u = 0; u < columns; ++u)
                        if (plane[static_cast<size_t>(v * columns + u)] > 0) {
                            // Squared distances are whole numbers, at most 30 * 30 + 16 * 16 =
                            // 1156 here, so the exact comparisons below have no rounding to allow
                            // for.
                            const double d = static_cast<double>((u - x) * (u - x) + (v - y) * (v - y));
                            if (best < 0 || d < best)
                                best = d;
                        }
                const size_t at = static_cast<size_t>(y * columns + x);
                if (best < 0) {
                    ASSERT_EQ(scratch.nearest[at], -1);
                    continue;
                }
                ASSERT_GE(scratch.nearest[at], 0);
                const int64_t n = scratch.nearest[at];
                // The result is an index into the plane, row by row: 40 in 31 columns is column 9
                // of row 1.
                const int64_t u = n % columns, v = n / columns;
                ASSERT_GT(plane[static_cast<size_t>(n)], 0.0f);
                // Several covered pixels can be equally near, so the distance is compared and not
                // which pixel was chosen.
                ASSERT_EQ(static_cast<double>((u - x) * (u - x) + (v - y) * (v - y)), best) << x << "," << y;
                ASSERT_FLOAT_EQ(scratch.squared[at], static_cast<float>(best));
            }
        }
    }
}

TEST(EffectPlanes, DilationAddsTheRadiusToTheNearestCoverage)
{
    // One pixel of coverage 0.25 in a 9 x 9 plane, grown by 2.
    const int64_t n = 9;
    std::vector<float> plane(static_cast<size_t>(n * n), 0.0f);
    plane[static_cast<size_t>(4 * n + 4)] = 0.25f;
    Scratch scratch(n, n);
    // The plane is overwritten with the grown coverage, which the loop then reads.
    render::dilate(plane.data(), n, n, 2.0f, scratch.view, scratch.nearest.data());
    for (int64_t y = 0; y < n; ++y)
        for (int64_t x = 0; x < n; ++x) {
            // Two pixels to the side, 2 - 2 + 0.25 leaves 0.25; one pixel away, 1.25 is clamped to
            // 1; at (6, 5), 2 - 2.236 + 0.25 leaves about 0.014.
            const double d = std::hypot(static_cast<double>(x - 4), static_cast<double>(y - 4));
            const double expected = std::clamp(2.0 - d + 0.25, 0.0, 1.0);
            EXPECT_NEAR(plane[static_cast<size_t>(y * n + x)], x == 4 && y == 4 ? 1.0 : expected, 1e-6) << x << "," << y;
        }
}

TEST(EffectPlanes, ContoursPassThroughTheirPointsAndBendAtCorners)
{
    struct Case {
        const char* name;
        std::vector<render::ContourPoint> points;
        std::vector<std::pair<double, double>> expected;  // input, output (0..255)
    };
    // The third value of a point marks a corner. The cone's 63.75 giving 127.5 needs a straight
    // run between corners, while the smooth curve is checked only at its points. In the last case,
    // unclamped points would give about 16 at input 0, not 0.
    const std::vector<Case> cases = {
        {"none: the straight line", {}, {{0, 0}, {100, 100}, {255, 255}}},
        {"straight", {{0, 0, false}, {255, 255, false}}, {{0, 0}, {64, 64}, {255, 255}}},
        {"inverted", {{0, 255, false}, {255, 0, false}}, {{0, 255}, {128, 127}, {255, 0}}},
        {"a cone: corners", {{0, 0, true}, {127.5, 255, true}, {255, 0, true}}, {{0, 0}, {63.75, 127.5}, {127.5, 255}, {255, 0}}},
        {"smooth through its points", {{0, 0, false}, {64, 128, false}, {255, 255, false}}, {{0, 0}, {64, 128}, {255, 255}}},
        {"out of order and range", {{300, 255, false}, {-20, 0, false}}, {{0, 0}, {255, 255}}},
    };
    for (const Case& c : cases) {
        render::Contour contour;
        render::sampleContour(c.points, &contour);
        // Contours are read in 0..1, so inputs and outputs are scaled by 255 and the tolerance is
        // 0.6 of one 8-bit step.
        for (const auto& [in, out] : c.expected)
            EXPECT_NEAR(render::contourAt(contour, static_cast<float>(in / 255.0)) * 255.0, out, 0.6)
                << c.name << " at " << in;
    }
}

}  // namespace
