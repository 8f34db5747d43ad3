#include "render/layer_stack.h"

#include <cstring>
#include <initializer_list>

#include "api/psdfilter.h"
#include "psd/psd_layout.h"
#include "psd/try_result.h"
#include "render/adjustment_settings.h"
#include "render/effects/layer_effects.h"
#include "render/fill_layers.h"

namespace render {

namespace {

bool keyIs(const char key[4], const char* text)
{
    return std::memcmp(key, text, 4) == 0;
}

bool keyIsEmpty(const char key[4])
{
    return key[0] == 0 && key[1] == 0 && key[2] == 0 && key[3] == 0;
}

// Whether the record has a tagged block with one of the keys.
bool hasTag(const RenderInput& input, const psd::LayerRecord& record, std::initializer_list<const char*> keys)
{
    const uint64_t end = uint64_t{record.firstTag} + record.tagCount;
    if (end > input.tags.size())
        return false;
    for (uint64_t t = record.firstTag; t < end; ++t)
        for (const char* key : keys)
            if (keyIs(input.tags[t].key, key))
                return true;
    return false;
}

// Layer effects, in either of the forms Photoshop stores them.
bool hasEffects(const RenderInput& input, const psd::LayerRecord& record)
{
    return hasTag(input, record, {"lfx2", "lrFX", "lmfx"});
}

// A fill's or shape's pixels, stored or drawn from its settings, already
// hold its vector mask. A user mask marked as rendered from other data
// (flags bit 3) beside that vector mask is the same mask rasterised:
// applying it as well would square the coverage of every edge pixel, and
// Photoshop's merged images show it applied once.
bool userMaskIsTheVectorMask(const RenderInput& input, const psd::LayerRecord& record)
{
    return (record.mask.flags & 0x08) != 0 &&
           (record.kind == psd::LayerKind::Fill || record.kind == psd::LayerKind::Shape) &&
           hasTag(input, record, {"vmsk", "vsms"});
}

// Whether blending ranges do anything: every stored range is 0-0 to 255-255.
bool rangesApply(const psd::BlendingRanges& ranges, int colours)
{
    const int count = ranges.count < psd::kMaxBlendingRanges ? ranges.count : psd::kMaxBlendingRanges;
    const int used = count < colours + 1 ? count : colours + 1;
    for (int i = 0; i < used; ++i)
        for (const auto* range : {ranges.source[i], ranges.destination[i]})
            if (range[0] != 0 || range[1] != 0 || range[2] != 255 || range[3] != 255)
                return true;
    return false;
}

// The layer's channels, and whether it has the pixels of its colour mode.
int32_t findChannels(const RenderInput& input, const psd::LayerRecord& record, int colours, StackNode* node)
{
    const uint64_t end = uint64_t{record.firstChannel} + record.channelCount;
    if (end > input.channels.size())
        return FLT_ERR_FORMAT;
    int32_t userMask = kNoChannel, realMask = kNoChannel;
    for (uint64_t c = record.firstChannel; c < end; ++c) {
        const int16_t id = input.channels[c].id;
        const auto index = static_cast<int32_t>(c);
        if (id >= 0 && id < colours)
            node->colourChannel[id] = index;
        else if (id == -1)
            node->alphaChannel = index;
        else if (id == -2)
            userMask = index;
        else if (id == -3)
            realMask = index;
    }
    const psd::LayerMask& mask = record.mask;
    // Channel -2 rendered from other data beside a vector mask is that
    // vector mask rasterised, with the vector mask's density and feather.
    const bool fromVector = (mask.flags & 0x08) != 0 && hasTag(input, record, {"vmsk", "vsms"});
    if (mask.present && (mask.flags & 0x02) == 0) {
        if (realMask != kNoChannel && mask.hasRealMask && !mask.realRect.empty()) {
            // Both masks: the user's in channel -3, the vector mask's in -2.
            node->maskChannel = realMask;
            node->realMask = true;
            node->hasMask = node->channelMask = true;
            if (fromVector && userMask != kNoChannel && !userMaskIsTheVectorMask(input, record))
                node->vectorMaskChannel = userMask;
        } else if (!userMaskIsTheVectorMask(input, record)) {
            node->maskChannel = userMask;
            node->maskFromVector = fromVector;
            // A mask with an empty rectangle (or no channel) is its default colour everywhere.
            node->hasMask = node->channelMask = true;
        }
    }
    return FLT_SUCCESS;
}

bool hasColourPixels(const psd::LayerRecord& record, const StackNode& node, int colours)
{
    if (record.rect.empty())
        return false;
    for (int c = 0; c < colours; ++c)
        if (node.colourChannel[c] == kNoChannel)
            return false;
    return true;
}

// What a visible layer that cannot be drawn from its pixels is reported as.
unsigned skippedKind(psd::LayerKind kind)
{
    switch (kind) {
    case psd::LayerKind::Adjustment:
        return PSDFILTER_SKIPPED_ADJUSTMENTS;
    case psd::LayerKind::Fill:
        return PSDFILTER_SKIPPED_FILLS;
    case psd::LayerKind::Shape:
        return PSDFILTER_SKIPPED_SHAPES;
    case psd::LayerKind::Pixel:
        return 0;  // an empty pixel layer draws nothing and misses nothing
    default:
        return PSDFILTER_SKIPPED_OTHER;
    }
}

BlendMode modeOf(const char key[4], unsigned* skipped)
{
    BlendMode mode = BlendMode::Normal;
    if (!blendModeFromKey(key, &mode))
        *skipped |= PSDFILTER_SKIPPED_OTHER;
    return mode;
}

void setProperties(const RenderInput& input, const psd::LayerRecord& record, int colours, StackNode* node)
{
    node->visible = record.visible();
    node->opacity = record.opacity / 255.0f;
    node->fill = record.fillOpacity / 255.0f;
    node->blendClipped = record.blendClipped != 0;
    node->hasRanges = rangesApply(record.ranges, colours);
    (void)input;
}

// Marks what is visible and not drawn, through visible groups only.
void collectSkipped(const RenderInput& input, LayerStack* stack, uint32_t nodeIndex, uint32_t depth)
{
    StackNode& node = stack->nodes[nodeIndex];
    if (depth > stack->depth)
        stack->depth = depth;
    for (uint32_t i = 0; i < node.childCount; ++i) {
        const uint32_t child = stack->children[node.firstChild + i];
        StackNode& member = stack->nodes[child];
        if (!member.visible)
            continue;
        if (member.type == StackNode::Type::Group) {
            collectSkipped(input, stack, child, depth + 1);
            continue;
        }
        const psd::LayerRecord& record = input.layers[static_cast<size_t>(member.record)];
        if (record.kind == psd::LayerKind::Adjustment) {
            if (!member.adjusts)
                stack->skipped |= PSDFILTER_SKIPPED_ADJUSTMENTS;
        } else if (!member.draws)
            stack->skipped |= skippedKind(record.kind);
        if (member.draws && hasEffects(input, record) &&
            !(input.effects && input.effects->drawsAllOf(static_cast<size_t>(member.record))))
            stack->skipped |= PSDFILTER_SKIPPED_EFFECTS;
    }
}

}  // namespace

int colourSamplesOf(uint16_t mode)
{
    // A duotone's one channel blends as gray.
    const bool blended = mode == psd::kModeGrayscale || mode == psd::kModeDuotone || mode == psd::kModeRgb ||
                         mode == psd::kModeCmyk;
    return blended ? psd::colourChannelsOf(mode) : 0;
}

int32_t buildLayerStack(const RenderInput& input, LayerStack* stack)
{
    const int colours = colourSamplesOf(input.mode);
    if (colours == 0 || (input.depth != 8 && input.depth != 16 && input.depth != 32))
        return FLT_ERR_UNSUPPORTED;
    stack->nodes.clear();
    stack->children.clear();
    stack->skipped = 0;
    stack->depth = 0;

    const size_t records = input.layers.size();
    if (!stack->nodes.reserve(records + 1))
        return FLT_ERR_NO_MEMORY;
    // Parents of the nodes as they are made; node 0 is the root.
    psd::KernelArray<uint32_t> parents;
    uint32_t open[kMaxGroupDepth];  // the groups whose record has not come yet, innermost last
    uint32_t openCount = 0;
    if (!parents.reserve(records + 1))
        return FLT_ERR_NO_MEMORY;
    if (!stack->nodes.push(StackNode{}) || !parents.push(0))
        return FLT_ERR_NO_MEMORY;

    for (size_t i = 0; i < records; ++i) {
        const psd::LayerRecord& record = input.layers[i];
        const uint32_t parent = openCount == 0 ? 0 : open[openCount - 1];
        if (record.kind == psd::LayerKind::GroupStart) {
            if (openCount == 0)
                continue;  // a group record with no divider below it: nothing to hold
            StackNode& group = stack->nodes[open[--openCount]];
            group.record = static_cast<int32_t>(i);
            setProperties(input, record, colours, &group);
            const char* key = keyIsEmpty(record.sectionBlendKey) ? record.blendKey : record.sectionBlendKey;
            group.mode = modeOf(key, &stack->skipped);
            // Pass-through keeps the members in the backdrop; any other mode
            // composites them on their own first.
            group.isolated = group.mode != BlendMode::PassThrough;
            group.clipped = record.clipping != 0;
            PSD_TRY(findChannels(input, record, colours, &group));
            if (input.fills && input.fills->vectorMaskOf(i))
                group.hasMask = group.drawnVectorMask = true;
            continue;
        }
        StackNode node;
        node.record = static_cast<int32_t>(i);
        if (record.kind == psd::LayerKind::GroupEnd) {
            if (openCount >= kMaxGroupDepth)
                return FLT_ERR_UNSUPPORTED;
            node.type = StackNode::Type::Group;
            node.record = -1;  // until its record comes
            node.mode = BlendMode::PassThrough;
            node.draws = true;
        } else {
            node.type = StackNode::Type::Layer;
            setProperties(input, record, colours, &node);
            node.mode = modeOf(record.blendKey, &stack->skipped);
            if (node.mode == BlendMode::PassThrough)
                node.mode = BlendMode::Normal;
            node.clipped = record.clipping != 0;
            node.knockout = record.knockout == 2 ? 2 : record.knockout != 0 ? 1 : 0;
            PSD_TRY(findChannels(input, record, colours, &node));
            node.draws = record.kind != psd::LayerKind::Adjustment && hasColourPixels(record, node, colours);
            // A fill or shape stored without pixels is drawn from its settings where they can be.
            if (!node.draws && (record.kind == psd::LayerKind::Fill || record.kind == psd::LayerKind::Shape) &&
                input.fills && input.fills->of(i)) {
                node.draws = true;
                node.generated = true;
            }
            node.adjusts = record.kind == psd::LayerKind::Adjustment && input.adjustments && input.adjustments->of(i);
            if (input.fills && input.fills->vectorMaskOf(i))
                node.hasMask = node.drawnVectorMask = true;
            node.effects = node.draws && input.effects && input.effects->of(i);
        }
        const auto index = static_cast<uint32_t>(stack->nodes.size());
        if (!stack->nodes.push(node) || !parents.push(parent))
            return FLT_ERR_NO_MEMORY;
        if (node.type == StackNode::Type::Group)
            open[openCount++] = index;
    }

    // Members of each node, bottom first (the order the nodes were made in).
    const size_t count = stack->nodes.size();
    if (!stack->children.grow(count - 1) && count > 1)
        return FLT_ERR_NO_MEMORY;
    for (size_t n = 1; n < count; ++n)
        ++stack->nodes[parents[n]].childCount;
    uint32_t next = 0;
    for (size_t n = 0; n < count; ++n) {
        stack->nodes[n].firstChild = next;
        next += stack->nodes[n].childCount;
        stack->nodes[n].childCount = 0;
    }
    for (size_t n = 1; n < count; ++n) {
        StackNode& parent = stack->nodes[parents[n]];
        stack->children[parent.firstChild + parent.childCount++] = static_cast<uint32_t>(n);
    }

    // Clipping: a clipped node belongs to the nearest unclipped member below
    // it; one with none below draws as an ordinary member.
    for (size_t n = 0; n < count; ++n) {
        const StackNode& parent = stack->nodes[n];
        int64_t base = -1;
        for (uint32_t i = 0; i < parent.childCount; ++i) {
            StackNode& member = stack->nodes[stack->children[parent.firstChild + i]];
            if (member.clipped && base >= 0) {
                ++stack->nodes[stack->children[parent.firstChild + static_cast<uint32_t>(base)]].clippedCount;
                continue;
            }
            member.clipped = false;
            base = i;
        }
    }

    // Knockout: only layers that draw, as members of their group (not
    // clipped, not a clipping base, not drawn with effects).
    for (size_t n = 0; n < count; ++n) {
        StackNode& parent = stack->nodes[n];
        for (uint32_t i = 0; i < parent.childCount; ++i) {
            StackNode& member = stack->nodes[stack->children[parent.firstChild + i]];
            if (member.knockout && (member.type != StackNode::Type::Layer || !member.draws || member.clipped ||
                                    member.clippedCount > 0 || member.effects))
                member.knockout = 0;
            if (member.knockout && member.visible) {
                parent.knockoutMembers = true;
                stack->deepKnockout = stack->deepKnockout || member.knockout == 2;
            }
        }
    }

    collectSkipped(input, stack, 0, 0);
    return FLT_SUCCESS;
}

}  // namespace render
