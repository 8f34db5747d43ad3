/*
 * Composites a tree of layers into a float buffer one horizontal band at a time; a pixel is its
 * colour samples followed by alpha at index colours_. render() clears the output and walks the
 * tree from node 0, and nodes are drawn as groups, clipping groups, knockouts, adjustments or
 * plain layers, by calls that recurse for nested members. A layer's pixels are gathered in
 * source_, its mask and opacity are folded into their alpha, and rows are then blended into the
 * destination. prepare() has to succeed first, because it sizes the work buffers that later calls
 * share. Those buffers are overwritten from draw to draw, so whatever must outlive a nested draw
 * is kept in a Level, chosen by the level number passed down.
 */
#include "render/band_compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "psd/try_result.h"
#include "render/adjustment_pixels.h"
#include "render/fill_layers.h"
#include "render/mask_feather.h"

namespace render {

// The rows being composited, as wide as the canvas. top is a canvas row while destination buffers
// begin at the band, so code indexes them by y - top.
struct BandCompositor::Band {
    int64_t top;
    int64_t rows;
    int64_t width;
    size_t pixels() const { return static_cast<size_t>(rows * width); }
};

namespace {

// A group uses one level, a clipping group two (its own and its members').
constexpr uint32_t kMaxLevels = 2 * kMaxGroupDepth + 4;

// Turns stored sample i, most significant byte first, into a float in 0..1. The width picks the
// format: one or two bytes are integers scaled by their greatest value, four bytes are the bits of
// a float.
inline float sampleAt(const uint8_t* samples, size_t i, uint32_t bytes)
{
    if (bytes == 1)
        return samples[i] * (1.0f / 255.0f);
    // The bytes 0x80 0x00 make 32768, which gives 32768 / 65535, about 0.50001; 0xFF 0xFF gives 1.
    if (bytes == 2) {
        const uint8_t* p = samples + 2 * i;
        return static_cast<float>(uint32_t{p[0]} << 8 | p[1]) * (1.0f / 65535.0f);
    }
    const uint8_t* p = samples + 4 * i;
    const uint32_t bits = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    // The bits are copied into the float because reading them through a cast pointer would break
    // the aliasing rules. A NaN fails the v >= 0 test below and so comes out as 0.
    float v;
    std::memcpy(&v, &bits, sizeof v);
    // Linear values above white and below black, and NaN, are held to the
    // range the blend formulas are defined on.
    return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f;
}

// Blending-range weight of one value (0..1) for a stored range of black
// low, black high, white low, white high (0..255): nothing below black low
// or above white high, everything between black high and white low, and
// the split sliders' linear ramps between.
inline float rangeWeight(float value, const uint8_t range[4])
{
    // With the range 50, 100, 200, 250, a value of 75 on the 0..255 scale weighs (75 - 50) / (100
    // - 50) = 0.5, 150 weighs 1, and 225 weighs (250 - 225) / (250 - 200) = 0.5.
    const float v = value * 255.0f;
    const float bl = range[0], bh = range[1], wl = range[2], wh = range[3];
    // The outer bounds themselves pass, so the range 0, 0, 255, 255 gives weight 1 to both black
    // and white.
    if (v < bl || v > wh)
        return 0.0f;
    float w = 1.0f;
    // No division by zero can happen here: v is at least bl by now, so v < bh means bh is above
    // bl. The white ramp below is protected in the same way by v <= wh.
    if (v < bh)
        w = (v - bl) / (bh - bl);
    // The smaller weight wins where the black and white ramps overlap.
    if (v > wl)
        w = std::min(w, (wh - v) / (wh - wl));
    return w;
}

// One brightness value for a pixel, which applyRanges compares with the first pair of blending
// ranges. A count other than 1 or 3 is taken as four samples, so c must hold four then.
inline float grayOf(const float* c, int colours)
{
    if (colours == 1)
        return c[0];
    if (colours == 3)
        return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2];
    // The fourth sample scales the brightness of the first three: 1 in all four gives 1, and 0 in
    // the fourth gives 0 whatever the others hold.
    return (0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]) * c[3];
}

}  // namespace

// Depths of 8, 16 and 32 give 1, 2 and 4 bytes a sample, the widths sampleAt tells apart. The band
// buffers are left to prepare(), which can report a failed allocation.
BandCompositor::BandCompositor(const RenderInput& input, const LayerStack& stack)
    : input_(input),
      stack_(stack),
      colours_(colourSamplesOf(input.mode)),
      sampleBytes_(input.depth / 8u),
      effects_(input)
{
}

// A level's buffers are raw allocations that the level does not release itself. A level left half
// made by a failed levelBuffers() is already in levels_, so what it did receive is released here
// too.
BandCompositor::~BandCompositor()
{
    for (Level& level : levels_) {
        krnMemFree(level.pixels);
        krnMemFree(level.shape);
        krnMemFree(level.knockout);
    }
}

// Sizes the shared buffers for bands of at most `rows` rows. Buffers that only some documents need
// (background_, adjusted_, coverage_, secondMask_, feather_) are allocated on first use instead.
int32_t BandCompositor::prepare(uint32_t rows)
{
    rows_ = rows;
    if (!psd::checkedMul(size_t{rows}, size_t{input_.width}, &bandPixels_))
        return FLT_ERR_NO_MEMORY;
    size_t sampleBytes = 0, sourceSamples = 0;
    // samples_ holds the raw bytes of one channel for a whole band, while source_ holds floats for
    // all colours and alpha. Both products are checked because a wrapped size would allocate too
    // little for the loops that fill them.
    if (!psd::checkedMul(bandPixels_, size_t{sampleBytes_}, &sampleBytes) ||
        !psd::checkedMul(bandPixels_, static_cast<size_t>(stride()), &sourceSamples))
        return FLT_ERR_NO_MEMORY;
    if (!samples_.allocate(sampleBytes) || !source_.allocate(sourceSamples) || !factors_.allocate(bandPixels_))
        return FLT_ERR_NO_MEMORY;
    // Room for every level a stack can use, so that a level's buffers stay
    // where they are while deeper levels are made.
    if (!levels_.reserve(kMaxLevels))
        return FLT_ERR_NO_MEMORY;
    return FLT_SUCCESS;
}

// Gives the buffers of one level, making them when first asked for and keeping them for later
// bands. Their contents are whatever the last use left, so each user clears or fills them before
// drawing.
int32_t BandCompositor::levelBuffers(uint32_t level, Level** out)
{
    // This limit also keeps levels_ within the room prepare() reserved. Growing past it could move
    // the entries while callers further up still hold Level pointers.
    if (level >= kMaxLevels)
        return FLT_ERR_FORMAT;
    // Levels are stored without gaps, so a request for level 2 when only level 0 exists makes
    // levels 1 and 2.
    while (levels_.size() <= level) {
        Level* made = levels_.grow(1);
        if (!made)
            return FLT_ERR_NO_MEMORY;
        made->pixels = static_cast<float*>(krnMemAlloc(bandPixels_ * static_cast<size_t>(stride()) * sizeof(float)));
        made->shape = static_cast<float*>(krnMemAlloc(bandPixels_ * sizeof(float)));
        if (!made->pixels || !made->shape)
            return FLT_ERR_NO_MEMORY;
    }
    *out = &levels_[level];
    return FLT_SUCCESS;
}

