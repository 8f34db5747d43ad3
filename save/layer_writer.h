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
#include "psd/layer_table.h"

// Per layer: the file positions of the length fields of its channel
// information, and its channel count.
struct LayerChannelSlots {
    int32_t lengthPos[5];
    int32_t channelCount;
};

// What planning learns. layerCount 0 means the section is written empty (no
// list, or an empty one). Both tables come from krnMemAlloc.
struct LayerPlan {
    int32_t layerCount;
    int32_t channelCount;  // 2 for an 8-bit save (transparency, gray), else 4
    LayerEntry* entries;   // rectangle and channel count of every layer
    LayerChannelSlots* slots;
};

// Checks the layer request of a save and measures its layers; writes nothing.
// On failure the plan holds nothing. FLT_SUCCESS, krnListCount's result,
// FLT_ERR_LAYER_REQUEST, FLT_ERR_TOO_WIDE, FLT_ERR_NO_MEMORY or the result of
// krnListGetBitmap.
int32_t psdPlanLayerSection(const SaveCall* saveCall, LayerPlan* plan);
// Frees the plan's tables; safe on an empty or already freed plan.
void psdFreeLayerPlan(LayerPlan* plan);

class RowPacker;

// Writes the section at the file's current position from a plan of the same
// save, leaving the file just after it. The channels' rows are packed by
// `packer` (save/row_packer.h).
int32_t psdWritePlannedLayerSection(int32_t file, const SaveCall* saveCall, LayerPlan* plan, RowPacker& packer);

// Plans and writes the section in one call.
int32_t psdWriteLayerSection(int32_t file, const SaveCall* saveCall);
