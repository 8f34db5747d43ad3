#include "render/placement.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>


namespace render {

namespace {

// The bicubic kernel (Keys, a = -0.5): support 2 on each side.
constexpr double kRadius = 2.0;
// A footprint wider than this many picture pixels a side is sampled as this
// wide (a reduction of more than 64 times): the cost of a pixel stays bounded.
constexpr double kWidestFootprint = 64.0;
constexpr double kNearSpan = 1.125;

inline float cubic(float x)
{
    x = std::fabs(x);
    if (x < 1.0f)
        return (1.5f * x - 2.5f) * x * x + 1.0f;
    if (x < 2.0f)
        return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
    return 0.0f;
}

// The kernel's four weights at distances 1 + t, t, 1 - t and 2 - t.
inline void cubicWeights(float t, float w[4])
{
    const float t2 = t * t, t3 = t2 * t;
    w[0] = -0.5f * t3 + t2 - 0.5f * t;
    w[1] = 1.5f * t3 - 2.5f * t2 + 1.0f;
    w[2] = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
    w[3] = 0.5f * t3 - 0.5f * t2;
}

// A projective map of the plane, row-major 3 x 3.
struct Projective {
    double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

    bool apply(double x, double y, double* ox, double* oy) const
    {
        const double w = m[6] * x + m[7] * y + m[8];
        if (!(std::fabs(w) > 1e-12))
            return false;
        *ox = (m[0] * x + m[1] * y + m[2]) / w;
        *oy = (m[3] * x + m[4] * y + m[5]) / w;
        return true;
    }

    // The map and its derivatives at (x, y): d(ox, oy) / d(x, y).
    bool applyWithJacobian(double x, double y, double* ox, double* oy, double j[4]) const
    {
        const double w = m[6] * x + m[7] * y + m[8];
        if (!(std::fabs(w) > 1e-12))
            return false;
        const double u = (m[0] * x + m[1] * y + m[2]) / w;
        const double v = (m[3] * x + m[4] * y + m[5]) / w;
        j[0] = (m[0] - u * m[6]) / w;
        j[1] = (m[1] - u * m[7]) / w;
        j[2] = (m[3] - v * m[6]) / w;
        j[3] = (m[4] - v * m[7]) / w;
        *ox = u;
        *oy = v;
        return true;
    }