// Draws canvas rows top to top + rows into `out`, which needs rows * width * stride() floats.
// `rows` must not exceed what prepare() was given, since the shared buffers have no more room.
int32_t BandCompositor::render(uint32_t top, uint32_t rows, float* out)
{
    const Band band{top, rows, input_.width};
    // All zero bits are 0.0f, so the band starts as fully transparent pixels.
    std::memset(out, 0, band.pixels() * static_cast<size_t>(stride()) * sizeof(float));
    return compositeMembers(stack_.nodes[0], out, band, 0);
}

// Draws a node's children over `destination` in stored order, bottom first. `level` is the first
// level whose buffers the members may use; the caller keeps lower ones for itself.
int32_t BandCompositor::compositeMembers(const StackNode& parent, float* destination, const Band& band,
                                         uint32_t level)
{
    const size_t samples = band.pixels() * static_cast<size_t>(stride());
    // What a shallow knockout shows: the group's backdrop as it began.
    float* groupBackdrop = nullptr;
    // The copy has to be taken before the first member draws, because members change the
    // destination in place. It has a buffer of its own since groups and clipping groups among the
    // members use pixels and shape of this same level.
    if (parent.knockoutMembers) {
        Level* buffers = nullptr;
        PSD_TRY(levelBuffers(level, &buffers));
        if (!buffers->knockout &&
            !(buffers->knockout = static_cast<float*>(krnMemAlloc(bandPixels_ * static_cast<size_t>(stride()) * sizeof(float)))))
            return FLT_ERR_NO_MEMORY;
        groupBackdrop = buffers->knockout;
        std::memcpy(groupBackdrop, destination, samples * sizeof(float));
    }
    // The root is recognised by its address, as the background can be captured only at the
    // outermost list of members.
    const bool root = &parent == &stack_.nodes[0];
    if (root && stack_.deepKnockout) {
        if (!background_ && !background_.allocate(bandPixels_ * static_cast<size_t>(stride())))
            return FLT_ERR_NO_MEMORY;
        // Cleared for each band, since the buffer still holds the previous band's pixels. Left at
        // zero, it makes a deep knockout reveal transparency when there is no background layer.
        std::memset(background_.get(), 0, samples * sizeof(float));
    }
    for (uint32_t i = 0; i < parent.childCount; ++i) {
        // Children of all nodes share one array, in which a parent owns the run of childCount
        // entries from firstChild.
        const uint32_t index = stack_.children[parent.firstChild + i];
        const StackNode& node = stack_.nodes[index];
        if (node.clipped || !node.visible)
            continue;  // clipped members draw with their base; a hidden base hides them too
        // Clipped members follow their base directly in this list. The loop skips them through
        // their flag, and compositeClippingGroup finds them again from the base's position i.
        if (node.clippedCount > 0)
            PSD_TRY(compositeClippingGroup(index, parent, i, destination, band, level));
        else if (node.knockout)
            PSD_TRY(compositeKnockout(node, destination, node.knockout == 2 ? background_.get() : groupBackdrop, band));
        else
            PSD_TRY(compositeNode(node, destination, band, level));
        // A deep knockout shows the background layer, when the document has
        // one (its bottom layer, opaque, with no transparency of its own).
        if (root && stack_.deepKnockout && i == 0 && node.record == 0 && node.type == StackNode::Type::Layer &&
            node.alphaChannel == kNoChannel)
            std::memcpy(background_.get(), destination, samples * sizeof(float));
    }
    return FLT_SUCCESS;
}

// A layer that knocks out: inside its shape (its transparency and mask,
// times its opacity) the result is the layer, at its fill opacity, blended
// over `base` instead of over what the layers between drew.
int32_t BandCompositor::compositeKnockout(const StackNode& layer, float* destination, const float* base,
                                          const Band& band)
{
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    // Opacity and fill are left out here because they play different parts: opacity belongs to the
    // hole's shape, fill to how strongly the layer covers the base inside it.
    PSD_TRY(layerSource(layer, band, false, &x0, &x1, &y0, &y1));
    const auto width = static_cast<size_t>(x1 - x0);
    const auto S = static_cast<size_t>(stride());
    const int C = colours_;
    if (width == 0)
        return FLT_SUCCESS;
    // Shares its two rows with compositeAdjustment. The knocked row takes width * S floats and the
    // shape another width, which fits in the 2 * band.width * S allocated by whichever of the two
    // runs first.
    if (!adjusted_ && !adjusted_.allocate(2 * static_cast<size_t>(band.width) * S))
        return FLT_ERR_NO_MEMORY;
    float* knocked = adjusted_.get();
    float* shape = knocked + width * S;
    for (int64_t y = y0; y < y1; ++y) {
        const size_t at = static_cast<size_t>((y - band.top) * band.width + x0) * S;
        float* row = destination + at;
        float* source = source_.get() + static_cast<size_t>(y - y0) * width * S;
        // The blend runs on a copy of the base row, since later knockouts may read the same base
        // again.
        std::memcpy(knocked, base + at, width * S * sizeof(float));
        for (size_t i = 0; i < width; ++i) {
            float& alpha = source[i * S + static_cast<size_t>(C)];
            // With alpha 0.5, opacity 0.8 and fill 0.25, shape becomes 0.4 and the source alpha
            // 0.25. The soft edge goes into shape alone, so it is not applied twice.
            shape[i] = alpha * layer.opacity;
            alpha = alpha > 0.0f ? layer.fill : 0.0f;
        }
        // The ranges test the base the layer is blended over, not the destination it replaces.
        if (layer.hasRanges)
            applyRanges(layer, knocked, source, width);
        blendRow(layer.mode, knocked, source, width, x0, y);
        for (size_t i = 0; i < width; ++i) {
            const float f = shape[i];
            if (f <= 0.0f)
                continue;
            float* d = row + i * S;
            const float* k = knocked + i * S;
            // Moves the destination towards the knocked pixel by f, with colours weighted by
            // alpha. An opaque destination of colour 1 over a transparent knocked pixel with f =
            // 0.4 gives a = 0.6 and colour (1 + (0 - 1) * 0.4) / 0.6 = 1: it thins out but keeps
            // its colour.
            const float a = d[C] + (k[C] - d[C]) * f;
            // Nothing visible is left, and the division by a below would be by zero.
            if (a <= 0.0f) {
                std::fill(d, d + C + 1, 0.0f);
                continue;
            }
            for (int c = 0; c < C; ++c)
                d[c] = (d[c] * d[C] + (k[c] * k[C] - d[c] * d[C]) * f) / a;
            // Stored after the colours, because the loop above still needs the old alpha.
            d[C] = a;
        }
    }
    return FLT_SUCCESS;
}

