// The layer information part of a file (the plain one in the layer-and-mask
// section, or the data of an Lr16 / Lr32 block): the layer count, the layer
// records and the regions of every layer's channel data.
#pragma once

#include <cstdint>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/result.h"

namespace psd {

// Appends the layers of the part `info` to the document: records, channel
// tables with each channel's data region (from the stored lengths, in
// record order), tagged blocks and the fields read from them, names, kinds
// and parent groups; sets storedLayerCount. Result::Ok, Result::Read for a
// count, length or block the part cannot hold, Result::Unsupported for more
// layers than options.maxLayers, Result::NoMemory, or a read's code.
Result parseLayerInfo(ByteSource& source, Region info, uint16_t version, const ParseOptions& options,
                       Document* document);

// Reads the records of the part `info` one after another without keeping
// them: `visit(context, i, record, parts)` sees record i with its channel
// table, tagged blocks and names in `parts` (offsets into parts' arrays; the
// channel regions hold only the stored lengths, their data coming after the
// last record). A visit that returns other than Result::Ok ends the walk
// with that result. On success `*count` is the number of records and
// `*dataStart` where their channel data begin. Memory: one record's parts,
// whatever the count. Result::Ok, or the codes of parseLayerInfo.
using LayerRecordVisit = Result (*)(void* context, uint32_t index, const LayerRecord& record,
                                     const Document& parts);
Result walkLayerRecords(ByteSource& source, Region info, uint16_t version, const ParseOptions& options,
                         LayerRecordVisit visit, void* context, uint32_t* count, uint64_t* dataStart);

// Record `index` of the part `info`, with its channel table (each channel's
// data region laid out by the stored lengths of every channel before it, as
// options.channelDataInside says), tagged blocks and names, into `layer`
// (cleared first): layer->layers[0] and its parts. The other records are read
// and not kept. Result::Ok; Result::Read when the part holds no such record
// or cannot be read up to its channel data; the codes of parseLayerInfo.
Result readLayerRecord(ByteSource& source, Region info, uint16_t version, const ParseOptions& options,
                        uint32_t index, Document* layer);

}  // namespace psd