    bool inverse(Projective* out) const
    {
        const double* a = m;
        const double c0 = a[4] * a[8] - a[5] * a[7], c1 = a[5] * a[6] - a[3] * a[8], c2 = a[3] * a[7] - a[4] * a[6];
        const double det = a[0] * c0 + a[1] * c1 + a[2] * c2;
        if (!std::isfinite(det) || std::fabs(det) < 1e-300)
            return false;
        const double r = 1.0 / det;
        out->m[0] = c0 * r;
        out->m[1] = (a[2] * a[7] - a[1] * a[8]) * r;
        out->m[2] = (a[1] * a[5] - a[2] * a[4]) * r;
        out->m[3] = c1 * r;
        out->m[4] = (a[0] * a[8] - a[2] * a[6]) * r;
        out->m[5] = (a[2] * a[3] - a[0] * a[5]) * r;
        out->m[6] = c2 * r;
        out->m[7] = (a[1] * a[6] - a[0] * a[7]) * r;
        out->m[8] = (a[0] * a[4] - a[1] * a[3]) * r;
        return true;
    }
};

bool finite(const double* v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// The quadrilateral is convex, of one turning sense, with area: corners in
// the order top-left, top-right, bottom-right, bottom-left.
bool convex(const double c[8])
{
    double sign = 0;
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4, k = (i + 2) % 4;
        const double cross = (c[2 * j] - c[2 * i]) * (c[2 * k + 1] - c[2 * j + 1]) -
                             (c[2 * j + 1] - c[2 * i + 1]) * (c[2 * k] - c[2 * j]);
        if (!(std::fabs(cross) > 1e-9))
            return false;
        if (sign == 0)
            sign = cross;
        else if ((cross > 0) != (sign > 0))
            return false;
    }
    return true;
}

// The map from the picture's space onto the corners.
bool spaceToCanvas(const Placement& p, Projective* map)
{
    const double* c = p.corners;
    const double l = p.space[0], t = p.space[1], r = p.space[2], b = p.space[3];
    if (!finite(c, 8) || !finite(p.space, 4) || !(r - l > 0) || !(b - t > 0) || !convex(c))
        return false;
    // The unit square onto the corners (Heckbert's square-to-quad).
    const double x0 = c[0], y0 = c[1], x1 = c[2], y1 = c[3], x2 = c[4], y2 = c[5], x3 = c[6], y3 = c[7];
    const double dx3 = x0 - x1 + x2 - x3, dy3 = y0 - y1 + y2 - y3;
    double a, bb, cc, d, e, f, g, h;
    if (std::fabs(dx3) < 1e-12 && std::fabs(dy3) < 1e-12) {
        a = x1 - x0, bb = x3 - x0, cc = x0, d = y1 - y0, e = y3 - y0, f = y0, g = 0, h = 0;
    } else {
        const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
        const double det = dx1 * dy2 - dx2 * dy1;
        if (!(std::fabs(det) > 1e-12))
            return false;
        g = (dx3 * dy2 - dx2 * dy3) / det;
        h = (dx1 * dy3 - dx3 * dy1) / det;
        a = x1 - x0 + g * x1, bb = x3 - x0 + h * x3, cc = x0;
        d = y1 - y0 + g * y1, e = y3 - y0 + h * y3, f = y0;
    }
    // Then the space onto the unit square: s = (u - l) / (r - l), t = (v - t) / (b - t).
    const double su = 1 / (r - l), sv = 1 / (b - t);
    const double unit[9] = {a, bb, cc, d, e, f, g, h, 1};
    const double scale[9] = {su, 0, -l * su, 0, sv, -t * sv, 0, 0, 1};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k)
                s += unit[3 * i + k] * scale[3 * k + j];
            map->m[3 * i + j] = s;
        }
    return finite(map->m, 9);
}

// Weights of the taps along one axis of the picture for a sample at `at`
// (picture pixels) whose footprint is `footprint` pixels wide: taps first ..
// first + count - 1, their weights in `w`.
struct Taps {
    int64_t first = 0;
    int count = 0;
    float w[static_cast<int>(2 * kRadius * kWidestFootprint) + 4];
};

inline void taps(double at, double footprint, Taps* t)
{
    const double scale = std::clamp(footprint, 1.0, kWidestFootprint);
    const double reach = kRadius * scale;
    t->first = static_cast<int64_t>(std::floor(at - reach - 0.5)) + 1;
    const int64_t last = static_cast<int64_t>(std::ceil(at + reach - 0.5)) - 1;
    t->count = static_cast<int>(std::min<int64_t>(last - t->first + 1, static_cast<int64_t>(std::size(t->w))));
    const float inverse = static_cast<float>(1.0 / scale);
    const float offset = static_cast<float>(static_cast<double>(t->first) + 0.5 - at);
    for (int i = 0; i < t->count; ++i)
        t->w[i] = cubic((offset + static_cast<float>(i)) * inverse);
}

