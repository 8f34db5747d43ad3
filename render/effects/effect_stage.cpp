/*
 * Draws one band's part of a layer and its effects in private buffers, then writes the finished
 * rows to the destination. composite works out the rectangle to paint and has the layer's shape
 * read into shape_. For an effect, a coverage method derives a plane from that shape in coverage_,
 * and paint blends colour or gradient through it into below_ (beneath the layer) or inside_
 * (within it). A last pass joins the two by the shape. The buffers are reused from effect to
 * effect, so a coverage has to be painted before the next is built, and a stage serves one thread
 * at a time.
 */
#include "render/effects/effect_stage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "psd/try_result.h"
#include "render/band_compositor.h"
#include "render/blend_modes.h"

namespace render {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The order effects are drawn in inside the layer, bottom first.
constexpr EffectKind kInside[] = {EffectKind::PatternOverlay, EffectKind::GradientOverlay, EffectKind::ColourOverlay,
                                  EffectKind::Satin,          EffectKind::InnerGlow,       EffectKind::InnerShadow,
                                  EffectKind::Stroke,         EffectKind::Bevel};

// Where a shadow falls from its layer: away from the light, in whole pixels.
void shadowOffset(const LayerEffect& effect, int64_t* dx, int64_t* dy)
{
    // The angle points towards the light and y grows downwards, hence the opposite signs: light
    // from straight above (90 degrees) at distance 10 gives dx = 0 and dy = 10. Whole pixels let
    // the shape be read at the offset without resampling.
    const double angle = effect.angle * kPi / 180.0;
    *dx = static_cast<int64_t>(std::lround(-effect.distance * std::cos(angle)));
    *dy = static_cast<int64_t>(std::lround(effect.distance * std::sin(angle)));
}

// A block that is already large enough is left alone with its old contents, so callers have to
// fill it before they read it. One that grows may move, so a pointer from get() should be taken
// after the reserve.
template <typename T>
int32_t reserveBlock(psd::KernelBlock<T>& block, size_t count)
{
    if (block.size() >= count && block)
        return FLT_SUCCESS;
    // A count of zero is raised to one so that allocate is not asked for nothing.
    return block.allocate(std::max<size_t>(count, 1)) ? FLT_SUCCESS : FLT_ERR_NO_MEMORY;
}

}  // namespace

// Keeps a reference to the input and a pointer to its effect set, so both have to outlive the
// stage. A working pixel is its colour samples and one alpha: three colours make a stride of 4.
EffectStage::EffectStage(const RenderInput& input)
    : input_(input), set_(input.effects), colours_(colourSamplesOf(input.mode)), stride_(colourSamplesOf(input.mode) + 1)
{
}

int32_t EffectStage::reserve(psd::KernelBlock<float>& block, size_t count)
{
    return reserveBlock(block, count);
}

// An index past the table falls back to contour 0, the straight line, so the set has to hold at
// least that one.
const Contour& EffectStage::contourOf(const LayerEffect& effect) const
{
    return set_->contours[effect.contour < set_->contours.size() ? effect.contour : 0];
}

// Uses first_ as scratch, so callers reserve and fill first_ after this call. An area that does
// not fit in the window replaces it rather than extending it: what the old window held elsewhere
// is gone.
int32_t EffectStage::readShape(BandCompositor& compositor, const StackNode& layer, const Area& area)
{
    if (shapeRead_ && !(area.x0 < window_.x0 || area.y0 < window_.y0 || area.x1 > window_.x1 || area.y1 > window_.y1))
        return FLT_SUCCESS;
    window_ = area;
    PSD_TRY(reserve(shape_, window_.pixels()));
    // Cleared first because only the part within the layer's bounds is read below; the rest has to
    // count as uncovered.
    std::fill(shape_.get(), shape_.get() + window_.pixels(), 0.0f);
    const Area held{std::max(window_.x0, bounds_.x0), std::max(window_.y0, bounds_.y0),
                    std::min(window_.x1, bounds_.x1), std::min(window_.y1, bounds_.y1)};
    if (!held.empty()) {
        PSD_TRY(reserve(first_, held.pixels()));
        PSD_TRY(compositor.readLayer(layer, held.x0, held.x1, held.y0, held.y1, first_.get(), true));
        // The two planes differ in width, so rows are copied one by one. With window_.x0 = -8 and
        // held.x0 = 0, each row lands 8 floats in.
        for (int64_t y = held.y0; y < held.y1; ++y)
            std::memcpy(shape_.get() + static_cast<size_t>((y - window_.y0) * window_.width() + (held.x0 - window_.x0)),
                        first_.get() + static_cast<size_t>((y - held.y0) * held.width()),
                        static_cast<size_t>(held.width()) * sizeof(float));
    }
    shapeRead_ = true;
    return FLT_SUCCESS;
}