// Draws one node by its kind, with no regard to clipping or knockout, which the callers settle
// beforehand. An adjustment changes whatever `destination` holds, so inside a clipping group it
// can be pointed at the base's own pixels.
int32_t BandCompositor::compositeNode(const StackNode& node, float* destination, const Band& band, uint32_t level)
{
    if (node.type == StackNode::Type::Group)
        return compositeGroup(node, destination, band, level);
    if (node.adjusts)
        return compositeAdjustment(node, destination, band, nullptr);
    if (!node.draws)
        return FLT_SUCCESS;
    return compositeLayer(node, destination, band);
}

// x and y are canvas coordinates: callers add band.top to the row, so a mode that depends on
// position gets the same coordinates however the canvas is cut into bands.
void BandCompositor::blendRow(BlendMode mode, float* destination, const float* source, size_t count, int64_t x,
                              int64_t y) const
{
    blendPixels(mode, colours_, destination, source, count, x, y, input_.depth);
}

int32_t BandCompositor::compositeLayer(const StackNode& layer, float* destination, const Band& band)
{
    // A layer with effects is handed over whole, so none of the masking, range or blending steps
    // below run for it here.
    if (layer.effects)
        return effects_.composite(*this, layer, *input_.effects->of(static_cast<size_t>(layer.record)), destination,
                                  band.top, band.rows);
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    PSD_TRY(layerSource(layer, band, true, &x0, &x1, &y0, &y1));
    const auto width = static_cast<size_t>(x1 - x0);
    const auto S = static_cast<size_t>(stride());
    for (int64_t y = y0; y < y1; ++y) {
        // The destination is as wide as the band but source rows are packed at the window's width.
        // With band.top 100, width 640, x0 20 and y 103, the row starts at pixel 3 * 640 + 20 =
        // 1940.
        float* row = destination + (static_cast<size_t>((y - band.top) * band.width + x0)) * S;
        float* source = source_.get() + static_cast<size_t>(y - y0) * width * S;
        // Must come before the blend: the ranges look at the backdrop as it was and scale the
        // source alpha the blend then uses.
        if (layer.hasRanges)
            applyRanges(layer, row, source, width);
        blendRow(layer.mode, row, source, width, x0, y);
    }
    return FLT_SUCCESS;
}

// Changes the colours already in `destination` and leaves their alpha alone. The node's record
// must have an adjustment, since the result of set.of() is used without a null test. `shape`, when
// given, holds one factor per band pixel and must not be factors_, which the mask step overwrites.
int32_t BandCompositor::compositeAdjustment(const StackNode& layer, float* destination, const Band& band,
                                           const float* shape)
{
    const AdjustmentSet& set = *input_.adjustments;
    const LayerAdjustment& adjustment = *set.of(static_cast<size_t>(layer.record));
    const auto W = static_cast<size_t>(band.width);
    const auto S = static_cast<size_t>(stride());
    const int C = colours_;
    const float constant = layer.opacity * layer.fill;
    // At zero strength, or with settings that change nothing, the backdrop is already the result.
    if (constant <= 0.0f || adjustment.kind == AdjustmentKind::Unchanged)
        return FLT_SUCCESS;
    const float* factors = nullptr;
    if (layer.hasMask) {
        PSD_TRY(maskFactors(layer, 0, band.width, band.top, band.top + band.rows, factors_.get()));
        factors = factors_.get();
    }
    if (!adjusted_ && !adjusted_.allocate(2 * W * S))
        return FLT_ERR_NO_MEMORY;
    float* adjusted = adjusted_.get();
    float* backdrop = adjusted + W * S;
    const bool normal = layer.mode == BlendMode::Normal;
    for (int64_t y = 0; y < band.rows; ++y) {
        float* row = destination + static_cast<size_t>(y) * W * S;
        const size_t at = static_cast<size_t>(y) * W;
        // The adjusted colours go to a separate row, because the mix below needs the original
        // colours as well.
        adjustPixels(set, adjustment, C, row, adjusted, W, stride());
        for (size_t x = 0; x < W; ++x) {
            // The strength is a product: opacity 0.5 at full fill, a mask factor of 0.5 and a
            // shape of 0.8 leave 0.2.
            float f = constant;
            if (factors)
                f *= factors[at + x];
            if (shape)
                f *= shape[at + x];
            // The adjusted row's alpha slot carries the strength, which lets applyRanges and
            // blendRow treat the row like any layer's pixels. It is zero over transparent
            // backdrop, where there is no visible colour to change.
            adjusted[x * S + static_cast<size_t>(C)] = row[x * S + static_cast<size_t>(C)] > 0.0f ? f : 0.0f;
        }
        if (layer.hasRanges)
            applyRanges(layer, row, adjusted, W);
        // Normal mode needs no blend function, just a step of f from the old colour to the
        // adjusted one: 0.2 towards 0.6 at strength 0.5 gives 0.4.
        if (normal) {
            for (size_t x = 0; x < W; ++x) {
                const float f = adjusted[x * S + static_cast<size_t>(C)];
                if (f <= 0.0f)
                    continue;
                float* d = row + x * S;
                const float* a = adjusted + x * S;
                for (int c = 0; c < C; ++c)
                    d[c] += (a[c] - d[c]) * f;
            }
            continue;
        }
        // Other modes blend the adjusted colours over the backdrop's as if
        // it were opaque; the backdrop's own alpha stays.
        for (size_t x = 0; x < W; ++x) {
            std::copy(row + x * S, row + x * S + C, backdrop + x * S);
            backdrop[x * S + static_cast<size_t>(C)] = 1.0f;
        }
        blendRow(layer.mode, backdrop, adjusted, W, 0, band.top + y);
        // Only colours are copied back, and only where the adjustment had some strength, so other
        // pixels keep their exact values.
        for (size_t x = 0; x < W; ++x)
            if (adjusted[x * S + static_cast<size_t>(C)] > 0.0f)
                std::copy(backdrop + x * S, backdrop + x * S + C, row + x * S);
    }
    return FLT_SUCCESS;
}