// A sample where a canvas pixel covers no more than a picture pixel each way
// (no reduction): the 4 x 4 taps around (u, v), four samples a pixel.
inline void sampleNear(const Picture& p, double u, double v, float* out)
{
    const double fu = std::floor(u - 0.5), fv = std::floor(v - 0.5);
    const auto iu = static_cast<int64_t>(fu) - 1, iv = static_cast<int64_t>(fv) - 1;
    const float tu = static_cast<float>(u - 0.5 - fu), tv = static_cast<float>(v - 0.5 - fv);
    float wu[4], wv[4];
    cubicWeights(tu, wu);
    cubicWeights(tv, wv);
    const int64_t width = p.width, height = p.height;
    __m128 acc = _mm_setzero_ps();
    if (iu >= 0 && iv >= 0 && iu + 4 <= width && iv + 4 <= height) {
        const float* row = p.samples.data() + (static_cast<size_t>(iv) * p.width + static_cast<size_t>(iu)) * 4;
        for (int y = 0; y < 4; ++y, row += size_t{p.width} * 4) {
            __m128 line = _mm_mul_ps(_mm_set1_ps(wu[0]), _mm_loadu_ps(row));
            line = _mm_add_ps(line, _mm_mul_ps(_mm_set1_ps(wu[1]), _mm_loadu_ps(row + 4)));
            line = _mm_add_ps(line, _mm_mul_ps(_mm_set1_ps(wu[2]), _mm_loadu_ps(row + 8)));
            line = _mm_add_ps(line, _mm_mul_ps(_mm_set1_ps(wu[3]), _mm_loadu_ps(row + 12)));
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(wv[y]), line));
        }
    } else {
        for (int y = 0; y < 4; ++y) {
            const int64_t r = iv + y;
            if (r < 0 || r >= height)
                continue;
            for (int x = 0; x < 4; ++x) {
                const int64_t c = iu + x;
                if (c < 0 || c >= width)
                    continue;
                const float* px = p.samples.data() + (static_cast<size_t>(r) * p.width + static_cast<size_t>(c)) * 4;
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(wu[x] * wv[y]), _mm_loadu_ps(px)));
            }
        }
    }
    // The weights of a whole 4 x 4 window sum to 1: taps outside the
    // picture count as transparent, which fades its edges.
    alignas(16) float v4[4];
    _mm_store_ps(v4, acc);
    const float alpha = std::clamp(v4[3], 0.0f, 1.0f);
    for (int c = 0; c < 3; ++c)
        out[c] = std::clamp(v4[c], 0.0f, alpha);
    out[3] = alpha;
}

// One filtered sample of the picture at (u, v), with the footprint of a
// canvas pixel there (the map's derivatives `j`: du/dx, du/dy, dv/dx,
// dv/dy); outside the picture is transparent.
void sample(const Picture& p, double u, double v, const double j[4], float* out)
{
    // How many picture pixels a canvas pixel spans along each axis. Up to
    // kNearSpan the 4 x 4 taps of interpolation do (a reduction of an
    // eighth or less aliases nothing a person sees); beyond it the filter
    // widens with the span.
    const double spanU = std::sqrt(j[0] * j[0] + j[1] * j[1]), spanV = std::sqrt(j[2] * j[2] + j[3] * j[3]);
    if (p.colours == 3 && spanU <= kNearSpan && spanV <= kNearSpan)
        return sampleNear(p, u, v, out);
    const int n = p.colours + 1;
    Taps tu, tv;
    taps(u, spanU, &tu);
    taps(v, spanV, &tv);
    float sumU = 0, sumV = 0;
    for (int i = 0; i < tu.count; ++i)
        sumU += tu.w[i];
    for (int i = 0; i < tv.count; ++i)
        sumV += tv.w[i];
    const int64_t width = p.width, height = p.height;
    const int iu0 = static_cast<int>(std::max<int64_t>(0, -tu.first));
    const int iu1 = static_cast<int>(std::min<int64_t>(tu.count, width - tu.first));
    if (n == 4) {
        __m128 acc = _mm_setzero_ps();
        for (int y = 0; y < tv.count; ++y) {
            const int64_t row = tv.first + y;
            if (row < 0 || row >= height || iu1 <= iu0)
                continue;
            const float* pixel =
                p.samples.data() + (static_cast<size_t>(row) * p.width + static_cast<size_t>(tu.first + iu0)) * 4;
            __m128 line = _mm_setzero_ps();
            for (int x = iu0; x < iu1; ++x, pixel += 4)
                line = _mm_add_ps(line, _mm_mul_ps(_mm_set1_ps(tu.w[x]), _mm_loadu_ps(pixel)));
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(tv.w[y]), line));
        }
        const float norm = sumU * sumV;
        alignas(16) float v4[4];
        _mm_store_ps(v4, _mm_mul_ps(acc, _mm_set1_ps(norm > 1e-6f ? 1.0f / norm : 0.0f)));
        const float alpha = std::clamp(v4[3], 0.0f, 1.0f);
        for (int c = 0; c < 3; ++c)
            out[c] = std::clamp(v4[c], 0.0f, alpha);
        out[3] = alpha;
        return;
    }
    float acc[5] = {};
    for (int y = 0; y < tv.count; ++y) {
        const int64_t row = tv.first + y;
        if (row < 0 || row >= height || iu1 <= iu0)
            continue;
        const float* pixel = p.samples.data() + (static_cast<size_t>(row) * p.width + static_cast<size_t>(tu.first + iu0)) * n;
        float line[5] = {};
        for (int x = iu0; x < iu1; ++x, pixel += n) {
            const float w = tu.w[x];
            for (int c = 0; c < n; ++c)
                line[c] += w * pixel[c];
        }
        const float w = tv.w[y];
        for (int c = 0; c < n; ++c)
            acc[c] += w * line[c];
    }
    const float norm = sumU * sumV;
    const float inverse = norm > 1e-6f ? 1.0f / norm : 0.0f;
    const float alpha = std::clamp(acc[n - 1] * inverse, 0.0f, 1.0f);
    for (int c = 0; c + 1 < n; ++c)
        out[c] = std::clamp(acc[c] * inverse, 0.0f, alpha);
    out[n - 1] = alpha;
}

