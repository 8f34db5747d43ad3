// The layer records of a document arranged as Photoshop stacks them: groups
// (from their dividers) holding their members bottom first, clipping groups
// (a base and the clipped layers above it), each layer's blend mode,
// opacities and channels, and what the compositor cannot draw.
//
// Unbalanced dividers are repaired rather than refused: a group's record
// with no divider below it has no members and is left out; a divider whose
// group record never comes closes at the end of the stack as a transparent
// pass-through group, so its members draw as if it were not there.
// Clipping on a layer with no base below it is ignored.
#pragma once

#include <cstdint>

#include "api/psdfilter.h"
#include "psd/kernel_array.h"
#include "render/blend_modes.h"
#include "render/layer_input.h"

namespace render {

// Groups nested deeper than this are not a file Photoshop writes; such a
// stack is refused (each level of isolation holds a band buffer).
inline constexpr uint32_t kMaxGroupDepth = PSDFILTER_MAX_GROUP_DEPTH;

inline constexpr int32_t kNoChannel = -1;

struct StackNode {
    enum class Type : uint8_t { Root, Layer, Group };
    Type type = Type::Root;
    bool visible = true;
    bool draws = false;          // a layer with pixels to draw, or a group
    bool generated = false;      // a fill drawn from its settings (RenderInput::fills), not from channels
    bool adjusts = false;        // an adjustment layer applied to what is below it (RenderInput::adjustments)
    bool effects = false;        // a layer drawn with its effects (RenderInput::effects)
    bool clipped = false;        // drawn inside the base before it in its parent's list
    bool isolated = false;       // a group composited on its own, then blended
    bool blendClipped = true;    // clbl: the base and its clipped layers blend as one
    BlendMode mode = BlendMode::Normal;
    int32_t record = -1;         // the layer record; a group's properties record; -1 for the root
    float opacity = 1.0f;
    float fill = 1.0f;
    uint32_t firstChild = 0;     // into LayerStack::children
    uint32_t childCount = 0;
    uint32_t clippedCount = 0;   // for a base: the clipped nodes that follow it in its parent's list
    // Indexes into RenderInput::channels, or kNoChannel.
    int32_t colourChannel[4] = {kNoChannel, kNoChannel, kNoChannel, kNoChannel};
    int32_t alphaChannel = kNoChannel;
    int32_t maskChannel = kNoChannel;   // the user mask (-2), or the real user mask (-3) when there is one
    bool realMask = false;              // maskChannel is channel -3
    bool maskFromVector = false;        // maskChannel is a vector mask rasterised (its density and feather apply)
    int32_t vectorMaskChannel = kNoChannel;  // beside a real user mask: the vector mask rasterised (channel -2)
    bool hasMask = false;               // a mask that applies: a stored one, a vector mask drawn, or both
    bool channelMask = false;           // a mask from the record (channel -2 or -3, or its default colour)
    bool drawnVectorMask = false;       // a vector mask drawn from its paths (RenderInput::fills), none stored
    bool hasRanges = false;             // blending ranges that are not "everything"
    // knko: 1 the layer knocks out what is below it within its group (to the
    // group's backdrop), 2 down to the document's background.
    uint8_t knockout = 0;
    bool knockoutMembers = false;       // a group (or the root) with members that knock out
};

struct LayerStack {
    psd::KernelArray<StackNode> nodes;     // node 0 is the root
    psd::KernelArray<uint32_t> children;   // every node's members, bottom first, back to back
    unsigned skipped = 0;                  // PSDFILTER_SKIPPED_* of what is visible and not drawn
    uint32_t depth = 0;                    // the deepest nesting of groups
    bool deepKnockout = false;             // a visible layer knocks out to the background
};

// The colour samples of a mode: 1 (grayscale, duotone), 3 (RGB), 4 (CMYK);
// 0 for a mode the compositor does not blend in.
int colourSamplesOf(uint16_t mode);

// Builds the stack. FLT_SUCCESS; FLT_ERR_UNSUPPORTED for a colour mode or
// depth the compositor does not blend in, or groups nested deeper than
// kMaxGroupDepth; FLT_ERR_FORMAT for a record whose channel table leaves
// the document's; FLT_ERR_NO_MEMORY.
int32_t buildLayerStack(const RenderInput& input, LayerStack* stack);

}  // namespace render
