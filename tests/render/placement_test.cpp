// Placing a picture through its corners and mesh warp: the identity gives
// the picture back, reductions average, shifts interpolate, perspective
// takes each point where its homography says, edges fade, a mesh of the
// regular grid is the plain placement and a bent mesh moves what it
// should; placements that fold, reach infinity or hold NaN are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "render/placement.h"
#include "tests/support/result_print.h"

namespace {

render::Picture pictureOf(uint32_t width, uint32_t height, float (*value)(uint32_t x, uint32_t y, int c))
{
    render::Picture p;
    p.width = width;
    p.height = height;
    EXPECT_TRUE(p.samples.grow(size_t{width} * height * 4));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c)
                p.samples[(size_t{y} * width + x) * 4 + size_t(c)] = value(x, y, c);
    return p;
}

render::Placement rectangle(double l, double t, double r, double b, double w, double h)
{
    render::Placement p;
    const double corners[8] = {l, t, r, t, r, b, l, b};
    std::copy(corners, corners + 8, p.corners);
    const double space[4] = {0, 0, w, h};
    std::copy(space, space + 4, p.space);
    return p;
}

std::vector<float> place(const render::Picture& picture, const render::Placement& placement, uint32_t width,
                         uint32_t height, psd::Result* result = nullptr)
{
    std::vector<float> out(size_t{width} * height * 4, -1.0f);
    const psd::Result r = render::placePicture(picture, placement, 0, 0, width, height, out.data());
    if (result)
        *result = r;
    return out;
}

float at(const std::vector<float>& out, uint32_t width, uint32_t x, uint32_t y, int c)
{
    return out[(size_t{y} * width + x) * 4 + size_t(c)];
}

float pattern(uint32_t x, uint32_t y, int c)
{
    return c == 3 ? 1.0f : static_cast<float>((x * 37 + y * 11 + static_cast<uint32_t>(c) * 5) % 17) / 16.0f;
}