// Pixels outside window_ come out as 0, or 1 when inverse. That is right beyond the layer's
// bounds, but within them it would lose coverage, so a readShape over the area has to come first.
void EffectStage::copyShape(const Area& area, bool inverse, float* out) const
{
    for (int64_t y = area.y0; y < area.y1; ++y) {
        float* row = out + static_cast<size_t>((y - area.y0) * area.width());
        const bool inWindow = y >= window_.y0 && y < window_.y1;
        for (int64_t x = area.x0; x < area.x1; ++x) {
            float v = 0.0f;
            if (inWindow && x >= window_.x0 && x < window_.x1)
                v = shape_[static_cast<size_t>((y - window_.y0) * window_.width() + (x - window_.x0))];
            row[x - area.x0] = inverse ? 1.0f - v : v;
        }
    }
}

// Lends dilate its working arrays. Only the size of `area` matters here, and `plane` (first_ in
// both callers) must not be one of the blocks reserved below.
int32_t EffectStage::dilateInPlace(float* plane, const Area& area, float radius)
{
    const size_t pixels = area.pixels();
    // One more than the longer side, for the extra entry bounds needs. A plane of 30 by 20 gives
    // 31, so within lines_ the minima start at 31 and the bounds at 62.
    const auto line = static_cast<size_t>(std::max(area.width(), area.height()) + 1);
    PSD_TRY(reserve(distance_, pixels));
    PSD_TRY(reserveBlock(sites_, pixels));
    PSD_TRY(reserveBlock(nearest_, pixels));
    PSD_TRY(reserveBlock(lines_, 3 * line));
    PSD_TRY(reserveBlock(envelope_, 2 * line));
    DistanceScratch scratch;
    scratch.squared = distance_.get();
    scratch.columnSite = sites_.get();
    scratch.values = lines_.get();
    scratch.minima = lines_.get() + line;
    scratch.bounds = lines_.get() + 2 * line;
    scratch.sites = envelope_.get();
    scratch.envelope = envelope_.get() + line;
    dilate(plane, area.width(), area.height(), radius, scratch, nearest_.get());
    return FLT_SUCCESS;
}

// Starts from a plane larger than the area by the margins its steps use up: d for the dilation, e
// for the box passes. first_ and second_ take turns as input and output, so `out` must be neither.
int32_t EffectStage::blurredShape(BandCompositor& compositor, const StackNode& layer, const Area& area, bool inverse,
                                  float radius, float blur, float* out)
{
    const BoxKernel box = boxKernel(blur);
    const int64_t e = 2 * int64_t{box.reach};
    // A covered pixel has an effect up to radius plus its own coverage away, so at most radius +
    // 1. Radius 2.5 gives a margin of 4.
    const int64_t d = radius > 0.0f ? static_cast<int64_t>(std::ceil(radius)) + 1 : 0;
    const Area grown = area.grown(e + d);
    PSD_TRY(readShape(compositor, layer, grown));
    PSD_TRY(reserve(first_, grown.pixels()));
    copyShape(grown, inverse, first_.get());
    if (radius > 0.0f)
        PSD_TRY(dilateInPlace(first_.get(), grown, radius));
    const auto stride = static_cast<size_t>(grown.width());
    // Skips the outer d pixels on each side, whose dilation would have needed shape from beyond
    // the plane. What remains is the area grown by e.
    const float* cropped = first_.get() + static_cast<size_t>(d) * stride + static_cast<size_t>(d);
    // Without a blur the cropped plane is the area itself, and only the distance between rows
    // differs.
    if (e == 0) {
        for (int64_t y = 0; y < area.height(); ++y)
            std::memcpy(out + static_cast<size_t>(y * area.width()), cropped + static_cast<size_t>(y) * stride,
                        static_cast<size_t>(area.width()) * sizeof(float));
        return FLT_SUCCESS;
    }
    // Down twice, then across twice; each pass drops `reach` at both ends.
    const int64_t r = box.reach;
    // For an area of 10 by 10 and a reach of 2, e is 4 and the input 18 by 18. The passes down
    // leave 14, then 10 rows; the passes across leave 14, then 10 columns.
    const int64_t columns = area.width() + 2 * e;
    PSD_TRY(reserve(second_, static_cast<size_t>((area.height() + 2 * e) * columns)));
    PSD_TRY(reserveBlock(sums_, static_cast<size_t>(columns)));
    float* second = second_.get();
    boxDown(cropped, stride, second, static_cast<size_t>(columns), area.height() + 2 * r, columns, box, sums_.get());
    float* third = first_.get();  // the cropped input is no longer read
    boxDown(second, static_cast<size_t>(columns), third, static_cast<size_t>(columns), area.height(), columns, box,
            sums_.get());
    boxAcross(third, static_cast<size_t>(columns), second, static_cast<size_t>(columns - 2 * r), area.height(),
              columns - 2 * r, box);
    boxAcross(second, static_cast<size_t>(columns - 2 * r), out, static_cast<size_t>(area.width()), area.height(),
              area.width(), box);
    return FLT_SUCCESS;
}

