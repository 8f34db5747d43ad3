/*
 * Turns the fill, shape and vector-mask settings of a layered document into flat polygons and
 * colours, then rasterises them into per-pixel coverage. readFills runs first and fills one shared
 * FillSet, in which fills point into common arrays of subpaths, points, gradients and stops by
 * index, so entries may be rolled back from the end but not reordered. fillCoverage then computes
 * the painted area for a window of rows, adding signed edge areas and combining subpaths.
 * strokeCoverage works from distances to the same polygons and needs the area fillCoverage gave
 * for the same window.
 */
#include "render/fill_layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "psd/field_reader.h"
#include "psd/descriptor.h"
#include "psd/descriptor_blocks.h"
#include "psd/descriptor_colour.h"
#include "render/layer_stack.h"
#include "render/working_colour.h"

namespace render {

namespace {

// ---- the SoCo block: a version, then a descriptor holding 'Clr ' ----------

bool readColour(psd::ByteSource& source, const psd::TaggedBlock& block, psd::DescriptorColour* colour)
{
    psd::Descriptor settings;
    return psd::readBlockDescriptor(source, block, &settings) == FLT_SUCCESS &&
           psd::readDescriptorColour(settings.root()["Clr "], colour);
}

// ---- vector masks ----------------------------------------------------------

constexpr size_t kPathRecord = 26;
// Points a document's vector masks may flatten into, at most, in all.
constexpr size_t kMaxPoints = size_t{1} << 20;
// A curve is flattened into segments no farther than this from it (pixels).
constexpr float kFlatness = 0.05f;

// The three points follow the order of the six integers in a knot record, so readVectorMask can
// fill a knot straight from them.
struct Knot {
    PathPoint preceding, anchor, leaving;
};

// Coordinates are fixed point with 24 fraction bits, as a share of the canvas: 8388608 is 0.5,
// which on a canvas 1000 wide gives x = 500. The division is done in double because a float cannot
// hold all 32 bits. Values are not clamped, so points may lie outside the canvas.
PathPoint pointAt(int32_t vertical, int32_t horizontal, const psd::Header& header)
{
    return {static_cast<float>(horizontal / 16777216.0 * header.width),
            static_cast<float>(vertical / 16777216.0 * header.height)};
}

// False means either that the shared limit is reached or that the array could not grow; callers
// treat both as an undrawable mask.
bool pushPoint(FillSet* set, PathPoint p)
{
    return set->points.size() < kMaxPoints && set->points.push(p);
}

// The segment from knot a to knot b into points (b's anchor last; a's is
// already there).
bool flattenSegment(FillSet* set, const Knot& a, const Knot& b)
{
    // The largest second difference of the control points bounds how far the curve bends from its
    // chords. With n equal steps the error is at most 0.75 * dd / n^2, which is solved here for n.
    // For dd = 10, 0.75 * 10 / 0.05 = 150, whose root is 12.2, so 13 segments are used. The cap of
    // 256 bounds the points one curve can cost, and beyond it the flatness limit no longer
    // decides.
    const PathPoint p0 = a.anchor, p1 = a.leaving, p2 = b.preceding, p3 = b.anchor;
    const float ddx = std::max(std::fabs(p0.x - 2 * p1.x + p2.x), std::fabs(p1.x - 2 * p2.x + p3.x));
    const float ddy = std::max(std::fabs(p0.y - 2 * p1.y + p2.y), std::fabs(p1.y - 2 * p2.y + p3.y));
    const float dd = std::sqrt(ddx * ddx + ddy * ddy);
    const int n = dd <= 0 ? 1 : std::clamp(static_cast<int>(std::ceil(std::sqrt(0.75f * dd / kFlatness))), 1, 256);
    // Starting at 1 avoids repeating a's anchor. At i = n, t is exactly 1 and the weights are 0,
    // 0, 0, 1, so the last point is b's anchor without rounding drift.
    for (int i = 1; i <= n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(n), u = 1 - t;
        const float w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
        if (!pushPoint(set, {w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x,
                             w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y}))
            return false;
    }
    return true;
}

// The vector mask's path records into the fill's subpaths. False when the
// records cannot be read or flattened (the fill is then not drawn).
bool readVectorMask(psd::ByteSource& source, const psd::TaggedBlock& block, const psd::Header& header, LayerFill* fill,
                    FillSet* set)
{
    psd::FieldReader in(source, block.data);
    in.skip(4);  // version
    const uint32_t flags = in.u32();
    if (in.failed())
        return false;
    // Returning before vectorMask is set is what tells readFills that a readable mask is switched
    // off.
    if (flags & 0x04)
        return true;  // disabled: the fill covers the canvas
    fill->vectorMask = true;
    fill->invert = (flags & 0x01) != 0;
    fill->firstSubpath = static_cast<uint32_t>(set->subpaths.size());

    // The first knot is kept for the whole subpath because the closing curve needs its incoming
    // handle as well as its anchor.
    Knot first{}, previous{};
    uint32_t knotsLeft = 0, knotsSeen = 0;
    FillSubpath current;
    // Runs when the next subpath starts and once more after the loop. With no knots seen it does
    // nothing, so the first call is harmless and a subpath without knots leaves no entry.
    auto closeSubpath = [&]() -> bool {
        if (knotsSeen == 0)
            return true;
        // Open subpaths (selector 3) are closed too, as filling needs a closed outline. The first
        // anchor is thus stored twice, at the start and at the end, and the wrap-around edge in
        // the later loops has no length.
        if (!flattenSegment(set, previous, first))  // back to the first knot
            return false;
        current.pointCount = static_cast<uint32_t>(set->points.size()) - current.firstPoint;
        // The row span lets the rasterisers skip a whole subpath without looking at its points.
        current.top = INFINITY, current.bottom = -INFINITY;
        for (uint32_t p = 0; p < current.pointCount; ++p) {
            current.top = std::min(current.top, set->points[current.firstPoint + p].y);
            current.bottom = std::max(current.bottom, set->points[current.firstPoint + p].y);
        }
        knotsSeen = 0;
        return set->subpaths.push(current);
    };
    // Every branch consumes the 24 bytes after the selector, which keeps the reader aligned on
    // 26-byte records. A tail shorter than one record is ignored.
    while (in.remaining() >= kPathRecord && !in.failed()) {
        const uint16_t selector = in.u16();
        if (selector == 0 || selector == 3) {
            if (!closeSubpath())
                return false;
            // The announced knot count is an upper limit: a knot beyond it fails the mask, while
            // fewer knots than announced are accepted.
            knotsLeft = in.u16();
            current = FillSubpath{};
            current.operation = in.i16();
            current.firstPoint = static_cast<uint32_t>(set->points.size());
            in.skip(20);
        } else if (selector == 1 || selector == 2 || selector == 4 || selector == 5) {
            int32_t v[6];
            for (int32_t& value : v)
                value = in.i32();
            const Knot knot{pointAt(v[0], v[1], header), pointAt(v[2], v[3], header), pointAt(v[4], v[5], header)};
            if (knotsLeft == 0)
                return false;  // a knot outside any subpath
            --knotsLeft;
            // A first knot has no segment yet, so its anchor alone opens the polygon; each later
            // knot adds the curve from the one before.
            if (knotsSeen == 0) {
                first = knot;
                if (!pushPoint(set, knot.anchor))
                    return false;
            } else if (!flattenSegment(set, previous, knot)) {
                return false;
            }
            previous = knot;
            ++knotsSeen;
        } else if (selector == 8) {
            fill->startFull = in.u16() != 0;
            in.skip(22);
        } else {
            in.skip(24);  // fill rule and clipboard records
        }
    }
    // The read check comes first so that a subpath built from failed reads is not closed and
    // stored. The last subpath has no following record to close it, hence the call here.
    if (in.failed() || !closeSubpath())
        return false;
    fill->subpathCount = static_cast<uint32_t>(set->subpaths.size()) - fill->firstSubpath;
    return true;
}

// The box around every point of a fill's subpaths, unclipped: x0, y0, x1, y1
// (infinities the wrong way round when there is no point).
struct PathBounds {
    // Starting with the infinities reversed lets the first point set all four sides. The negated
    // comparisons in empty() also catch NaN, and a box without width or height counts as empty.
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    bool empty() const { return !(x0 < x1) || !(y0 < y1); }
};

// Works on flattened points, so the box fits the drawn outline and is not widened by curve handles
// lying outside it.
PathBounds pathBoundsOf(const FillSet& set, const LayerFill& fill)
{
    PathBounds b;
    for (uint32_t s = 0; s < fill.subpathCount; ++s) {
        const FillSubpath& sub = set.subpaths[fill.firstSubpath + s];
        for (uint32_t p = 0; p < sub.pointCount; ++p) {
            const PathPoint& point = set.points[sub.firstPoint + p];
            b.x0 = std::min(b.x0, point.x), b.x1 = std::max(b.x1, point.x);
            b.y0 = std::min(b.y0, point.y), b.y1 = std::max(b.y1, point.y);
        }
    }
    return b;
}

// The part of the canvas a fill can cover: its paths' bounds, unless the
// mask starts full or is inverted.
psd::Rect boundsOf(const FillSet& set, const LayerFill& fill, const psd::Header& header)
{
    const psd::Rect canvas{0, 0, static_cast<int32_t>(header.height), static_cast<int32_t>(header.width)};
    // These cases can colour pixels outside the paths. The test of startFull together with no
    // subpaths mirrors the starting value in fillCoverage, so the two must change together.
    if (!fill.vectorMask || fill.invert || (fill.startFull && fill.subpathCount == 0))
        return canvas;
    // fillCoverage begins with a full mask when the first operation subtracts or intersects. For
    // subtraction that leaves everything outside the path covered; for intersection the canvas is
    // merely a generous bound.
    if (fill.subpathCount > 0 && (set.subpaths[fill.firstSubpath].operation == 2 ||
                                  set.subpaths[fill.firstSubpath].operation == 3))
        return canvas;
    const PathBounds b = pathBoundsOf(set, fill);
    if (b.empty())
        return psd::Rect{};
    psd::Rect r;
    // Edges round outward so partly covered pixels are kept: 10.2 to 19.5 becomes columns 10 to
    // 20. Clamping in double before the cast keeps far-off points within the integer's range.
    r.left = static_cast<int32_t>(std::clamp<double>(std::floor(b.x0), 0, header.width));
    r.right = static_cast<int32_t>(std::clamp<double>(std::ceil(b.x1), 0, header.width));
    r.top = static_cast<int32_t>(std::clamp<double>(std::floor(b.y0), 0, header.height));
    r.bottom = static_cast<int32_t>(std::clamp<double>(std::ceil(b.y1), 0, header.height));
    return r.empty() ? psd::Rect{} : r;
}

// The box a gradient is laid over: the layer's bounds (its vector mask's
// paths, unclipped) when it is aligned with the layer and has them, the
// canvas otherwise.
void gradientBox(const FillSet& set, const LayerFill& fill, const psd::Header& header, bool alignWithLayer,
                 double box[4])
{
    // The canvas is written first and replaced only when the paths give a usable box, so each
    // early exit leaves valid values.
    box[0] = 0, box[1] = 0, box[2] = header.width, box[3] = header.height;
    if (!alignWithLayer || !fill.vectorMask || fill.invert || fill.subpathCount == 0)
        return;
    if (const PathBounds b = pathBoundsOf(set, fill); !b.empty())
        box[0] = b.x0, box[1] = b.y0, box[2] = b.x1, box[3] = b.y1;
}

// ---- coverage --------------------------------------------------------------

// Adds the signed area of a segment lying within one row and within columns
// [0, width] to `acc` (width + 2 entries), so that the running sum of acc
// is the coverage, as font rasterizers accumulate it.
void accumulateInRow(float* acc, float xa, float xb, float d)
{
    // A segment of signed height d leaves part of d in the columns it crosses and the rest in the
    // next, so every pixel to its right sums to d. From x = 0.5 to 2.5 with d = 1, the entries are
    // 0.0625, 0.4375, 0.4375 and 0.0625, and the running sum is 0.0625, 0.5, 0.9375 and 1.
    const float x0 = std::min(xa, xb), x1 = std::max(xa, xb);
    const auto i0 = static_cast<int64_t>(std::floor(x0));
    // Within one column the area depends on the mean x alone: from 2.25 to 2.75, xm is 0.5 and d
    // is split evenly between entries 2 and 3.
    if (x1 <= static_cast<float>(i0 + 1)) {
        const float xm = 0.5f * (xa + xb) - static_cast<float>(i0);
        acc[i0] += d * (1 - xm);
        acc[i0 + 1] += d * xm;
        return;
    }
    // s is the share of the height spent per column. The first and last columns are partly crossed
    // and get triangle areas a0 and am; full columns between them differ by s from one to the
    // next.
    const float s = 1 / (x1 - x0);
    const float x0f = x0 - static_cast<float>(i0);
    const float a0 = 0.5f * s * (1 - x0f) * (1 - x0f);
    const auto i1 = static_cast<int64_t>(std::ceil(x1));
    const float x1f = x1 - static_cast<float>(i1) + 1;
    const float am = 0.5f * s * x1f * x1f;
    acc[i0] += d * a0;
    // With two columns there is no full one between them, so the middle entry takes whatever the
    // two triangles leave of d.
    if (i1 == i0 + 2) {
        acc[i0 + 1] += d * (1 - a0 - am);
    } else {
        const float a1 = s * (1.5f - x0f);
        acc[i0 + 1] += d * (a1 - a0);
        for (int64_t k = i0 + 2; k < i1 - 1; ++k)
            acc[k] += d * s;
        const float a2 = a1 + static_cast<float>(i1 - i0 - 3) * s;
        acc[i1 - 1] += d * (1 - a2 - am);
    }
    acc[i1] += d * am;
}

// The part of segment a-b within row [y, y + 1), with x relative to the
// window's left edge: left of the window it counts as lying on its edge,
// right of it not at all.
void accumulateSegment(float* acc, float width, PathPoint a, PathPoint b, float y)
{
    // A level edge adds no area, and letting it through would divide by zero in the slope.
    if (a.y == b.y)
        return;
    const float top = std::max(std::min(a.y, b.y), y), bottom = std::min(std::max(a.y, b.y), y + 1);
    if (top >= bottom)
        return;
    const float dxdy = (b.x - a.x) / (b.y - a.y);
    float xa = a.x + (top - a.y) * dxdy, xb = a.x + (bottom - a.y) * dxdy;
    // Downward edges add and upward ones subtract, so the left and right sides of a shape cancel
    // beyond it.
    const float sign = b.y > a.y ? 1.0f : -1.0f;
    float ya = top, yb = bottom;
    // The y values are swapped along with x so that yAt still interpolates the same line; the
    // direction is already held in sign.
    if (xa > xb) {
        std::swap(xa, xb);
        std::swap(ya, yb);
    }
    // Pieces left of 0, inside, right of width, along x.
    auto yAt = [&](float x) { return ya + (x - xa) / (xb - xa) * (yb - ya); };
    // An edge left of the window still covers everything to its right, so its full height goes
    // into column 0. Dropping it would leave a shape that began outside the window empty.
    if (xb <= 0) {
        acc[0] += sign * (bottom - top);
        return;
    }
    // Coverage spreads rightward from an edge, so one past the right side cannot affect the
    // window.
    if (xa >= width)
        return;
    float from = xa, fromY = ya, to = xb, toY = yb;
    // The part left of 0 is charged to column 0 and the rest starts at the edge. A segment from x
    // = -1 to 1 over a full row gives 0.5 to column 0 directly and 0.5 to the in-window part.
    if (xa < 0) {
        const float y0 = yAt(0);
        acc[0] += sign * std::fabs(y0 - ya);
        from = 0, fromY = y0;
    }
    if (xb > width) {
        toY = yAt(width);
        to = width;
    }
    accumulateInRow(acc, from, to, sign * std::fabs(toY - fromY));
}

// One subpath's coverage of row y over the window, into `row` (width values).
void subpathRow(const FillSet& set, const FillSubpath& sub, float y, float left, int64_t width, float* acc, float* row)
{
    // The row buffer is reused for each subpath, so even a skipped one must clear it before the
    // caller merges it.
    if (sub.bottom <= y || sub.top >= y + 1) {
        std::fill(row, row + width, 0.0f);
        return;
    }
    std::fill(acc, acc + width + 2, 0.0f);
    const float w = static_cast<float>(width);
    for (uint32_t p = 0; p < sub.pointCount; ++p) {
        PathPoint a = set.points[sub.firstPoint + p];
        PathPoint b = set.points[sub.firstPoint + (p + 1) % sub.pointCount];
        // Edges wholly above or below the row are dropped. Edges off to the left must not be
        // culled here, because accumulateSegment needs them for column 0.
        if ((a.y < y && b.y < y) || (a.y >= y + 1 && b.y >= y + 1))
            continue;
        a.x -= left, b.x -= left;
        accumulateSegment(acc, w, a, b, y);
    }
    float sum = 0;
    for (int64_t x = 0; x < width; ++x) {
        sum += acc[x];
        // The absolute value makes the drawing direction of an outline irrelevant. The limit of 1
        // keeps areas wound twice the same way, where the sum reaches 2, simply full.
        row[x] = std::min(1.0f, std::fabs(sum));
    }
}

// ---- the stroke of a shape (vstk) -------------------------------------------

// The stroke's settings: enabled, its width (pixels, or points at the
// document's resolution), alignment, opacity and a solid colour. False for
// a stroke this renderer does not draw (a gradient or pattern in it).
bool readStroke(psd::ByteSource& source, const psd::TaggedBlock& block, uint16_t mode, LayerFill* fill)
{
    psd::Descriptor settings;
    if (psd::readBlockDescriptor(source, block, &settings) != FLT_SUCCESS)
        return false;
    const psd::DescriptorValue root = settings.root();
    // Read before the early return because a shape may have its fill switched off whether or not
    // it has a stroke.
    fill->fillEnabled = root["fillEnabled"].boolean(true);
    if (!root["strokeEnabled"].boolean(false))
        return true;
    const psd::DescriptorValue width = root["strokeStyleLineWidth"];
    // NaN stands for an absent width and is rejected by the finite test below. Points are scaled
    // by the resolution: 3 points at 144 per inch is 3 * 144 / 72 = 6 pixels.
    double pixels = width.number(NAN);
    if (width.unit() == "#Pnt")
        pixels *= root["strokeStyleResolution"].number(72) / 72.0;
    if (!std::isfinite(pixels) || pixels < 0 || pixels > 10000)
        return false;
    const std::string_view alignment = root["strokeStyleLineAlignment"].enumValue();
    fill->strokeAlignment = alignment == "strokeStyleAlignInside" ? 0 : alignment == "strokeStyleAlignOutside" ? 2 : 1;
    fill->strokeOpacity = static_cast<float>(std::clamp(root["strokeStyleOpacity"].number(100), 0.0, 100.0) / 100.0);
    psd::DescriptorColour colour;
    if (!psd::readDescriptorColour(root["strokeStyleContent"]["Clr "], &colour) ||
        !workingColour(colour, mode, fill->strokeColour))
        return false;
    // A width of zero turns the stroke off but still succeeds, so the layer keeps its fill.
    fill->stroke = pixels > 0;
    fill->strokeWidth = static_cast<float>(pixels);
    return true;
}

// The squared distance from (px, py) to the segment a-b.
inline float squaredDistance(float px, float py, PathPoint a, PathPoint b)
{
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float length = dx * dx + dy * dy;
    // t is the nearest position along the line, held to the segment's ends, which is what rounds
    // joins. A zero-length segment, such as the closing one, falls back to the distance to its
    // point.
    float t = length > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / length : 0;
    t = std::clamp(t, 0.0f, 1.0f);
    const float ex = a.x + t * dx - px, ey = a.y + t * dy - py;
    return ex * ex + ey * ey;
}

}  // namespace

int32_t readFills(psd::ByteSource& source, const psd::Document& document, FillSet* set)
{
    set->fills.clear();
    set->subpaths.clear();
    set->points.clear();
    set->gradients.clear();
    set->stops.clear();
    const size_t records = document.layers.size();
    // When a record has both tags, vmsk wins.
    const auto vectorMaskOf = [&](const psd::LayerRecord& record) {
        const psd::TaggedBlock* block = document.findTag(record, {'v', 'm', 's', 'k'});
        return block ? block : document.findTag(record, {'v', 's', 'm', 's'});
    };
    // Layers of other kinds whose vector mask no stored channel holds
    // rasterised (channel -2 rendered from other data): the mask is drawn
    // from its paths.
    const auto drawnMask = [&](const psd::LayerRecord& record) {
        if (record.kind == psd::LayerKind::Fill || record.kind == psd::LayerKind::Shape ||
            record.kind == psd::LayerKind::GroupEnd || !vectorMaskOf(record))
            return false;
        if (record.mask.present && (record.mask.flags & 0x08) != 0)
            for (const psd::ChannelEntry& channel : document.channelsOf(record))
                if (channel.id == -2)
                    return false;
        return true;
    };
    bool any = false;
    for (const psd::LayerRecord& record : document.layers)
        any = any || record.kind == psd::LayerKind::Fill || record.kind == psd::LayerKind::Shape || drawnMask(record);
    // The fills array stays empty here, and the lookups in FillSet then answer null for every
    // record.
    if (!any)
        return FLT_SUCCESS;
    // One entry per layer record lets the record index serve directly as the fill index.
    if (!set->fills.grow(records))
        return FLT_ERR_NO_MEMORY;
    for (size_t r = 0; r < records; ++r) {
        const psd::LayerRecord& record = document.layers[r];
        if (drawnMask(record)) {
            LayerFill mask;
            // The sizes are noted so that a mask failing halfway can be cut off the ends of the
            // shared arrays.
            const size_t points = set->points.size(), subpaths = set->subpaths.size();
            if (readVectorMask(source, *vectorMaskOf(record), document.header, &mask, set) && mask.vectorMask) {
                mask.maskOnly = true;
                set->fills[r] = mask;
            } else {
                set->points.shrink(points);
                set->subpaths.shrink(subpaths);
            }
            continue;
        }
        if (record.kind != psd::LayerKind::Fill && record.kind != psd::LayerKind::Shape)
            continue;
        const psd::TaggedBlock* solid = document.findTag(record, {'S', 'o', 'C', 'o'});
        // The gradient is looked for only without a solid colour, so a non-null gradientBlock
        // later tells the two kinds apart.
        const psd::TaggedBlock* gradientBlock = solid ? nullptr : document.findTag(record, {'G', 'd', 'F', 'l'});
        psd::DescriptorColour colour;
        LayerFill fill;
        GradientFill gradient;
        // A gradient's stops are stored before the mask and stroke are read, so a failure in
        // either has to remove them as well.
        const size_t stops = set->stops.size();
        if (solid) {
            if (!readColour(source, *solid, &colour) || !workingColour(colour, document.header.mode, fill.colour))
                continue;
        } else if (!gradientBlock || !readGradient(source, *gradientBlock, document.header.mode, &gradient, &set->stops)) {
            continue;
        }
        const psd::TaggedBlock* vector = document.findTag(record, {'v', 'm', 's', 'k'});
        if (!vector)
            vector = document.findTag(record, {'v', 's', 'm', 's'});
        const size_t points = set->points.size(), subpaths = set->subpaths.size();
        if (vector && !readVectorMask(source, *vector, document.header, &fill, set)) {
            set->points.shrink(points);
            set->subpaths.shrink(subpaths);
            set->stops.shrink(stops);
            continue;
        }
        const psd::TaggedBlock* stroke = document.findTag(record, {'v', 's', 't', 'k'});
        // A stroke follows the mask's paths, so it is ignored without an active mask. A stroke
        // that cannot be drawn drops the whole layer rather than showing its fill alone.
        if (stroke && fill.vectorMask && !readStroke(source, *stroke, document.header.mode, &fill)) {
            set->points.shrink(points);
            set->subpaths.shrink(subpaths);
            set->stops.shrink(stops);
            continue;
        }
        if (gradientBlock) {
            // Placement has to wait until the mask is read, since a layer-aligned gradient takes
            // its box from the paths.
            double box[4];
            gradientBox(*set, fill, document.header, gradient.alignWithLayer, box);
            placeGradient(&gradient, box);
            fill.gradient = true;
            fill.gradientIndex = static_cast<uint32_t>(set->gradients.size());
            if (!set->gradients.push(gradient))
                return FLT_ERR_NO_MEMORY;
        } else {
            fill.solid = true;
        }
        fill.bounds = boundsOf(*set, fill, document.header);
        if (fill.stroke && fill.strokeAlignment != 0 && !fill.bounds.empty()) {
            // Past the paths by the part of the stroke outside them.
            const auto reach = static_cast<int32_t>(std::ceil(fill.strokeAlignment == 2 ? fill.strokeWidth
                                                                                         : fill.strokeWidth / 2)) + 1;
            // A centred stroke reaches out by half its width and an outside one by all of it, plus
            // a pixel for the soft edge: a width of 5 gives 4 or 6. The right and bottom sums are
            // made in 64 bits so they cannot overflow before being cut to the canvas.
            fill.bounds.left = std::max<int32_t>(0, fill.bounds.left - reach);
            fill.bounds.top = std::max<int32_t>(0, fill.bounds.top - reach);
            fill.bounds.right = static_cast<int32_t>(std::min<int64_t>(document.header.width, int64_t{fill.bounds.right} + reach));
            fill.bounds.bottom = static_cast<int32_t>(std::min<int64_t>(document.header.height, int64_t{fill.bounds.bottom} + reach));
        }
        // Stored last, so a layer abandoned on any earlier step does not leave a half-filled
        // entry.
        set->fills[r] = fill;
    }
    return FLT_SUCCESS;
}

void fillCoverage(const FillSet& set, const LayerFill& fill, int64_t top, int64_t rows, int64_t left, int64_t right,
                  float* coverage, float* scratch)
{
    const int64_t width = right - left;
    if (!fill.vectorMask) {
        std::fill(coverage, coverage + rows * width, 1.0f);
        return;
    }
    float* acc = scratch;                 // width + 2
    float* plane = acc + width + 2;       // a group's coverage of the row
    float* subpath = plane + width;       // one subpath's
    for (int64_t r = 0; r < rows; ++r) {
        float* mask = coverage + r * width;
        const float y = static_cast<float>(top + r);
        std::fill(mask, mask + width, fill.startFull && fill.subpathCount == 0 ? 1.0f : 0.0f);
        // The loop has no step of its own: the inner do loop advances s past each group, at least
        // by one.
        for (uint32_t s = 0; s < fill.subpathCount;) {
            // A group: a subpath and those merged with it (operation -1),
            // each filled over the others.
            const bool first = s == 0;
            // The first member decides how the whole group is combined; the -1 of the others
            // merely attaches them.
            const int16_t operation = set.subpaths[fill.firstSubpath + s].operation;
            std::fill(plane, plane + width, 0.0f);
            do {
                subpathRow(set, set.subpaths[fill.firstSubpath + s], y, static_cast<float>(left), width, acc,
                           subpath);
                // Merging keeps soft edges in proportion: two halves give 0.5 + 0.5 - 0.25 = 0.75,
                // and a full pixel stays full.
                for (int64_t x = 0; x < width; ++x)
                    plane[x] = plane[x] + subpath[x] - plane[x] * subpath[x];
                ++s;
            } while (s < fill.subpathCount && set.subpaths[fill.firstSubpath + s].operation == -1);
            // Subtracting or intersecting first takes from everything.
            if (first && (operation == 2 || operation == 3))
                for (int64_t x = 0; x < width; ++x)
                    mask[x] = 1 - mask[x];
            for (int64_t x = 0; x < width; ++x) {
                const float m = mask[x], p = plane[x];
                // The formulas are set operations extended to partial coverage. Exclusion of 1 and
                // 0.25 gives 1 + 0.25 - 0.5 = 0.75, and of two full pixels 0. Unlisted operations,
                // including a leading -1, are drawn as a union.
                switch (operation) {
                case 0:
                    mask[x] = m + p - 2 * m * p;
                    break;
                case 2:
                    mask[x] = std::max(0.0f, m - p);
                    break;
                case 3:
                    mask[x] = m * p;
                    break;
                default:
                    mask[x] = m + p - m * p;
                    break;
                }
            }
        }
        // Inversion comes after every group is combined, as it applies to the finished mask and
        // not to single subpaths.
        for (int64_t x = 0; x < width; ++x) {
            const float m = std::clamp(mask[x], 0.0f, 1.0f);
            mask[x] = fill.invert ? 1 - m : m;
        }
    }
}

void strokeCoverage(const FillSet& set, const LayerFill& fill, int64_t top, int64_t rows, int64_t left, int64_t right,
                    const float* area, float* stroke)
{
    const int64_t width = right - left;
    const float w = fill.strokeWidth;
    // How far from the path a pixel's centre may be and still be touched.
    const float reach = (fill.strokeAlignment == 1 ? w / 2 : w) + 1;
    // The extra pixel in reach exceeds the half pixel over which coverage fades, so the culling
    // below cannot cut a visible edge.
    for (int64_t r = 0; r < rows; ++r) {
        float* out = stroke + r * width;
        const float* inside = area + r * width;
        // Pixels no segment comes near keep infinity, which the clamps in the last pass turn into
        // zero coverage.
        std::fill(out, out + width, INFINITY);  // squared distances first
        const float cy = static_cast<float>(top + r) + 0.5f;
        for (uint32_t s = 0; s < fill.subpathCount; ++s) {
            const FillSubpath& sub = set.subpaths[fill.firstSubpath + s];
            if (sub.bottom < cy - reach || sub.top > cy + reach)
                continue;
            for (uint32_t p = 0; p < sub.pointCount; ++p) {
                const PathPoint a = set.points[sub.firstPoint + p];
                const PathPoint b = set.points[sub.firstPoint + (p + 1) % sub.pointCount];
                if (std::min(a.y, b.y) > cy + reach || std::max(a.y, b.y) < cy - reach)
                    continue;
                // The columns are limited to the window, which keeps x - left inside the row; a
                // segment beside the window gives an empty range.
                const auto x0 = std::max<int64_t>(left, static_cast<int64_t>(std::floor(std::min(a.x, b.x) - reach)));
                const auto x1 = std::min<int64_t>(right, static_cast<int64_t>(std::ceil(std::max(a.x, b.x) + reach)) + 1);
                for (int64_t x = x0; x < x1; ++x) {
                    float& d = out[x - left];
                    // The minimum runs over all segments of all subpaths, so overlapping pieces do
                    // not add up and darken the joins. Squares are compared so that one root per
                    // pixel is enough.
                    d = std::min(d, squaredDistance(static_cast<float>(x) + 0.5f, cy, a, b));
                }
            }
        }
        for (int64_t x = 0; x < width; ++x) {
            const float d = std::sqrt(out[x]);
            switch (fill.strokeAlignment) {
            case 0:  // inside: within the width, inside the paths
                // Coverage falls from 1 to 0 across one pixel centred on the stroke's edge: with w
                // = 4 and d = 3.8 it is 0.7. The minimum with the area then trims the side beyond
                // the path, keeping its antialiased edge.
                out[x] = std::min(inside[x], std::clamp(w - d + 0.5f, 0.0f, 1.0f));
                break;
            case 2:  // outside
                out[x] = std::min(1.0f - inside[x], std::clamp(w - d + 0.5f, 0.0f, 1.0f));
                break;
            default:
                // Centred strokes extend half the width each way and need no area: with w = 3 and
                // d = 1.25 the result is 1.5 - 1.25 + 0.5 = 0.75.
                out[x] = std::clamp(w / 2 - d + 0.5f, 0.0f, 1.0f);
                break;
            }
        }
    }
}

}  // namespace render