// Reads one channel over a canvas window into samples_, converting to coordinates relative to
// `rect`, the channel's place on the canvas. The window must lie within rect, or the unsigned
// offsets would wrap, and hold at most a band's pixels. The next read overwrites samples_, so
// callers convert the samples first.
int32_t BandCompositor::readSamples(const StackNode& node, int32_t channel, const psd::Rect& rect, int64_t x0,
                                    int64_t x1, int64_t y0, int64_t y1)
{
    const auto rows = static_cast<uint32_t>(y1 - y0);
    const auto columns = static_cast<uint32_t>(x1 - x0);
    // The product is formed in size_t from the first factor on, so it is not cut to 32 bits.
    const size_t bytes = size_t{rows} * columns * sampleBytes_;
    return input_.rows->read(static_cast<uint32_t>(node.record), static_cast<uint32_t>(channel),
                             static_cast<uint32_t>(y0 - rect.top), rows, static_cast<uint32_t>(x0 - rect.left),
                             columns, std::span<uint8_t>(samples_.get(), bytes));
}

// A generated layer takes its extent from the fill set instead of from its record's rectangle.
psd::Rect BandCompositor::bounds(const StackNode& layer) const
{
    if (layer.generated)
        return input_.fills->of(static_cast<size_t>(layer.record))->bounds;
    return input_.layers[static_cast<size_t>(layer.record)].rect;
}

// A fill's colour (or its gradient's) over a window of the part of the
// canvas it can cover, its coverage (times the gradient's opacity) as the
// transparency.
int32_t BandCompositor::fillPixels(const StackNode& layer, int64_t x0, int64_t x1, int64_t y0, int64_t y1)
{
    const FillSet& set = *input_.fills;
    const LayerFill& fill = *set.of(static_cast<size_t>(layer.record));
    if (!coverage_) {
        // The fill's coverage, its scratch, and a stroke's coverage.
        size_t floats = 0;
        // One block with three parts: bandPixels_ floats of fill coverage, bandPixels_ of stroke
        // coverage, then three canvas widths plus 2 as scratch for fillCoverage.
        if (!psd::checkedAdd(2 * bandPixels_, 3 * static_cast<size_t>(input_.width) + 2, &floats) ||
            !coverage_.allocate(floats))
            return FLT_ERR_NO_MEMORY;
    }
    const auto width = static_cast<size_t>(x1 - x0);
    const size_t count = width * static_cast<size_t>(y1 - y0);
    float* coverage = coverage_.get();
    float* stroke = coverage + bandPixels_;
    fillCoverage(set, fill, y0, y1 - y0, x0, x1, coverage, stroke + bandPixels_);
    const int S = stride();
    float* source = source_.get();
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < colours_; ++c)
            source[i * S + c] = fill.colour[c];
        source[i * S + colours_] = coverage[i];
    }
    if (fill.gradient) {
        const std::span<const GradientStop> stops(set.stops.data(), set.stops.size());
        for (int64_t y = y0; y < y1; ++y)
            gradientRow(set.gradients[fill.gradientIndex], stops, colours_, y, x0, x1,
                        source + static_cast<size_t>(y - y0) * width * S, S);
    }
    // Only the alpha is cleared. The coverage array stays as it is, because the stroke step below
    // still takes it as input.
    if (!fill.fillEnabled)
        for (size_t i = 0; i < count; ++i)
            source[i * S + colours_] = 0.0f;
    if (fill.stroke) {
        // The stroke over the fill, inside the shape's own pixels.
        strokeCoverage(set, fill, y0, y1 - y0, x0, x1, coverage, stroke);
        for (size_t i = 0; i < count; ++i) {
            float* p = source + i * S;
            // s is the stroke's alpha and f what shows of the fill beneath it. With s = 0.5 over a
            // fill of alpha 0.5, f = 0.25 and a = 0.75, so the colour is two thirds stroke and one
            // third fill.
            const float s = stroke[i] * fill.strokeOpacity, f = p[colours_] * (1.0f - s);
            const float a = s + f;
            if (a <= 0.0f)
                continue;
            for (int c = 0; c < colours_; ++c)
                p[c] = (fill.strokeColour[c] * s + p[c] * f) / a;
            p[colours_] = a;
        }
    }
    return FLT_SUCCESS;
}

// Clips the layer to the canvas width and the band, then fills source_ with that window. The
// window is returned in canvas coordinates, and source rows are packed x1 - x0 pixels wide. Pass
// withOpacity as false when the caller applies opacity and fill itself.
int32_t BandCompositor::layerSource(const StackNode& layer, const Band& band, bool withOpacity, int64_t* x0,
                                    int64_t* x1, int64_t* y0, int64_t* y1)
{
    const psd::Rect rect = bounds(layer);
    *x0 = std::max<int64_t>(0, rect.left);
    *x1 = std::min<int64_t>(band.width, rect.right);
    *y0 = std::max<int64_t>(band.top, rect.top);
    *y1 = std::min<int64_t>(band.top + band.rows, rect.bottom);
    // A layer that misses the band is no error. For a band starting at row 64 and a layer ending
    // at row 40, y0 is 64 and y1 is pulled up from 40 to 64, so the callers' loops run zero times
    // and no negative width appears.
    if (*x0 >= *x1 || *y0 >= *y1) {
        *x1 = *x0;
        *y1 = *y0;
        return FLT_SUCCESS;
    }
    // The order matters: maskAndFade multiplies the alpha that layerPixels writes.
    PSD_TRY(layerPixels(layer, *x0, *x1, *y0, *y1));
    return maskAndFade(layer, withOpacity, *x0, *x1, *y0, *y1);
}

// The layer's colour and transparency over a window of its bounds (at most
// a band's pixels and the canvas's width) into source_, without its mask.
int32_t BandCompositor::layerPixels(const StackNode& layer, int64_t x0, int64_t x1, int64_t y0, int64_t y1)
{
    if (layer.generated)
        return fillPixels(layer, x0, x1, y0, y1);
    const psd::Rect& rect = input_.layers[static_cast<size_t>(layer.record)].rect;
    const size_t count = static_cast<size_t>((x1 - x0) * (y1 - y0));
    const int S = stride();
    float* source = source_.get();
    // Channels are stored apart, so each is read whole and spread into its slot of the interleaved
    // pixels before the next read replaces samples_.
    for (int c = 0; c < colours_; ++c) {
        PSD_TRY(readSamples(layer, layer.colourChannel[c], rect, x0, x1, y0, y1));
        const uint8_t* samples = samples_.get();
        for (size_t i = 0; i < count; ++i)
            source[i * S + c] = sampleAt(samples, i, sampleBytes_);
    }
    // A layer without a transparency channel is opaque over its whole rectangle.
    if (layer.alphaChannel != kNoChannel) {
        PSD_TRY(readSamples(layer, layer.alphaChannel, rect, x0, x1, y0, y1));
        const uint8_t* samples = samples_.get();
        for (size_t i = 0; i < count; ++i)
            source[i * S + colours_] = sampleAt(samples, i, sampleBytes_);
    } else {
        for (size_t i = 0; i < count; ++i)
            source[i * S + colours_] = 1.0f;
    }
    return FLT_SUCCESS;
}