// Looks the shape up in painted_ moved back by the offset, so the pixel at p gets the coverage
// found at p - (dx, dy). The moved area has painted_'s size, so the plane fits coverage_ as it is.
// With `inverse` it is the layer's outside that casts the shadow, inwards over its edge.
int32_t EffectStage::shadowCoverage(BandCompositor& compositor, const StackNode& layer, const LayerEffect& effect,
                                    bool inverse)
{
    int64_t dx = 0, dy = 0;
    shadowOffset(effect, &dx, &dy);
    // Spread divides the size between growing and blurring: size 20 with spread 0.25 grows the
    // shape by 5 and blurs it by 15. At spread 1 no blur is left.
    const float spread = std::clamp(effect.spread, 0.0f, 1.0f);
    const float blur = std::round(effect.size * (1.0f - spread));
    PSD_TRY(blurredShape(compositor, layer, painted_.moved(-dx, -dy), inverse, effect.size * spread, blur,
                         coverage_.get()));
    // The contour reshapes the finished falloff, so it is applied after the blur.
    const Contour& contour = contourOf(effect);
    const size_t count = painted_.pixels();
    float* coverage = coverage_.get();
    for (size_t i = 0; i < count; ++i)
        coverage[i] = contourAt(contour, coverage[i]);
    return FLT_SUCCESS;
}

// Works like a shadow without an offset. An inner glow from the edge blurs the layer's outside,
// which makes it strongest at the edge and weaker inwards.
int32_t EffectStage::glowCoverage(BandCompositor& compositor, const StackNode& layer, const LayerEffect& effect,
                                  bool inner)
{
    const float spread = std::clamp(effect.spread, 0.0f, 1.0f);
    const float blur = std::round(effect.size * (1.0f - spread));
    const bool inverse = inner && effect.source == GlowSource::Edge;
    PSD_TRY(blurredShape(compositor, layer, painted_, inverse, effect.size * spread, blur, coverage_.get()));
    const Contour& contour = contourOf(effect);
    // The contour is stretched over the first `range` of the coverage: at 0.5, a coverage of 0.3
    // is looked up at 0.6, and 0.5 or more at 1. The lower limit keeps the division away from
    // zero.
    const float range = std::clamp(effect.range, 0.01f, 1.0f);
    const size_t count = painted_.pixels();
    float* coverage = coverage_.get();
    for (size_t i = 0; i < count; ++i) {
        float v = coverage[i];
        if (inner && effect.source == GlowSource::Centre)
            v = 1.0f - v;
        coverage[i] = contourAt(contour, std::min(1.0f, v / range));
    }
    return FLT_SUCCESS;
}

// Grows the shape (`outer`) or its outside by the stroke's radius, without blur or contour. The
// plane also covers what the growth started from, not just a ring along the edge, and the last
// pass of composite relies on the shape to sort out the two sides.
int32_t EffectStage::strokeCoverage(BandCompositor& compositor, const StackNode& layer, const LayerEffect& effect,
                                    bool outer)
{
    float radius = effect.size;
    // A centred stroke has half its size on each side, and composite calls this once for each:
    // size 6 gives 3 pixels outside and 3 inside.
    if (effect.position == StrokePosition::Centre)
        radius /= 2.0f;
    const Area grown = painted_.grown(static_cast<int64_t>(std::ceil(radius)) + 1);
    PSD_TRY(readShape(compositor, layer, grown));
    PSD_TRY(reserve(first_, grown.pixels()));
    copyShape(grown, !outer, first_.get());
    if (radius > 0.0f)
        PSD_TRY(dilateInPlace(first_.get(), grown, radius));
    // The margin is equal on all sides, so one number serves as both the row and the column
    // offset.
    const int64_t d = painted_.x0 - grown.x0;
    for (int64_t y = 0; y < painted_.height(); ++y)
        std::memcpy(coverage_.get() + static_cast<size_t>(y * painted_.width()),
                    first_.get() + static_cast<size_t>((y + d) * grown.width() + d),
                    static_cast<size_t>(painted_.width()) * sizeof(float));
    return FLT_SUCCESS;
}

