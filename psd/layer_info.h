// The layer information part of a file (the plain one in the layer-and-mask
// section, or the data of an Lr16 / Lr32 block): the layer count, the layer
// records and the regions of every layer's channel data.
#pragma once

#include <cstdint>

#include "psd/byte_source.h"
#include "psd/document.h"

namespace psd {

// Appends the layers of the part `info` to the document: records, channel
// tables with each channel's data region (from the stored lengths, in
// record order), tagged blocks and the fields read from them, names, kinds
// and parent groups; sets storedLayerCount. FLT_SUCCESS, FLT_ERR_READ for a
// count, length or block the part cannot hold, FLT_ERR_UNSUPPORTED for more
// layers than options.maxLayers, FLT_ERR_NO_MEMORY, or a read's code.
int32_t parseLayerInfo(ByteSource& source, Region info, uint16_t version, const ParseOptions& options,
                       Document* document);

}  // namespace psd