// Copies a layer's masked pixels over a window of its bounds into `out`, packed at the window's
// width; opacity and fill are left for the caller. With shapeOnly it writes one float per pixel,
// the alpha. It reuses source_ and the mask buffers, so nothing in them survives the call.
int32_t BandCompositor::readLayer(const StackNode& layer, int64_t x0, int64_t x1, int64_t y0, int64_t y1, float* out,
                                  bool shapeOnly)
{
    // In tiles of at most a band's pixels and the canvas's width, the room
    // the compositor's buffers have.
    const int64_t tileWidth = std::max<int64_t>(1, std::min<int64_t>(x1 - x0, input_.width));
    // A window narrower than the canvas gets taller tiles from the same room. On a canvas 1000
    // wide with bands of 64 rows, a window 200 wide is read in tiles of 64000 / 200 = 320 rows.
    // The lower limits of 1 keep the division valid and the loops advancing.
    const int64_t tileRows = std::max<int64_t>(1, static_cast<int64_t>(bandPixels_) / tileWidth);
    const int S = stride();
    const int outStride = shapeOnly ? 1 : S;
    const auto outWidth = static_cast<size_t>(x1 - x0);
    for (int64_t ty = y0; ty < y1; ty += tileRows) {
        const int64_t ty1 = std::min(y1, ty + tileRows);
        for (int64_t tx = x0; tx < x1; tx += tileWidth) {
            const int64_t tx1 = std::min(x1, tx + tileWidth);
            PSD_TRY(layerPixels(layer, tx, tx1, ty, ty1));
            PSD_TRY(maskAndFade(layer, false, tx, tx1, ty, ty1));
            const auto width = static_cast<size_t>(tx1 - tx);
            for (int64_t y = ty; y < ty1; ++y) {
                const float* from = source_.get() + static_cast<size_t>(y - ty) * width * S;
                // Offsets are taken from the window's corner, not the tile's, so that neighbouring
                // tiles join up in `out`.
                float* to = out + (static_cast<size_t>(y - y0) * outWidth + static_cast<size_t>(tx - x0)) * outStride;
                if (shapeOnly) {
                    for (size_t i = 0; i < width; ++i)
                        to[i] = from[i * S + colours_];
                } else {
                    std::memcpy(to, from, width * S * sizeof(float));
                }
            }
        }
    }
    return FLT_SUCCESS;
}

// The layer's mask and, when asked, its opacity and fill, into the alpha of
// its source pixels.
int32_t BandCompositor::maskAndFade(const StackNode& layer, bool withOpacity, int64_t x0, int64_t x1, int64_t y0,
                                    int64_t y1)
{
    const size_t count = static_cast<size_t>((x1 - x0) * (y1 - y0));
    if (count == 0)
        return FLT_SUCCESS;
    const int S = stride();
    float* source = source_.get();
    if (layer.hasMask) {
        PSD_TRY(maskFactors(layer, x0, x1, y0, y1, factors_.get()));
        const float* factors = factors_.get();
        for (size_t i = 0; i < count; ++i)
            source[i * S + colours_] *= factors[i];
    }
    if (withOpacity) {
        const float constant = layer.opacity * layer.fill;
        // Multiplying by 1 would change nothing, so the pass is skipped at full opacity and fill.
        if (constant < 1.0f)
            for (size_t i = 0; i < count; ++i)
                source[i * S + colours_] *= constant;
    }
    return FLT_SUCCESS;
}

// Writes one factor per window pixel, 1 where the node shows fully. It starts from the stored mask
// channels, or from 1 without them, then multiplies in a vector mask drawn from paths. `factors`
// must not be secondMask_, which serves as work space here.
int32_t BandCompositor::maskFactors(const StackNode& node, int64_t x0, int64_t x1, int64_t y0, int64_t y1,
                                    float* factors)
{
    const psd::LayerMask& mask = input_.layers[static_cast<size_t>(node.record)].mask;
    const size_t count = static_cast<size_t>((x1 - x0) * (y1 - y0));
    if (!node.channelMask)
        std::fill(factors, factors + count, 1.0f);
    else
        PSD_TRY(storedMaskFactors(node, x0, x1, y0, y1, factors));
    if (!node.drawnVectorMask)
        return FLT_SUCCESS;
    // A vector mask no channel holds: drawn from its paths, with its density.
    const LayerFill& vector = *input_.fills->vectorMaskOf(static_cast<size_t>(node.record));
    const auto width = static_cast<size_t>(x1 - x0);
    // secondMask_ may have been used by storedMaskFactors a moment ago, but that result is already
    // multiplied into factors.
    if ((!secondMask_ && !secondMask_.allocate(bandPixels_)) ||
        (pathScratch_.size() < 3 * width + 2 && !pathScratch_.allocate(3 * static_cast<size_t>(input_.width) + 2)))
        return FLT_ERR_NO_MEMORY;
    fillCoverage(*input_.fills, vector, y0, y1 - y0, x0, x1, secondMask_.get(), pathScratch_.get());
    const float density = mask.vectorDensity / 255.0f;
    // At density 0.5 a pixel outside the path gets 1 - 0.5 * (1 - 0) = 0.5 instead of 0, while one
    // fully inside stays at 1.
    for (size_t i = 0; i < count; ++i)
        factors[i] *= 1.0f - density * (1.0f - secondMask_[i]);
    return FLT_SUCCESS;
}

int32_t BandCompositor::storedMaskFactors(const StackNode& node, int64_t x0, int64_t x1, int64_t y0, int64_t y1,
                                          float* factors)
{
    const psd::LayerMask& mask = input_.layers[static_cast<size_t>(node.record)].mask;
    // The user's mask, or the vector mask rasterised in its place; with
    // both, the vector mask's raster beside the user's.
    const bool userParameters = node.realMask || !node.maskFromVector;
    // The channel, rectangle and default colour follow realMask, while density and feather follow
    // userParameters. The two differ when the stored mask is a raster of the vector mask: it uses
    // the ordinary rectangle with the vector's density and feather.
    MaskPlane primary;
    primary.channel = node.maskChannel;
    primary.rect = node.realMask ? mask.realRect : mask.rect;
    primary.outside = (node.realMask ? mask.realDefaultColour : mask.defaultColour) / 255.0f;
    primary.density = (userParameters ? mask.userDensity : mask.vectorDensity) / 255.0f;
    primary.feather = userParameters ? mask.userFeather : mask.vectorFeather;
    PSD_TRY(maskPlane(node, primary, x0, x1, y0, y1, factors));
    if (node.vectorMaskChannel == kNoChannel)
        return FLT_SUCCESS;
    // With a second channel, the ordinary rectangle and default colour describe the vector mask's
    // raster. It goes through maskPlane separately, since its feather and density are its own.
    MaskPlane vector;
    vector.channel = node.vectorMaskChannel;
    vector.rect = mask.rect;
    vector.outside = mask.defaultColour / 255.0f;
    vector.density = mask.vectorDensity / 255.0f;
    vector.feather = mask.vectorFeather;
    const size_t count = static_cast<size_t>((x1 - x0) * (y1 - y0));
    if (!secondMask_ && !secondMask_.allocate(bandPixels_))
        return FLT_ERR_NO_MEMORY;
    PSD_TRY(maskPlane(node, vector, x0, x1, y0, y1, secondMask_.get()));
    // Multiplying means a pixel must be let through by both masks: 0.5 and 0.5 leave 0.25.
    for (size_t i = 0; i < count; ++i)
        factors[i] *= secondMask_[i];
    return FLT_SUCCESS;
}