// Gives each pixel the effect's paint with coverage times opacity as alpha: coverage 0.5 at
// opacity 0.8 gives 0.4. coverage_ has to hold this effect's plane by then.
void EffectStage::paint(const LayerEffect& effect, float* target)
{
    const int64_t width = painted_.width();
    const int C = colours_;
    const auto S = static_cast<size_t>(stride_);
    GradientFill gradient;
    // A gradient index past the table leaves the effect with its plain colour.
    const bool gradientPaint =
        (effect.kind == EffectKind::GradientOverlay || effect.paint == EffectPaint::Gradient) &&
        effect.gradient < set_->gradients.size();
    if (gradientPaint) {
        // Placed on a copy, since placeGradient changes it and the set is read-only here. The box
        // is the whole layer or canvas rather than the band's part, so the gradient runs on from
        // band to band.
        gradient = set_->gradients[effect.gradient];
        const double layerBox[4] = {static_cast<double>(bounds_.x0), static_cast<double>(bounds_.y0),
                                    static_cast<double>(bounds_.x1), static_cast<double>(bounds_.y1)};
        const double canvasBox[4] = {0, 0, static_cast<double>(input_.width), static_cast<double>(input_.height)};
        placeGradient(&gradient, gradient.alignWithLayer ? layerBox : canvasBox);
    }
    const std::span<const GradientStop> stops(set_->stops.data(), set_->stops.size());
    float* row = row_.get();
    for (int64_t y = painted_.y0; y < painted_.y1; ++y) {
        const float* coverage = coverage_.get() + static_cast<size_t>((y - painted_.y0) * width);
        // Trims the uncovered ends of the row; gaps in between stay and get alpha 0. Coverage 0,
        // 0, 0.3, 0, 0.7, 0 gives first = 2 and last = 5, so three pixels are blended.
        int64_t first = 0, last = width;
        while (first < last && coverage[first] <= 0.0f)
            ++first;
        while (last > first && coverage[last - 1] <= 0.0f)
            --last;
        if (first == last)
            continue;
        const auto count = static_cast<size_t>(last - first);
        for (size_t i = 0; i < count; ++i) {
            float* p = row + i * S;
            for (int c = 0; c < C; ++c)
                p[c] = effect.colour[c];
            p[C] = coverage[first + static_cast<int64_t>(i)] * effect.opacity;
        }
        if (gradientPaint)
            gradientRow(gradient, stops, C, y, painted_.x0 + first, painted_.x0 + last, row, stride_);
        float* to = target + static_cast<size_t>((y - painted_.y0) * width + first) * S;
        blendPixels(effect.mode, C, to, row, count, painted_.x0 + first, y, input_.depth);
    }
}

