/*
 * Works out how many pixels around a layer its effects can touch and need to see, so that a band's
 * buffers can be sized before drawing, and builds the straight contour.
 */
#include "render/effects/layer_effects.h"

#include <algorithm>
#include <cmath>

namespace render {

namespace {

// The limits keep the cast within int32_t; 2.1 becomes 3 and negative values 0.
int32_t pixelsUp(double v)
{
    return static_cast<int32_t>(std::ceil(std::clamp(v, 0.0, 1e6)));
}

}  // namespace

bool addLinearContour(EffectSet* set)
{
    Contour* line = set->contours.grow(1);
    if (!line)
        return false;
    for (int i = 0; i < kContourSamples; ++i)
        line->value[i] = static_cast<float>(i) / (kContourSamples - 1);
    return true;
}

// The distance counts in every direction, as the angle is not looked at: distance 5.5 and size 10
// give 17.
int32_t paintReach(const LayerEffect& effect)
{
    switch (effect.kind) {
    case EffectKind::DropShadow:
        return pixelsUp(double{effect.distance} + effect.size) + 1;
    case EffectKind::OuterGlow:
        return pixelsUp(effect.size) + 1;
    case EffectKind::Stroke:
        return effect.position == StrokePosition::Inside ? 0 : pixelsUp(effect.size) + 1;
    default:
        return 0;  // inside the layer's shape
    }
}

// Size 10 with spread 0.25 needs 4 pixels to grow and 8 to blur, 12 in all: the size plus 2.
int32_t sourceReach(const LayerEffect& effect)
{
    switch (effect.kind) {
    case EffectKind::DropShadow:
    case EffectKind::InnerShadow:
    case EffectKind::Satin:
        return pixelsUp(double{effect.distance} + effect.size) + 2;
    case EffectKind::OuterGlow:
    case EffectKind::InnerGlow:
    case EffectKind::Stroke:
    case EffectKind::Bevel:
        return pixelsUp(effect.size) + 2;
    default:
        return 0;
    }
}

// Takes the largest reach rather than the sum; without effects both are 0.
void measureReach(const EffectSet& set, LayerEffects* layer)
{
    layer->paintReach = 0;
    layer->sourceReach = 0;
    for (uint32_t i = 0; i < layer->count; ++i) {
        const LayerEffect& effect = set.effects[layer->first + i];
        layer->paintReach = std::max(layer->paintReach, paintReach(effect));
        layer->sourceReach = std::max(layer->sourceReach, sourceReach(effect));
    }
}

}  // namespace render