// ---- the mesh ----------------------------------------------------------------

inline void bernstein(double t, double b[4])
{
    const double s = 1 - t;
    b[0] = s * s * s;
    b[1] = 3 * s * s * t;
    b[2] = 3 * s * t * t;
    b[3] = t * t * t;
}

struct MeshPoint {
    double x, y;  // canvas
    double u, v;  // picture
};

// Rasterises a triangle of the tessellated mesh: each covered pixel (its
// centre inside, edges shared by two triangles drawn once) not drawn yet is
// sampled at the picture point the triangle's affine map gives it.
void drawTriangle(const Picture& picture, const MeshPoint& a, const MeshPoint& b, const MeshPoint& c, int64_t left,
                  int64_t top, uint32_t width, uint32_t height, float* out, uint8_t* drawn)
{
    const double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    if (!(std::fabs(area) > 1e-12))
        return;
    // d(u, v) / d(x, y) of the affine map through the three points.
    const double inv = 1 / area;
    const double j[4] = {((b.u - a.u) * (c.y - a.y) - (c.u - a.u) * (b.y - a.y)) * inv,
                         ((c.u - a.u) * (b.x - a.x) - (b.u - a.u) * (c.x - a.x)) * inv,
                         ((b.v - a.v) * (c.y - a.y) - (c.v - a.v) * (b.y - a.y)) * inv,
                         ((c.v - a.v) * (b.x - a.x) - (b.v - a.v) * (c.x - a.x)) * inv};
    const double minX = std::min({a.x, b.x, c.x}), maxX = std::max({a.x, b.x, c.x});
    const double minY = std::min({a.y, b.y, c.y}), maxY = std::max({a.y, b.y, c.y});
    const int64_t x0 = std::max<int64_t>(left, static_cast<int64_t>(std::floor(minX - 0.5)));
    const int64_t x1 = std::min<int64_t>(left + width - 1, static_cast<int64_t>(std::ceil(maxX - 0.5)));
    const int64_t y0 = std::max<int64_t>(top, static_cast<int64_t>(std::floor(minY - 0.5)));
    const int64_t y1 = std::min<int64_t>(top + height - 1, static_cast<int64_t>(std::ceil(maxY - 0.5)));
    const int n = picture.colours + 1;
    const double sign = area > 0 ? 1 : -1;
    for (int64_t y = y0; y <= y1; ++y) {
        const double py = static_cast<double>(y) + 0.5;
        for (int64_t x = x0; x <= x1; ++x) {
            const double px = static_cast<double>(x) + 0.5;
            const double w0 = sign * ((b.x - px) * (c.y - py) - (b.y - py) * (c.x - px));
            const double w1 = sign * ((c.x - px) * (a.y - py) - (c.y - py) * (a.x - px));
            const double w2 = sign * ((a.x - px) * (b.y - py) - (a.y - py) * (b.x - px));
            if (w0 < 0 || w1 < 0 || w2 < 0)
                continue;
            const size_t at = static_cast<size_t>(y - top) * width + static_cast<size_t>(x - left);
            if (drawn[at])
                continue;
            drawn[at] = 1;
            const double total = w0 + w1 + w2;
            const double u = (w0 * a.u + w1 * b.u + w2 * c.u) / total;
            const double v = (w0 * a.v + w1 * b.v + w2 * c.v) / total;
            sample(picture, u, v, j, out + at * n);
        }
    }
}