// The reaches in `effects` have to be measured beforehand, and its range has to index this stage's
// effect set. When nothing falls in the band, it returns success with the destination untouched.
int32_t EffectStage::composite(BandCompositor& compositor, const StackNode& layer, const LayerEffects& effects,
                               float* destination, int64_t top, int64_t rows)
{
    const psd::Rect rect = compositor.bounds(layer);
    bounds_ = {rect.left, rect.top, rect.right, rect.bottom};
    const int64_t reach = effects.paintReach;
    // Grown by the reach, then clipped to the canvas and the band: for band rows 100 to 200, a
    // layer on rows 180 to 260 and a reach of 10, rows 170 to 200 are painted.
    painted_ = {std::max<int64_t>(0, bounds_.x0 - reach), std::max<int64_t>(top, bounds_.y0 - reach),
                std::min<int64_t>(input_.width, bounds_.x1 + reach), std::min<int64_t>(top + rows, bounds_.y1 + reach)};
    if (painted_.empty() || bounds_.empty())
        return FLT_SUCCESS;
    // shape_ may hold another layer whose window happens to cover this one, so it has to be read
    // anew.
    shapeRead_ = false;
    // The shape over everything the effects look at, read once when that is
    // not far more than what they each look at (a shadow far from its layer
    // reads its own part).
    {
        const int64_t look = effects.sourceReach;
        // This window includes painted_ itself, which the copyShape of the last pass depends on.
        PSD_TRY(readShape(compositor, layer, painted_.grown(look)));
    }

    const size_t pixels = painted_.pixels();
    const auto S = static_cast<size_t>(stride_);
    const int C = colours_;
    PSD_TRY(reserve(coverage_, pixels));
    PSD_TRY(reserve(inside_, pixels * S));
    PSD_TRY(reserve(row_, static_cast<size_t>(painted_.width()) * S));
    const int64_t width = painted_.width();
    const auto destinationAt = [&](int64_t y) {
        // Rows of the destination count from the band's top, those of painted_ from the
        // document's.
        return destination + static_cast<size_t>((y - top) * input_.width + painted_.x0) * S;
    };
    const auto copyOut = [&](float* to) {
        for (int64_t y = painted_.y0; y < painted_.y1; ++y)
            std::memcpy(to + static_cast<size_t>((y - painted_.y0) * width) * S, destinationAt(y),
                        static_cast<size_t>(width) * S * sizeof(float));
    };

    const float opacity = layer.opacity;
    bool knocking = false;
    for (uint32_t i = 0; i < effects.count; ++i) {
        const LayerEffect& e = set_->effects[effects.first + i];
        knocking |= e.kind == EffectKind::DropShadow && e.knocksOut;
    }
    // The untouched backdrop is needed later only to fade the result; at full opacity the finished
    // rows simply replace it.
    const bool keepBase = opacity < 1.0f;
    if (keepBase) {
        PSD_TRY(reserve(base_, pixels * S));
        copyOut(base_.get());
    }

    // The destination's rows over painted_, as one buffer: effects paint into it.
    PSD_TRY(reserve(below_, pixels * S));
    copyOut(below_.get());
    // With a knocking shadow, inside_ starts from the bare backdrop, because a copy of the
    // finished below_ would bring that shadow along.
    if (knocking || effects.interiorAsGroup)
        copyOut(inside_.get());

    // Below the layer: drop shadows, then outer glows.
    for (const EffectKind kind : {EffectKind::DropShadow, EffectKind::OuterGlow}) {
        for (uint32_t i = 0; i < effects.count; ++i) {
            const LayerEffect& e = set_->effects[effects.first + i];
            if (e.kind != kind)
                continue;
            if (kind == EffectKind::DropShadow)
                PSD_TRY(shadowCoverage(compositor, layer, e, false));
            else
                PSD_TRY(glowCoverage(compositor, layer, e, false));
            paint(e, below_.get());
            // The other effects beneath the layer go into both buffers, so a translucent layer
            // shows a glow behind it but not the knocking shadow.
            if (knocking && !(kind == EffectKind::DropShadow && e.knocksOut))
                paint(e, inside_.get());
        }
    }

    // The layer's pixels and the effects inside it.
    if (effects.interiorAsGroup)
        std::fill(inside_.get(), inside_.get() + pixels * S, 0.0f);
    else if (!knocking)
        std::memcpy(inside_.get(), below_.get(), pixels * S * sizeof(float));
    {
        const int64_t x0 = std::max(painted_.x0, bounds_.x0), x1 = std::min(painted_.x1, bounds_.x1);
        const int64_t y0 = std::max(painted_.y0, bounds_.y0), y1 = std::min(painted_.y1, bounds_.y1);
        if (x0 < x1 && y0 < y1) {
            const auto w = static_cast<size_t>(x1 - x0);
            PSD_TRY(reserve(content_, w * static_cast<size_t>(y1 - y0) * S));
            PSD_TRY(compositor.readLayer(layer, x0, x1, y0, y1, content_.get(), false));
            // A group's pixels land on an empty plane, so they go in as Normal; layer.mode is used
            // once, when the group is blended into below_.
            const BlendMode mode = effects.interiorAsGroup ? BlendMode::Normal : layer.mode;
            for (int64_t y = y0; y < y1; ++y) {
                // Alpha gets the fill opacity alone. The shape is applied in the last pass, and
                // including it here would count it twice.
                float* source = content_.get() + static_cast<size_t>(y - y0) * w * S;
                float* to = inside_.get() + static_cast<size_t>((y - painted_.y0) * width + (x0 - painted_.x0)) * S;
                for (size_t i = 0; i < w; ++i)
                    source[i * S + static_cast<size_t>(C)] = layer.fill;
                // Has to come before the blend, while `to` still holds what lies beneath the
                // layer's pixels.
                if (layer.hasRanges)
                    compositor.applyRanges(layer, to, source, w);
                blendPixels(mode, C, to, source, w, x0, y, input_.depth);
            }
        }
    }
    // The outer loop sets the order of the kinds, the inner one keeps the stored order within a
    // kind, so two inner shadows stack as listed.
    for (const EffectKind kind : kInside) {
        for (uint32_t i = 0; i < effects.count; ++i) {
            const LayerEffect& e = set_->effects[effects.first + i];
            if (e.kind != kind)
                continue;
            switch (kind) {
            case EffectKind::InnerShadow:
                PSD_TRY(shadowCoverage(compositor, layer, e, true));
                break;
            case EffectKind::InnerGlow:
                PSD_TRY(glowCoverage(compositor, layer, e, true));
                break;
            case EffectKind::Stroke:
                // An outside stroke has no part in here; the continue moves on to the next effect.
                if (e.position == StrokePosition::Outside)
                    continue;
                PSD_TRY(strokeCoverage(compositor, layer, e, false));
                break;
            case EffectKind::ColourOverlay:
            case EffectKind::GradientOverlay:
                // Covers the whole rectangle, as the last pass limits it to the shape.
                std::fill(coverage_.get(), coverage_.get() + pixels, 1.0f);
                break;
            default:
                continue;  // not drawn yet
            }
            paint(e, inside_.get());
        }
    }

    // The outside parts of strokes, beneath the layer's shape.
    for (uint32_t i = 0; i < effects.count; ++i) {
        const LayerEffect& e = set_->effects[effects.first + i];
        if (e.kind != EffectKind::Stroke || e.position == StrokePosition::Inside)
            continue;
        // Painted after inside_ took its backdrop, so unless the interior is a group, this paint,
        // which also covers the shape, does not show through a translucent layer.
        PSD_TRY(strokeCoverage(compositor, layer, e, true));
        paint(e, below_.get());
    }

    // The inside replaces what is below by the layer's shape; the layer's
    // opacity fades the whole.
    PSD_TRY(reserve(first_, pixels));
    // first_ is free for this, as the last coverage is already painted.
    copyShape(painted_, false, first_.get());
    const float* shape = first_.get();
    for (int64_t y = painted_.y0; y < painted_.y1; ++y) {
        const size_t from = static_cast<size_t>((y - painted_.y0) * width);
        float* d = below_.get() + from * S;
        float* p = inside_.get() + from * S;
        // The shape scales the group's alpha (0.8 under a shape of 0.5 becomes 0.4), and the group
        // then blends like a single layer.
        if (effects.interiorAsGroup) {
            for (int64_t i = 0; i < width; ++i)
                p[static_cast<size_t>(i) * S + static_cast<size_t>(C)] *= shape[from + static_cast<size_t>(i)];
            blendPixels(layer.mode, C, d, p, static_cast<size_t>(width), painted_.x0, y, input_.depth);
        } else {
            for (int64_t i = 0; i < width; ++i) {
                // At 0 the backdrop with its effects stays as it is; at 0.25 the pixel moves a
                // quarter of the way to inside_.
                const float f = shape[from + static_cast<size_t>(i)];
                if (f > 0.0f)
                    mixPixel(d + static_cast<size_t>(i) * S, p + static_cast<size_t>(i) * S, f, C);
            }
        }
        // The destination is first written here, after the last step that can fail, so an error
        // return leaves it unchanged by this method.
        float* out = destinationAt(y);
        if (keepBase) {
            const float* b = base_.get() + from * S;
            for (int64_t i = 0; i < width; ++i) {
                float* o = out + static_cast<size_t>(i) * S;
                std::memcpy(o, b + static_cast<size_t>(i) * S, S * sizeof(float));
                // Mixes from the old backdrop towards the result, so shadows, strokes and layer
                // fade together.
                mixPixel(o, d + static_cast<size_t>(i) * S, opacity, C);
            }
        } else {
            std::memcpy(out, d, static_cast<size_t>(width) * S * sizeof(float));
        }
    }
    return FLT_SUCCESS;
}

}  // namespace render
