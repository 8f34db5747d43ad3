// The table of a file's layer records: rectangles, channel counts, masks and
// record positions, read without touching any pixel.
//
// Callers run the count query (entries null), allocate layerCount entries
// with krnMemAlloc, run the fill query, use the entries and free them. Both
// queries start from any file position and restore it when they succeed.
#pragma once

#include <cstdint>

struct LayerEntry {
    uint32_t recordPos;  // absolute file position of the record (its top field)
    int32_t top;
    int32_t left;
    int32_t bottom;
    int32_t right;
    uint16_t channelCount;
    int32_t hasMask;  // 1 when the record's layer-mask-data length is not zero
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

// Count query when table->entries is null, fill query otherwise.
// FLT_SUCCESS or FLT_ERR_READ.
int32_t psdQueryLayerTable(int32_t file, LayerTable* table);
// Absolute file position of the layer-and-mask section's length field.
int32_t psdLocateLayerSection(int32_t file, int32_t* position);
// The section length and the layer count as stored (sign not yet removed).
int32_t psdReadLayerCount(int32_t file, uint32_t* sectionLength, int16_t* storedCount);
// The fill query: entries 0 .. layerCount - 1.
int32_t psdReadLayerRecords(int32_t file, LayerTable* table);