// Samples of a mask channel over a window, its default colour outside its
// rectangle.
int32_t BandCompositor::maskWindow(const StackNode& node, const MaskPlane& plane, int64_t x0, int64_t x1, int64_t y0,
                                   int64_t y1, float* out)
{
    const auto width = static_cast<size_t>(x1 - x0);
    // The whole window gets the outside value first, so only the overlap with the mask's rectangle
    // has to be written afterwards.
    std::fill(out, out + width * static_cast<size_t>(y1 - y0), plane.outside);
    const psd::Rect& rect = plane.rect;
    // The overlap keeps the read within the rectangle, as readSamples requires. For a window
    // spanning 0 to 100 and a mask spanning 30 to 200, columns 30 to 100 are read.
    const int64_t mx0 = std::max<int64_t>(x0, rect.left), mx1 = std::min<int64_t>(x1, rect.right);
    const int64_t my0 = std::max<int64_t>(y0, rect.top), my1 = std::min<int64_t>(y1, rect.bottom);
    if (plane.channel == kNoChannel || mx0 >= mx1 || my0 >= my1)
        return FLT_SUCCESS;
    PSD_TRY(readSamples(node, plane.channel, rect, mx0, mx1, my0, my1));
    const uint8_t* samples = samples_.get();
    const auto maskWidth = static_cast<size_t>(mx1 - mx0);
    for (int64_t y = my0; y < my1; ++y) {
        float* row = out + static_cast<size_t>(y - y0) * width + static_cast<size_t>(mx0 - x0);
        const size_t from = static_cast<size_t>(y - my0) * maskWidth;
        for (size_t i = 0; i < maskWidth; ++i)
            row[i] = sampleAt(samples, from + i, sampleBytes_);
    }
    return FLT_SUCCESS;
}

// Gives one mask's factors with its feather and density applied. Density comes last, so it scales
// the blurred mask and also the default colour outside the rectangle.
int32_t BandCompositor::maskPlane(const StackNode& node, const MaskPlane& plane, int64_t x0, int64_t x1, int64_t y0,
                                  int64_t y1, float* factors)
{
    const size_t count = static_cast<size_t>((x1 - x0) * (y1 - y0));
    const FeatherGrid grid = featherGrid(plane.feather);
    // Without a feather the samples are used at full resolution, with no grid or interpolation in
    // between.
    if (grid.sigma <= 0.0f) {
        PSD_TRY(maskWindow(node, plane, x0, x1, y0, y1, factors));
    } else {
        PSD_TRY(featheredWindow(node, plane, grid, x0, x1, y0, y1, factors));
    }
    // A density below full lets the masked-out part show through.
    if (plane.density < 1.0f)
        for (size_t i = 0; i < count; ++i)
            factors[i] = 1.0f - plane.density * (1.0f - factors[i]);
    return FLT_SUCCESS;
}

// A feathered mask over a window: the mask on the feather's grid around
// the window, blurred, read back between grid points. The mask is read
// where the input holds it (on the canvas); beyond the canvas its nearest
// sample there stands, beyond its rectangle its default colour.
int32_t BandCompositor::featheredWindow(const StackNode& node, const MaskPlane& plane, const FeatherGrid& grid,
                                        int64_t x0, int64_t x1, int64_t y0, int64_t y1, float* factors)
{
    const int64_t k = grid.step;
    // The first grid point must not lie right of x0, because positions are later cast to size_t
    // and have to be non-negative. The end is exclusive and goes past the last pixel's cell,
    // leaving a right-hand point to interpolate towards.
    const int64_t gx0 = gridIndex(x0 - grid.margin, k), gx1 = gridIndex(x1 - 1 + grid.margin, k) + 2;
    const int64_t gy0 = gridIndex(y0 - grid.margin, k), gy1 = gridIndex(y1 - 1 + grid.margin, k) + 2;
    const auto columns = static_cast<size_t>(gx1 - gx0), rows = static_cast<size_t>(gy1 - gy0);
    size_t cells = 0, floats = 0;
    // One block holds the grid, a scratch of twice its longer side for the blur, and one row of
    // mask samples no wider than the canvas.
    if (!psd::checkedMul(columns, rows, &cells) ||
        !psd::checkedAdd(cells, 2 * std::max(columns, rows) + input_.width, &floats))
        return FLT_ERR_NO_MEMORY;
    // The buffer only grows and is kept between calls, so its size may exceed what this window
    // needs.
    if (feather_.size() < floats && !feather_.allocate(floats))
        return FLT_ERR_NO_MEMORY;
    float* grid2 = feather_.get();
    float* scratch = grid2 + cells;
    float* line = scratch + 2 * std::max(columns, rows);
    // The part of the rectangle the input holds: the canvas's.
    const psd::Rect& rect = plane.rect;
    const int64_t left = std::max<int64_t>(0, rect.left), right = std::min<int64_t>(input_.width, rect.right);
    const int64_t top = std::max<int64_t>(0, rect.top), bottom = std::min<int64_t>(input_.height, rect.bottom);
    const int64_t rx0 = std::clamp(gx0 * k, left, right), rx1 = std::clamp((gx1 - 1) * k + 1, left, right);
    const bool readable = plane.channel != kNoChannel && top < bottom && rx0 < rx1;
    for (size_t r = 0; r < rows; ++r) {
        float* out = grid2 + r * columns;
        const int64_t y = (gy0 + static_cast<int64_t>(r)) * k;
        // The test is against the mask's own rectangle, not the canvas: a grid row above the
        // canvas but inside the rectangle goes on to use the nearest row there is.
        if (y < rect.top || y >= rect.bottom || !readable) {
            std::fill(out, out + columns, plane.outside);
            continue;
        }
        // For a rectangle starting at row -20 and a grid row at -8, top is 0 and row 0 is read in
        // its place.
        const int64_t readY = std::clamp(y, top, bottom - 1);
        PSD_TRY(maskWindow(node, plane, rx0, rx1, readY, readY + 1, line));
        for (size_t c = 0; c < columns; ++c) {
            const int64_t x = (gx0 + static_cast<int64_t>(c)) * k;
            out[c] = x < rect.left || x >= rect.right ? plane.outside : line[std::clamp(x, rx0, rx1 - 1) - rx0];
        }
    }
    // Works in place on the grid, which the loops below then read as the blurred mask.
    featherPlane(grid2, columns, rows, grid.sigma, scratch);
    // Back onto the window's pixels, between the grid's points.
    const auto width = static_cast<size_t>(x1 - x0);
    const float inverse = 1.0f / static_cast<float>(k);
    for (int64_t y = y0; y < y1; ++y) {
        // With a step of 4, gy0 at 0 and y = 10, gy is 2.5: halfway between grid rows 2 and 3, so
        // r0 = 2 and fy = 0.5.
        const float gy = static_cast<float>(y - gy0 * k) * inverse;
        const auto r0 = static_cast<size_t>(gy);
        const float fy = gy - static_cast<float>(r0);
        const float* a = grid2 + r0 * columns;
        // On the last grid row b falls back to a, which keeps the read inside the grid; c1 does
        // the same for columns.
        const float* b = a + (r0 + 1 < rows ? columns : 0);
        float* out = factors + static_cast<size_t>(y - y0) * width;
        for (int64_t x = x0; x < x1; ++x) {
            const float gx = static_cast<float>(x - gx0 * k) * inverse;
            const auto c0 = static_cast<size_t>(gx);
            const size_t c1 = std::min(c0 + 1, columns - 1);
            const float fx = gx - static_cast<float>(c0);
            // top and bottom here are mask values interpolated along the two grid rows, and hide
            // the rectangle's edges of the same names above. Mixing them by fy completes the
            // bilinear read.
            const float top = a[c0] + fx * (a[c1] - a[c0]), bottom = b[c0] + fx * (b[c1] - b[c0]);
            out[x - x0] = std::clamp(top + fy * (bottom - top), 0.0f, 1.0f);
        }
    }
    return FLT_SUCCESS;
}

