// Layer comps: states of the layers (their visibility, their position, their
// appearance) that a document keeps by name. The comps are listed in image
// resource 1065 (a descriptor: each comp's title 'Ttl ', id 'compID' and
// what it captured, 'capturedInfo': 1 visibility, 2 position, 4 appearance);
// each layer's state in them is an item 'cmls' of its metadata block
// ('shmd'), a descriptor whose 'layerSettings' list holds states, each with
// the comps it belongs to ('compList') and what it sets: visibility
// ('enab'), the offset of the layer from where the file has it ('Ofst':
// 'Hrzn', 'Vrtc', pixels), and its blending ('blendOptions': opacity
// 'Opct', fill 'fillOpacity', blend mode 'Md  ').
//
// Reading is bounded by the blocks' bytes: every list the comps keep is
// a descriptor's, parsed by the core's descriptor parser. Settings that
// cannot be read leave their layer as the file has it in every comp. A
// render in a comp (render/document_input.h) draws the layers in the state
// the comp gives them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/kernel_array.h"

namespace render {

inline constexpr uint16_t kLayerCompsResource = 1065;

inline constexpr uint32_t kCompCapturesVisibility = 1;
inline constexpr uint32_t kCompCapturesPosition = 2;
inline constexpr uint32_t kCompCapturesAppearance = 4;

struct LayerComp {
    uint32_t id = 0;
    uint32_t nameOffset = 0, nameLength = 0;  // UTF-8 in LayerComps::text
    uint32_t captured = 0;                    // kCompCaptures*
};

// What a comp sets for one layer; `has*` say which parts it holds.
struct CompLayerState {
    bool hasVisibility = false, visible = true;
    bool hasOffset = false;
    int32_t dx = 0, dy = 0;
    bool hasOpacity = false, hasFill = false, hasBlend = false;
    uint8_t opacity = 255, fill = 255;
    char blendKey[4] = {};
};

struct LayerComps {
    psd::KernelArray<LayerComp> comps;  // as the resource lists them
    psd::KernelArray<char> text;        // their names, each with a NUL after it
    // Each layer's states: the record, the state, and the comps it is for
    // (compIds[firstComp, firstComp + compCount)).
    struct Setting {
        uint32_t record = 0;
        uint32_t firstComp = 0, compCount = 0;
        CompLayerState state;
    };
    psd::KernelArray<Setting> settings;
    psd::KernelArray<uint32_t> compIds;

    std::string_view nameOf(const LayerComp& comp) const
    {
        return {text.data() + comp.nameOffset, comp.nameLength};
    }
    // The index of the comp with that name (the first of several), or -1.
    int find(std::string_view name) const;
    // What comp `id` sets for record `record`, only what the comp captured;
    // false when it sets nothing.
    bool stateOf(uint32_t id, size_t record, CompLayerState* out) const;
};

// Reads the comps and every layer's states in them. FLT_SUCCESS (with no
// comps when the document has none, or they cannot be read), or
// FLT_ERR_NO_MEMORY.
int32_t readLayerComps(psd::ByteSource& source, const psd::Document& document, LayerComps* comps);

}  // namespace render
