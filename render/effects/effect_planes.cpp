/*
 * Numeric work on float planes for layer effects: box blurs, growing of coverage by distance, and
 * contour curves sampled into tables. A box is first turned into weights by boxKernel, which
 * boxAcross and boxDown then apply with running sums, so the cost of a pixel does not rise with
 * the width. Growing goes through nearestCovered, which finds nearest covered pixels column by
 * column and then row by row, and dilate turns those distances into new coverage. The working
 * memory comes from the caller and is overwritten on each call. Contours stand apart:
 * sampleContour tidies the stored points, then fills the table run by run.
 */
#include "render/effects/effect_planes.h"

#include <algorithm>
#include <cmath>

namespace render {

namespace {

// Contour points kept, at most (Photoshop's contour editor makes far fewer).
constexpr size_t kMaxContourPoints = 64;

// Marks "no point" in squared distances. It is far above any real one and still fits a float, as
// scratch.squared stores it.
constexpr double kFar = 1e30;

// The lower envelope of the parabolas (q - p)^2 + f[p] over one line of `n`
// values (f = kFar where nothing is): minima[q] gets the least value at q
// and sites[q] the p it comes from, -1 where there is none.
void lowerEnvelope(const double* f, int64_t n, double* minima, int64_t* sites, int64_t* envelope, double* bounds)
{
    // envelope[0..k] holds the parabolas still in play, left to right, and bounds[i] is where
    // envelope[i] starts to be the least. With f = {0, kFar, 1} the parabolas of 0 and 2 cross at
    // (1 + 4 - 0) / 4 = 1.25, so q = 1 takes site 0 and q = 2 takes site 2.
    int64_t k = -1;
    for (int64_t q = 0; q < n; ++q) {
        if (f[q] >= kFar)
            continue;
        const auto qd = static_cast<double>(q);
        double s = -kFar;
        while (k >= 0) {
            const auto p = static_cast<double>(envelope[k]);
            s = ((f[q] + qd * qd) - (f[envelope[k]] + p * p)) / (2.0 * (qd - p));
            if (s > bounds[k])
                break;
            // The new parabola passes below the top one before the top one's own start, so the top
            // one is nowhere the least. The first bound is -kFar, which stops the popping at the
            // last entry.
            --k;
        }
        ++k;
        envelope[k] = q;
        bounds[k] = k == 0 ? -kFar : s;
    }
    if (k < 0) {
        std::fill(minima, minima + n, kFar);
        std::fill(sites, sites + n, int64_t{-1});
        return;
    }
    int64_t j = 0;
    for (int64_t q = 0; q < n; ++q) {
        // j only moves forward, which keeps the walk linear. At an exact tie the left site stays.
        while (j < k && bounds[j + 1] < static_cast<double>(q))
            ++j;
        const auto d = static_cast<double>(q - envelope[j]);
        minima[q] = d * d + f[envelope[j]];
        sites[q] = envelope[j];
    }
}

// A natural cubic spline through points[0..n) (inputs increasing), sampled
// over the table entries its inputs span.
void splineRun(const ContourPoint* points, size_t n, Contour* out)
{
    const auto entry = [](double input) { return input / 255.0 * (kContourSamples - 1); };
    if (n == 2) {
        const double x0 = entry(points[0].input), x1 = entry(points[1].input);
        for (int i = static_cast<int>(std::ceil(x0)); i <= static_cast<int>(std::floor(x1)); ++i) {
            const double t = x1 > x0 ? (i - x0) / (x1 - x0) : 0.0;
            out->value[i] = static_cast<float>((points[0].output + (points[1].output - points[0].output) * t) / 255.0);
        }
        return;
    }
    // Second derivatives by the tridiagonal system of a natural spline.
    double second[kMaxContourPoints] = {}, work[kMaxContourPoints] = {};
    // Forward sweep: until the back substitution below, second[i] holds the elimination factor and
    // work[i] the reduced right-hand side. Inputs must differ, or h0 or h1 would be a zero
    // divisor; sampleContour sees to that.
    for (size_t i = 1; i + 1 < n; ++i) {
        const double h0 = points[i].input - points[i - 1].input, h1 = points[i + 1].input - points[i].input;
        const double p = h0 / (h0 + h1);
        const double q = p * second[i - 1] + 2.0;
        second[i] = (p - 1.0) / q;
        const double slope = (points[i + 1].output - points[i].output) / h1 -
                             (points[i].output - points[i - 1].output) / h0;
        work[i] = (6.0 * slope / (h0 + h1) - p * work[i - 1]) / q;
    }
    second[n - 1] = 0.0;
    for (size_t i = n - 1; i-- > 0;)
        second[i] = second[i] * second[i + 1] + work[i];
    size_t segment = 0;
    const int first = static_cast<int>(std::ceil(entry(points[0].input)));
    const int last = static_cast<int>(std::floor(entry(points[n - 1].input)));
    for (int i = first; i <= last; ++i) {
        const double x = i * 255.0 / (kContourSamples - 1);
        while (segment + 2 < n && x > points[segment + 1].input)
            ++segment;
        const ContourPoint& a = points[segment];
        const ContourPoint& b = points[segment + 1];
        const double h = b.input - a.input;
        const double t = (x - a.input) / h, u = 1.0 - t;
        // The cubic terms vanish at t = 0 and t = 1, so the curve meets its points. For (0, 0),
        // (127.5, 255), (255, 0) the middle second derivative is about -0.047, and x = 63.75 gives
        // 127.5 + 47.8 = 175.3.
        const double y = u * a.output + t * b.output +
                         ((u * u * u - u) * second[segment] + (t * t * t - t) * second[segment + 1]) * h * h / 6.0;
        // A spline can overshoot its points' outputs, hence the clamp; the straight run above
        // cannot.
        out->value[i] = static_cast<float>(std::clamp(y / 255.0, 0.0, 1.0));
    }
}

}  // namespace

BoxKernel boxKernel(float width)
{
    BoxKernel box;
    // Written as a negation so that a NaN width returns here too.
    if (!(width > 1.0f))
        return box;  // a pixel wide, or less: the plane as it is
    const double radius = (static_cast<double>(width) - 1.0) / 2.0;
    box.whole = static_cast<int32_t>(std::floor(radius));
    box.endWeight = static_cast<float>(radius - box.whole);
    box.reach = box.whole + (box.endWeight > 0.0f ? 1 : 0);
    // The weights add up to the width, so a flat area keeps its value. Width 4 gives radius 1.5:
    // whole 1, endWeight 0.5, reach 2, scale 1 / (3 + 1).
    box.scale = static_cast<float>(1.0 / (2.0 * box.whole + 1.0 + 2.0 * box.endWeight));
    return box;
}

// Each input row must hold columns + 2 * reach values, with output j centred on input j + reach.
// The output must not overlay the input: when endWeight is 0, x[j] is taken off the sum after o[j]
// is written.
void boxAcross(const float* in, size_t inStride, float* out, size_t outStride, int64_t rows, int64_t columns,
               const BoxKernel& box)
{
    const int64_t k = box.whole, e = box.reach;
    const double end = box.endWeight, scale = box.scale;
    for (int64_t y = 0; y < rows; ++y) {
        const float* x = in + static_cast<size_t>(y) * inStride;
        float* o = out + static_cast<size_t>(y) * outStride;
        // Output j reads inputs [j, j + 2e]; those of full weight are [j + e - k, j + e + k].
        double sum = 0;
        for (int64_t i = e - k; i <= e + k; ++i)
            sum += x[i];
        for (int64_t j = 0; j < columns; ++j) {
            double value = sum;
            if (end > 0)
                value += end * (static_cast<double>(x[j]) + x[j + 2 * e]);
            o[j] = static_cast<float>(value * scale);
            // No step after the last output: with endWeight 0 it would read one value past the
            // row's columns + 2 * reach.
            if (j + 1 < columns)
                sum += static_cast<double>(x[j + e + k + 1]) - x[j + e - k];
        }
    }
}

// The same box down the columns, with one running sum per column in `sums` (room for `columns`
// values), so that memory is walked row by row. The input must hold rows + 2 * reach rows.
void boxDown(const float* in, size_t inStride, float* out, size_t outStride, int64_t rows, int64_t columns,
             const BoxKernel& box, double* sums)
{
    const int64_t k = box.whole, e = box.reach;
    const double end = box.endWeight, scale = box.scale;
    const auto row = [&](int64_t i) { return in + static_cast<size_t>(i) * inStride; };
    std::fill(sums, sums + columns, 0.0);
    for (int64_t i = e - k; i <= e + k; ++i) {
        const float* r = row(i);
        for (int64_t c = 0; c < columns; ++c)
            sums[c] += r[c];
    }
    for (int64_t j = 0; j < rows; ++j) {
        float* o = out + static_cast<size_t>(j) * outStride;
        if (end > 0) {
            const float* a = row(j);
            const float* b = row(j + 2 * e);
            for (int64_t c = 0; c < columns; ++c)
                o[c] = static_cast<float>((sums[c] + end * (static_cast<double>(a[c]) + b[c])) * scale);
        } else {
            for (int64_t c = 0; c < columns; ++c)
                o[c] = static_cast<float>(sums[c] * scale);
        }
        if (j + 1 < rows) {
            const float* add = row(j + e + k + 1);
            const float* drop = row(j + e - k);
            for (int64_t c = 0; c < columns; ++c)
                sums[c] += static_cast<double>(add[c]) - drop[c];
        }
    }
}

// Gives each pixel the index (y * columns + x) of its nearest pixel above zero, and
// scratch.squared the squared distance to it; -1 and kFar where the plane has none. Indices are
// stored as int32_t, so the pixel count must fit one.
void nearestCovered(const float* plane, int64_t columns, int64_t rows, const DistanceScratch& scratch,
                    int32_t* nearest)
{
    const auto at = [columns](int64_t x, int64_t y) { return static_cast<size_t>(y * columns + x); };
    // Down each column the covered pixels are points: the nearest one is
    // found by a walk down and one back up.
    for (int64_t x = 0; x < columns; ++x) {
        int64_t last = -1;
        for (int64_t y = 0; y < rows; ++y) {
            if (plane[at(x, y)] > 0.0f)
                last = y;
            scratch.columnSite[at(x, y)] = static_cast<int32_t>(last);
        }
        last = -1;
        for (int64_t y = rows - 1; y >= 0; --y) {
            if (plane[at(x, y)] > 0.0f)
                last = y;
            int32_t& site = scratch.columnSite[at(x, y)];
            // Only a strictly nearer row below replaces the one above: with rows 0 and 4 covered,
            // row 2 keeps 0.
            if (last >= 0 && (site < 0 || last - y < y - site))
                site = static_cast<int32_t>(last);
        }
    }
    // Across each row: the nearest of the columns' nearest, by the lower
    // envelope of their parabolas.
    for (int64_t y = 0; y < rows; ++y) {
        for (int64_t x = 0; x < columns; ++x) {
            const int32_t site = scratch.columnSite[at(x, y)];
            const auto gap = static_cast<double>(y - site);
            scratch.values[x] = site < 0 ? kFar : gap * gap;
        }
        lowerEnvelope(scratch.values, columns, scratch.minima, scratch.sites, scratch.envelope, scratch.bounds);
        for (int64_t x = 0; x < columns; ++x) {
            const int64_t column = scratch.sites[x];
            if (column < 0) {
                nearest[at(x, y)] = -1;
                scratch.squared[at(x, y)] = static_cast<float>(kFar);
                continue;
            }
            // The envelope names the column and that column's own site gives the row. In a plane
            // 10 wide with only (3, 4) covered, pixel (0, 0) gets 4 * 10 + 3 = 43 and 9 + 16 = 25.
            nearest[at(x, y)] = static_cast<int32_t>(at(column, scratch.columnSite[at(column, y)]));
            scratch.squared[at(x, y)] = static_cast<float>(scratch.minima[x]);
        }
    }
}

void dilate(float* plane, int64_t columns, int64_t rows, float radius, const DistanceScratch& scratch,
            int32_t* nearest)
{
    nearestCovered(plane, columns, rows, scratch, nearest);
    const size_t count = static_cast<size_t>(rows * columns);
    // The nearest pixels' coverage is read before any is changed.
    for (size_t i = 0; i < count; ++i) {
        const int32_t site = nearest[i];
        if (site < 0) {
            scratch.squared[i] = 0.0f;
            continue;
        }
        const float grown = radius - std::sqrt(scratch.squared[i]) + plane[static_cast<size_t>(site)];
        scratch.squared[i] = std::clamp(grown, 0.0f, 1.0f);
    }
    for (size_t i = 0; i < count; ++i)
        plane[i] = std::max(plane[i], scratch.squared[i]);
}

void sampleContour(std::span<const ContourPoint> stored, Contour* out)
{
    // A straight ramp first, which is what remains when fewer than two usable points are left.
    for (int i = 0; i < kContourSamples; ++i)
        out->value[i] = static_cast<float>(i) / (kContourSamples - 1);
    ContourPoint points[kMaxContourPoints];
    size_t n = 0;
    for (const ContourPoint& p : stored) {
        if (n == kMaxContourPoints)
            break;
        if (!std::isfinite(p.input) || !std::isfinite(p.output))
            continue;
        points[n++] = {std::clamp(p.input, 0.0, 255.0), std::clamp(p.output, 0.0, 255.0), p.corner};
    }
    // Stable, so points of equal input stay in stored order and the last one stored wins below.
    std::stable_sort(points, points + n, [](const ContourPoint& a, const ContourPoint& b) { return a.input < b.input; });
    // Points at the same input: the last stands.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (kept > 0 && points[i].input - points[kept - 1].input < 1e-6)
            points[kept - 1] = points[i];
        else
            points[kept++] = points[i];
    }
    n = kept;
    if (n < 2)
        return;
    // Flat beyond the first and last points.
    const auto entry = [](double input) { return input / 255.0 * (kContourSamples - 1); };
    for (int i = 0; i < kContourSamples; ++i) {
        if (i < entry(points[0].input))
            out->value[i] = static_cast<float>(points[0].output / 255.0);
        if (i > entry(points[n - 1].input))
            out->value[i] = static_cast<float>(points[n - 1].output / 255.0);
    }
    size_t start = 0;
    for (size_t i = 1; i < n; ++i) {
        // A corner ends one spline and starts the next, so the slope may break there. With five
        // points and a corner at index 2, the runs are 0 to 2 and 2 to 4. The last point closes
        // its run whatever its flag.
        if (points[i].corner || i == n - 1) {
            splineRun(points + start, i - start + 1, out);
            start = i;
        }
    }
}

}  // namespace render