// Lowers the source alpha where the layer's or the backdrop's colours fall outside the node's
// blending ranges. Both rows must start at the same pixel, and the backdrop must not have been
// blended yet. A node with no stored ranges keeps its alpha.
void BandCompositor::applyRanges(const StackNode& node, const float* backdrop, float* source, size_t count) const
{
    const psd::BlendingRanges& ranges = input_.layers[static_cast<size_t>(node.record)].ranges;
    // The record's count is held to the number of ranges the arrays have room for.
    const int stored = std::min<int>(ranges.count, psd::kMaxBlendingRanges);
    const int S = stride();
    for (size_t i = 0; i < count; ++i) {
        float* s = source + i * S;
        const float* b = backdrop + i * S;
        if (s[colours_] <= 0.0f)
            continue;
        float weight = 1.0f;
        // Pair 0 tests brightness: its source half looks at the layer, its destination half at the
        // backdrop. All weights multiply, so two halves leave a quarter.
        if (stored > 0) {
            weight *= rangeWeight(grayOf(s, colours_), ranges.source[0]);
            weight *= rangeWeight(grayOf(b, colours_), ranges.destination[0]);
        }
        // Colour c uses pair c + 1, and colours without a stored pair are not tested. With three
        // colours and three stored pairs, only colours 0 and 1 are.
        for (int c = 0; c < colours_ && c + 1 < stored; ++c) {
            weight *= rangeWeight(s[c], ranges.source[c + 1]);
            weight *= rangeWeight(b[c], ranges.destination[c + 1]);
        }
        s[colours_] *= weight;
    }
}

// Takes one of three ways: an unfaded pass-through group draws straight into the destination, a
// faded one is mixed in from a copy, and an isolated one is drawn on its own and blended as a
// single layer.
int32_t BandCompositor::compositeGroup(const StackNode& group, float* destination, const Band& band, uint32_t level)
{
    const float constant = group.opacity * group.fill;
    const bool faded = constant < 1.0f || group.hasMask || group.hasRanges;
    // No buffer is taken on this path, so the members may use the same level.
    if (!group.isolated && !faded)
        return compositeMembers(group, destination, band, level);

    Level* buffers = nullptr;
    PSD_TRY(levelBuffers(level, &buffers));
    float* pixels = buffers->pixels;
    const size_t S = static_cast<size_t>(stride());
    const size_t samples = band.pixels() * S;
    // An isolated group's members must not see what lies below, so they start from transparency;
    // the others need the real backdrop to blend with.
    if (group.isolated)
        std::memset(pixels, 0, samples * sizeof(float));
    else
        std::memcpy(pixels, destination, samples * sizeof(float));
    // This level's pixels now hold the group, so nested draws have to begin one level up.
    PSD_TRY(compositeMembers(group, pixels, band, level + 1));

    float* factors = buffers->shape;
    std::fill(factors, factors + band.pixels(), constant);
    if (group.hasMask) {
        // Done after the members are drawn, because their own masks go through factors_ as well.
        PSD_TRY(maskFactors(group, 0, band.width, band.top, band.top + band.rows, factors_.get()));
        for (size_t i = 0; i < band.pixels(); ++i)
            factors[i] *= factors_[i];
    }

    if (!group.isolated) {
        // Pass-through with an opacity or a mask: the members drew into a
        // copy of the backdrop; the result is the backdrop moved towards
        // that copy by the group's factor (premultiplied).
        for (size_t i = 0; i < band.pixels(); ++i)
            mixPixel(destination + i * S, pixels + i * S, factors[i], colours_);
        return FLT_SUCCESS;
    }

    // The group's opacity, fill and mask act on the merged result, so overlapping members do not
    // show through one another as they would if each were faded separately.
    for (size_t i = 0; i < band.pixels(); ++i)
        pixels[i * S + static_cast<size_t>(colours_)] *= factors[i];
    for (int64_t y = 0; y < band.rows; ++y) {
        float* row = destination + static_cast<size_t>(y * band.width) * S;
        float* source = pixels + static_cast<size_t>(y * band.width) * S;
        if (group.hasRanges)
            applyRanges(group, row, source, static_cast<size_t>(band.width));
        blendRow(group.mode, row, source, static_cast<size_t>(band.width), 0, band.top + y);
    }
    return FLT_SUCCESS;
}

