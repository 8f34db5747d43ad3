// The filter's table of a file's layer records: rectangles, channel counts,
// masks and record positions, read with the shared reader without touching
// any pixel.
//
// Two queries, as the filter's callers have always used them: the count
// query (entries null) says how many layers the file stores, reading only
// the count; the caller allocates layerCount entries with krnMemAlloc, runs
// the fill query, uses the entries and frees them. The count is the one the
// file stores for its layer information: the plain one, or, when that holds
// no layer, the Lr16 / Lr32 block's (see psd::locateLayerInfo). The fill
// query reads every record and nothing else: a layer whose channel data are
// damaged is still described. Both start from any file position and leave
// it as it was (the reads never move it).
#pragma once

#include <cstdint>

#include "psd/byte_source.h"
#include "psd/document.h"

struct LayerEntry {
    uint32_t recordPos;  // absolute file position of the record (its top field)
    int32_t top;
    int32_t left;
    int32_t bottom;
    int32_t right;
    uint16_t channelCount;
    int32_t hasMask;  // 1 when the record has mask data with a rectangle
    int32_t maskTop;
    int32_t maskLeft;
    int32_t maskBottom;
    int32_t maskRight;
};

struct LayerTable {
    uint32_t sectionLength;  // the layer-and-mask section's stored length; 0 for no layers
    uint16_t layerCount;     // absolute value of the stored count
    LayerEntry* entries;     // null selects the count query
};

// Count query when table->entries is null, fill query otherwise, on an open
// kernel file. FLT_SUCCESS, FLT_ERR_READ (a field or record the file does
// not hold, or records that do not match the count; the entries before the
// first unreadable record are filled), FLT_ERR_NO_MEMORY.
int32_t psdQueryLayerTable(int32_t file, LayerTable* table);

// The same steps on a byte source whose sections the caller has located
// (psd::readSectionMap), for the filter's own entry points.

// The stored count with its sign dropped, and where the layer information
// lies. FLT_SUCCESS or FLT_ERR_READ.
int32_t psdCountLayers(psd::ByteSource& source, const psd::SectionMap& sections, psd::LayerInfoPlace* place,
                       uint32_t* count);

// Record `index` of the layer information at `place` with its channel table
// (each channel's data region laid out by the stored lengths, not required
// to lie in the file: whoever reads a channel checks it), tags and names.
// The information is read as far as the file holds it. FLT_SUCCESS,
// FLT_ERR_READ, FLT_ERR_NO_MEMORY.
int32_t psdReadLayerRecord(psd::ByteSource& source, const psd::SectionMap& sections,
                           const psd::LayerInfoPlace& place, uint32_t index, psd::Document* layer);

// The entry that describes a record.
LayerEntry psdLayerEntry(const psd::LayerRecord& record);