TEST(Placement, TheIdentityGivesThePictureBack)
{
    const render::Picture p = pictureOf(12, 9, pattern);
    const std::vector<float> out = place(p, rectangle(0, 0, 12, 9, 12, 9), 12, 9);
    for (uint32_t y = 2; y < 7; ++y)
        for (uint32_t x = 2; x < 10; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(at(out, 12, x, y, c), pattern(x, y, c), 1e-5) << x << "," << y << "," << c;
}

TEST(Placement, ReductionsAverageAndEdgesFade)
{
    // A one-pixel checker reduced four times is its average, not a pick of it.
    const render::Picture checker =
        pictureOf(64, 64, [](uint32_t x, uint32_t y, int c) { return c == 3 ? 1.0f : ((x + y) % 2 ? 1.0f : 0.0f); });
    const std::vector<float> reduced = place(checker, rectangle(0, 0, 16, 16, 64, 64), 16, 16);
    for (uint32_t y = 2; y < 14; ++y)
        for (uint32_t x = 2; x < 14; ++x)
            ASSERT_NEAR(at(reduced, 16, x, y, 0), 0.5f, 0.02f) << x << "," << y;
    // An opaque square placed half a pixel off: its edge pixels half covered.
    const render::Picture white = pictureOf(8, 8, [](uint32_t, uint32_t, int) { return 1.0f; });
    const std::vector<float> shifted = place(white, rectangle(4.5, 4.5, 12.5, 12.5, 8, 8), 17, 17);
    EXPECT_NEAR(at(shifted, 17, 8, 8, 3), 1.0f, 1e-5);
    EXPECT_NEAR(at(shifted, 17, 4, 8, 3), 0.5f, 0.05f);
    EXPECT_NEAR(at(shifted, 17, 12, 8, 3), 0.5f, 0.05f);
    EXPECT_EQ(at(shifted, 17, 1, 8, 3), 0.0f);
    EXPECT_EQ(at(shifted, 17, 16, 16, 3), 0.0f);
    // Colours stay within their alpha (premultiplied) everywhere.
    for (size_t i = 0; i < shifted.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            ASSERT_LE(shifted[i + size_t(c)], shifted[i + 3] + 1e-6f);
}

TEST(Placement, AShiftInterpolatesAndAPerspectiveTakesPointsWhereTheirHomographySays)
{
    // A horizontal ramp shifted by a quarter pixel stays a ramp, a quarter on.
    const render::Picture ramp =
        pictureOf(32, 4, [](uint32_t x, uint32_t, int c) { return c == 3 ? 1.0f : static_cast<float>(x) / 31.0f; });
    const std::vector<float> shifted = place(ramp, rectangle(0.25, 0, 32.25, 4, 32, 4), 33, 4);
    for (uint32_t x = 4; x < 28; ++x)
        ASSERT_NEAR(at(shifted, 33, x, 2, 0), (static_cast<float>(x) - 0.25f) / 31.0f, 1e-3) << x;

    // A small bright dot at the picture's centre lands on the crossing of
    // the quadrilateral's diagonals, as a projective map puts it.
    const render::Picture dot = pictureOf(41, 41, [](uint32_t x, uint32_t y, int c) {
        return c == 3 ? 1.0f : (std::abs(int(x) - 20) <= 1 && std::abs(int(y) - 20) <= 1 ? 1.0f : 0.0f);
    });
    render::Placement perspective = rectangle(0, 0, 0, 0, 41, 41);
    const double corners[8] = {10, 10, 90, 20, 80, 70, 5, 90};
    std::copy(corners, corners + 8, perspective.corners);
    const std::vector<float> out = place(dot, perspective, 100, 100);
    // The diagonals (10,10)-(80,70) and (90,20)-(5,90) cross at:
    const double d1x = 70, d1y = 60, d2x = -85, d2y = 70;
    const double s = ((90 - 10) * d2y - (20 - 10) * d2x) / (d1x * d2y - d1y * d2x);
    const double cx = 10 + s * d1x, cy = 10 + s * d1y;
    double sx = 0, sy = 0, sw = 0;
    for (uint32_t y = 0; y < 100; ++y)
        for (uint32_t x = 0; x < 100; ++x) {
            const double w = at(out, 100, x, y, 0);
            sx += w * (x + 0.5), sy += w * (y + 0.5), sw += w;
        }
    ASSERT_GT(sw, 0);
    EXPECT_NEAR(sx / sw, cx, 0.25);
    EXPECT_NEAR(sy / sw, cy, 0.25);
}

TEST(Placement, AMeshOfTheRegularGridIsThePlainPlacementAndABentOneMovesItsMiddle)
{
    const render::Picture p = pictureOf(30, 30, pattern);
    render::Placement plain = rectangle(0, 0, 30, 30, 30, 30);
    std::vector<double> grid;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            grid.insert(grid.end(), {column * 10.0, row * 10.0});
    render::Placement meshed = plain;
    meshed.mesh = grid.data();
    meshed.meshColumns = 4;
    meshed.meshRows = 4;
    const std::vector<float> a = place(p, plain, 30, 30), b = place(p, meshed, 30, 30);
    for (uint32_t y = 3; y < 27; ++y)
        for (uint32_t x = 3; x < 27; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(at(b, 30, x, y, c), at(a, 30, x, y, c), 2e-3) << x << "," << y;

    // The inner control points pulled 6 pixels right: the middle row moves
    // right by three quarters of that (the weight of the inner points of a
    // cubic at its middle), the corners stay.
    const render::Picture column = pictureOf(30, 30, [](uint32_t x, uint32_t, int c) {
        return c == 3 ? 1.0f : (x == 15 ? 1.0f : 0.0f);
    });
    std::vector<double> bent = grid;
    for (int row = 1; row <= 2; ++row)
        for (int col = 1; col <= 2; ++col)
            bent[size_t(2 * (row * 4 + col))] += 6;
    meshed.mesh = bent.data();
    const std::vector<float> moved = place(column, meshed, 40, 30);
    double sx = 0, sw = 0;
    for (uint32_t x = 0; x < 40; ++x) {
        sx += at(moved, 40, x, 15, 0) * (x + 0.5);
        sw += at(moved, 40, x, 15, 0);
    }
    ASSERT_GT(sw, 0);
    EXPECT_NEAR(sx / sw, 15.5 + 6 * 0.75 * 0.75, 0.3);
}

TEST(Placement, PlacementsThatCannotBeDrawnAreRefused)
{
    const render::Picture p = pictureOf(4, 4, pattern);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        double corners[8];
    } cases[] = {
        {"corners that cross (a bow tie)", {0, 0, 4, 4, 4, 0, 0, 4}},
        {"a quadrilateral that is not convex", {0, 0, 4, 0, 1, 1, 0, 4}},
        {"corners on one line", {0, 0, 2, 0, 4, 0, 6, 0}},
        {"corners in the other turning sense, crossed", {0, 0, 0, 4, 4, 0, 4, 4}},
        {"a corner that is not a number", {0, 0, nan, 0, 4, 4, 0, 4}},
        {"a corner at infinity", {0, 0, inf, 0, 4, 4, 0, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        render::Placement placement = rectangle(0, 0, 4, 4, 4, 4);
        std::copy(c.corners, c.corners + 8, placement.corners);
        psd::Result result = psd::Result::Ok;
        place(p, placement, 8, 8, &result);
        EXPECT_EQ(result, psd::Result::Format);
        int64_t bounds[4];
        EXPECT_EQ(render::placedBounds(p, placement, bounds), psd::Result::Format);
    }
    render::Placement flat = rectangle(0, 0, 4, 4, 0, 4);
    psd::Result result = psd::Result::Ok;
    place(p, flat, 8, 8, &result);
    EXPECT_EQ(result, psd::Result::Format);

    std::vector<double> mesh(32, 1.0);
    mesh[7] = nan;
    render::Placement meshed = rectangle(0, 0, 4, 4, 4, 4);
    meshed.mesh = mesh.data();
    meshed.meshColumns = 4;
    meshed.meshRows = 4;
    place(p, meshed, 8, 8, &result);
    EXPECT_EQ(result, psd::Result::Format);
    mesh[7] = 1;
    meshed.meshColumns = 5;  // not cubic patches
    meshed.meshRows = 3;
    std::vector<double> wider(30, 1.0);
    meshed.mesh = wider.data();
    place(p, meshed, 8, 8, &result);
    EXPECT_EQ(result, psd::Result::Format);
}

}  // namespace