// Draws a base and the members clipped to it. `position` is the base's index among the parent's
// children, and the members sit at position + 1 to position + clippedCount. This level's shape
// buffer holds the base's coverage until the end, so members draw with higher levels.
int32_t BandCompositor::compositeClippingGroup(uint32_t baseIndex, const StackNode& parent, uint32_t position,
                                               float* destination, const Band& band, uint32_t level)
{
    const StackNode& base = stack_.nodes[baseIndex];
    Level* buffers = nullptr;
    PSD_TRY(levelBuffers(level, &buffers));
    float* pixels = buffers->pixels;
    float* shape = buffers->shape;
    const size_t S = static_cast<size_t>(stride());
    const int C = colours_;
    // The base may cover only part of the band, and pixels it does not write have to count as
    // empty.
    std::memset(pixels, 0, band.pixels() * S * sizeof(float));
    std::memset(shape, 0, band.pixels() * sizeof(float));

    // The base's coverage (its transparency and mask, without its opacity
    // and fill) is the shape every clipped member is held to.
    BlendMode mode = base.mode;
    // Opacity is held back until blendBase, so that in the merged case it fades the base and its
    // members together.
    float constant = base.opacity;
    if (base.adjusts) {
        // An adjustment as the base: it applies to the backdrop, and the
        // layers clipped to it are held to its mask.
        if (base.hasMask)
            PSD_TRY(maskFactors(base, 0, band.width, band.top, band.top + band.rows, shape));
        else
            std::fill(shape, shape + band.pixels(), 1.0f);
        // The shape above holds the mask alone. The base's opacity and fill weaken its own
        // adjustment but not the layers clipped to it.
        PSD_TRY(compositeAdjustment(base, destination, band, nullptr));
        return compositeClippedOneByOne(base, parent, position, destination, shape, band, level);
    }
    if (base.type == StackNode::Type::Layer) {
        if (!base.draws)
            return FLT_SUCCESS;  // no coverage: nothing of the group shows
        int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        PSD_TRY(layerSource(base, band, false, &x0, &x1, &y0, &y1));
        const auto width = static_cast<size_t>(x1 - x0);
        for (int64_t y = y0; y < y1; ++y) {
            const size_t at = static_cast<size_t>((y - band.top) * band.width + x0);
            const float* source = source_.get() + static_cast<size_t>(y - y0) * width * S;
            for (size_t i = 0; i < width; ++i) {
                const float coverage = source[i * S + C];
                shape[at + i] = coverage;
                float* p = pixels + (at + i) * S;
                for (int c = 0; c < C; ++c)
                    p[c] = source[i * S + c];
                // Covered pixels get the plain fill as alpha and the soft edge stays in shape.
                // With coverage 0.5, fill 1 and opacity 0.8, members blend over alpha 1, and
                // blendBase then scales it once to 1 * 0.5 * 0.8 = 0.4.
                p[C] = coverage > 0.0f ? base.fill : 0.0f;
            }
        }
    } else {
        // A group as the base: its members composited on their own, a
        // pass-through group's too (an adjustment inside it changes only
        // its members, as Photoshop's merged images show).
        PSD_TRY(compositeMembers(base, pixels, band, level + 1));
        if (base.hasMask) {
            // Has to follow the members, whose masks would overwrite factors_.
            PSD_TRY(maskFactors(base, 0, band.width, band.top, band.top + band.rows, factors_.get()));
        }
        for (size_t i = 0; i < band.pixels(); ++i) {
            float* p = pixels + i * S;
            // The group's merged alpha moves into shape and the pixel becomes opaque, so members
            // blend over its full colour and the edge is applied once, in blendBase.
            shape[i] = p[C] * (base.hasMask ? factors_[i] : 1.0f);
            p[C] = shape[i] > 0.0f ? 1.0f : 0.0f;
        }
        constant *= base.fill;
        // The group has been merged into pixels of its own, so it is blended like a layer and
        // needs a real blend mode.
        if (mode == BlendMode::PassThrough)
            mode = BlendMode::Normal;
    }

    // The base, held to its shape and opacity, blended into the backdrop.
    const auto blendBase = [&] {
        // Scales the alpha in place, so it may run only once per clipping group; a second run
        // would apply shape and opacity again.
        for (size_t i = 0; i < band.pixels(); ++i)
            pixels[i * S + static_cast<size_t>(C)] *= shape[i] * constant;
        for (int64_t y = 0; y < band.rows; ++y) {
            float* row = destination + static_cast<size_t>(y * band.width) * S;
            float* source = pixels + static_cast<size_t>(y * band.width) * S;
            if (base.hasRanges)
                applyRanges(base, row, source, static_cast<size_t>(band.width));
            blendRow(mode, row, source, static_cast<size_t>(band.width), 0, band.top + y);
        }
    };

    // Merged case: members blend among themselves over the base's colours, and the result meets
    // the backdrop with the base's mode. What they draw outside the base is cut off when blendBase
    // multiplies by a shape of 0.
    if (base.blendClipped) {
        for (uint32_t k = 1; k <= base.clippedCount; ++k) {
            const StackNode& member = stack_.nodes[stack_.children[parent.firstChild + position + k]];
            if (member.visible)
                PSD_TRY(compositeNode(member, pixels, band, level + 1));
        }
        blendBase();
        return FLT_SUCCESS;
    }

    // Clipped members that blend one by one: the base draws into the
    // backdrop, then each member, held to the base's shape, blends with
    // what is below it.
    blendBase();
    return compositeClippedOneByOne(base, parent, position, destination, shape, band, level);
}

// Blends each clipped member with the destination in its own mode, limited by the base's shape.
// `shape` belongs to the caller's level, so member pixels go to level + 1 and whatever a member
// nests begins at level + 2.
int32_t BandCompositor::compositeClippedOneByOne(const StackNode& base, const StackNode& parent, uint32_t position,
                                                 float* destination, const float* shape, const Band& band,
                                                 uint32_t level)
{
    const size_t S = static_cast<size_t>(stride());
    const int C = colours_;
    Level* memberBuffers = nullptr;
    PSD_TRY(levelBuffers(level + 1, &memberBuffers));
    float* member = memberBuffers->pixels;
    for (uint32_t k = 1; k <= base.clippedCount; ++k) {
        const StackNode& node = stack_.nodes[stack_.children[parent.firstChild + position + k]];
        if (!node.visible)
            continue;
        // An adjustment needs colours to work on, so it changes the destination directly instead
        // of an empty buffer, with the shape as part of its strength.
        if (node.adjusts) {
            PSD_TRY(compositeAdjustment(node, destination, band, shape));
            continue;
        }
        // Cleared for every member drawn this way, or the previous one's pixels would be blended
        // again.
        std::memset(member, 0, band.pixels() * S * sizeof(float));
        PSD_TRY(compositeNode(node, member, band, level + 2));
        // A member alpha of 0.8 over a base coverage of 0.5 becomes 0.4; outside the base it
        // becomes 0.
        for (size_t i = 0; i < band.pixels(); ++i)
            member[i * S + static_cast<size_t>(C)] *= shape[i];
        // A pass-through member has already been gathered in its own buffer, so it is laid over
        // the destination as Normal.
        const BlendMode memberMode = node.mode == BlendMode::PassThrough ? BlendMode::Normal : node.mode;
        for (int64_t y = 0; y < band.rows; ++y) {
            float* row = destination + static_cast<size_t>(y * band.width) * S;
            float* source = member + static_cast<size_t>(y * band.width) * S;
            blendRow(memberMode, row, source, static_cast<size_t>(band.width), 0, band.top + y);
        }
    }
    return FLT_SUCCESS;
}

}  // namespace render