// The mesh's patches, tessellated into triangles drawn through the corners'
// map.
psd::Result drawMesh(const Picture& picture, const Placement& p, const Projective& toCanvas, int64_t left, int64_t top,
                 uint32_t width, uint32_t height, float* out)
{
    const uint32_t columns = p.meshColumns, rows = p.meshRows;
    if (columns < 4 || rows < 4 || (columns - 1) % 3 != 0 || (rows - 1) % 3 != 0 ||
        !finite(p.mesh, size_t{2} * columns * rows))
        return psd::Result::Format;
    psd::Array<uint8_t> drawn;
    if (width > 0 && height > 0 && !drawn.grow(size_t{width} * height))
        return psd::Result::NoMemory;
    const uint32_t patchesAcross = (columns - 1) / 3, patchesDown = (rows - 1) / 3;
    // Steps a patch is cut into: about one for every four canvas pixels of
    // the whole placement's longer side, shared out among the patches.
    double extent = 0;
    for (int i = 0; i < 4; ++i)
        extent = std::max(extent, std::hypot(p.corners[2 * ((i + 1) % 4)] - p.corners[2 * i],
                                             p.corners[2 * ((i + 1) % 4) + 1] - p.corners[2 * i + 1]));
    const int steps = static_cast<int>(std::clamp(extent / 4.0 / std::max(patchesAcross, patchesDown), 4.0, 64.0));
    psd::Array<MeshPoint> grid;
    if (!grid.grow(size_t(steps + 1) * size_t(steps + 1)))
        return psd::Result::NoMemory;
    for (uint32_t pj = 0; pj < patchesDown; ++pj) {
        for (uint32_t pi = 0; pi < patchesAcross; ++pi) {
            for (int sj = 0; sj <= steps; ++sj) {
                const double tt = static_cast<double>(sj) / steps;
                double bv[4];
                bernstein(tt, bv);
                for (int si = 0; si <= steps; ++si) {
                    const double ss = static_cast<double>(si) / steps;
                    double bu[4];
                    bernstein(ss, bu);
                    double mx = 0, my = 0;
                    for (int j = 0; j < 4; ++j)
                        for (int i = 0; i < 4; ++i) {
                            const size_t k = (size_t(3 * pj + j) * columns + size_t(3 * pi + i)) * 2;
                            mx += bu[i] * bv[j] * p.mesh[k];
                            my += bu[i] * bv[j] * p.mesh[k + 1];
                        }
                    // Where the point takes its colour: its place in the
                    // unwarped grid, in the picture's pixels.
                    MeshPoint& point = grid[size_t(sj) * size_t(steps + 1) + size_t(si)];
                    point.u = picture.width * (pi + ss) / patchesAcross;
                    point.v = picture.height * (pj + tt) / patchesDown;
                    if (!toCanvas.apply(mx, my, &point.x, &point.y) || !std::isfinite(point.x) ||
                        !std::isfinite(point.y))
                        return psd::Result::Format;
                }
            }
            for (int sj = 0; sj < steps; ++sj)
                for (int si = 0; si < steps; ++si) {
                    const MeshPoint& q00 = grid[size_t(sj) * size_t(steps + 1) + size_t(si)];
                    const MeshPoint& q10 = grid[size_t(sj) * size_t(steps + 1) + size_t(si + 1)];
                    const MeshPoint& q01 = grid[size_t(sj + 1) * size_t(steps + 1) + size_t(si)];
                    const MeshPoint& q11 = grid[size_t(sj + 1) * size_t(steps + 1) + size_t(si + 1)];
                    drawTriangle(picture, q00, q10, q11, left, top, width, height, out, drawn.data());
                    drawTriangle(picture, q00, q11, q01, left, top, width, height, out, drawn.data());
                }
        }
    }
    return psd::Result::Ok;
}

}  // namespace

