// The layer-and-mask section of a save: one layer record per bitmap of the
// save's layer list, then every layer's channel data, then the lengths, which
// are known only at the end.
//
// The work is split in two so that the save driver can refuse a layer request
// before it creates the file: planning checks the request and measures every
// layer (the first pass over the list); writing emits the records and fetches
// each bitmap again for its channels (the second pass).
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "psd/document.h"
#include "psd/field_writer.h"

// Channels of a layer: the transparency and one gray plane for an 8-bit
// save, the transparency and red, green, blue otherwise.
inline constexpr int32_t kMaxSavedLayerChannels = 4;

// One layer as planned: its rectangle and, once its record is written, the
// file offsets of its channel table's length fields.
struct PlannedLayer {
    psd::Rect rect;
    uint64_t lengthAt[kMaxSavedLayerChannels];
};

// What planning learns. layerCount 0 means the section is written empty (no
// list, or an empty one). The table comes from krnMemAlloc.
struct LayerPlan {
    int32_t layerCount;
    int32_t channelCount;  // 2 for an 8-bit save (transparency, gray), else 4
    PlannedLayer* layers;
};

// Checks the layer request of a save to a file of that version (1 PSD, 2
// PSB) and measures its layers; writes nothing. On failure the plan holds
// nothing. FLT_SUCCESS, krnListCount's result, FLT_ERR_LAYER_REQUEST,
// FLT_ERR_TOO_WIDE (a layer wider than the version's side), FLT_ERR_NO_MEMORY
// or the result of krnListGetBitmap.
int32_t psdPlanLayerSection(const SaveCall* saveCall, uint16_t version, LayerPlan* plan);
// Frees the plan's table; safe on an empty or already freed plan.
void psdFreeLayerPlan(LayerPlan* plan);

class RowPacker;

// Writes the section at the writer's position from a plan of the same save
// and version, leaving the writer just after it. The channels' rows are
// packed by `packer` (filter/save/row_packer.h).
int32_t psdWritePlannedLayerSection(psd::FieldWriter& out, uint16_t version, const SaveCall* saveCall,
                                    LayerPlan* plan, RowPacker& packer);