psd::Result placedBounds(const Picture& picture, const Placement& placement, int64_t bounds[4])
{
    (void)picture;
    Projective map;
    if (!spaceToCanvas(placement, &map))
        return psd::Result::Format;
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    const auto take = [&](double x, double y) {
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    };
    if (placement.mesh) {
        const size_t points = size_t{placement.meshColumns} * placement.meshRows;
        if (!finite(placement.mesh, 2 * points))
            return psd::Result::Format;
        // A Bezier patch lies inside the hull of its control points.
        for (size_t i = 0; i < points; ++i) {
            double x = 0, y = 0;
            if (!map.apply(placement.mesh[2 * i], placement.mesh[2 * i + 1], &x, &y))
                return psd::Result::Format;
            take(x, y);
        }
    } else {
        for (int i = 0; i < 4; ++i)
            take(placement.corners[2 * i], placement.corners[2 * i + 1]);
    }
    if (!std::isfinite(minX + maxX + minY + maxY) || std::fabs(minX) > 1e9 || std::fabs(maxX) > 1e9 ||
        std::fabs(minY) > 1e9 || std::fabs(maxY) > 1e9)
        return psd::Result::Format;
    bounds[0] = static_cast<int64_t>(std::floor(minX)) - 1;
    bounds[1] = static_cast<int64_t>(std::floor(minY)) - 1;
    bounds[2] = static_cast<int64_t>(std::ceil(maxX)) + 1;
    bounds[3] = static_cast<int64_t>(std::ceil(maxY)) + 1;
    return psd::Result::Ok;
}

psd::Result placePicture(const Picture& picture, const Placement& placement, int64_t left, int64_t top, uint32_t width,
                     uint32_t height, float* out)
{
    const int n = picture.colours + 1;
    std::memset(out, 0, size_t{width} * height * size_t(n) * sizeof(float));
    Projective toCanvas, toSpace;
    if (!spaceToCanvas(placement, &toCanvas) || !toCanvas.inverse(&toSpace))
        return psd::Result::Format;
    // The picture's space onto its pixels.
    const double* space = placement.space;
    const double su = picture.width / (space[2] - space[0]), sv = picture.height / (space[3] - space[1]);
    const double scale[9] = {su, 0, -space[0] * su, 0, sv, -space[1] * sv, 0, 0, 1};
    Projective toPicture;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += scale[3 * i + k] * toSpace.m[3 * k + j];
            toPicture.m[3 * i + j] = sum;
        }
    if (placement.mesh)
        return drawMesh(picture, placement, toCanvas, left, top, width, height, out);
    // The part of the rectangle the picture can reach, a filter's width around it.
    int64_t bounds[4];
    if (placedBounds(picture, placement, bounds) != psd::Result::Ok)
        return psd::Result::Format;
    const int64_t x0 = std::max(left, bounds[0] - 2), x1 = std::min<int64_t>(left + width, bounds[2] + 2);
    const int64_t y0 = std::max(top, bounds[1] - 2), y1 = std::min<int64_t>(top + height, bounds[3] + 2);
    // Along a row the map's numerators and denominator step by constants.
    const double* m = toPicture.m;
    for (int64_t y = y0; y < y1; ++y) {
        float* row = out + static_cast<size_t>(y - top) * width * n;
        const double py = static_cast<double>(y) + 0.5, px = static_cast<double>(x0) + 0.5;
        double nu = m[0] * px + m[1] * py + m[2], nv = m[3] * px + m[4] * py + m[5], w = m[6] * px + m[7] * py + m[8];
        for (int64_t x = x0; x < x1; ++x, nu += m[0], nv += m[3], w += m[6]) {
            if (!(std::fabs(w) > 1e-12))
                continue;
            const double r = 1 / w, u = nu * r, v = nv * r;
            const double j[4] = {(m[0] - u * m[6]) * r, (m[1] - u * m[7]) * r, (m[3] - v * m[6]) * r,
                                 (m[4] - v * m[7]) * r};
            sample(picture, u, v, j, row + static_cast<size_t>(x - left) * n);
        }
    }
    return psd::Result::Ok;
}

}  // namespace render
