// An open document of the public library: its byte source, the structure
// parsed from it, the settings of its reads, and what the library derives
// from the structure (UTF-8 names, palette, the reported resources).
//
// The document and everything it holds come from the allocator the caller
// opened it with (psd/memory.h), within the budget of the open.
#pragma once

#include <cstdint>

#include "api/layer_data.h"
#include "api/psdfilter.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/memory.h"
#include "render/layer_comps.h"

namespace api {

// The thumbnail resource as found: where its image lies and how it is stored.
struct ThumbnailResource {
    bool present = false;
    uint32_t format = 0;       // 1 JPEG, 0 raw rows
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowBytes = 0;     // raw rows: bytes a row
    bool blueFirst = false;    // the older resource (1033) stores blue, green, red
    psd::Region data;          // the JPEG data or the raw rows
};

}  // namespace api

struct psdfilter_document {
    psd::ByteSource* source = nullptr;  // owned, in the document's memory
    psd::Document parsed;
    uint64_t maxPixels = PSDFILTER_DEFAULT_MAX_PIXELS;
    int threads = 0;
    // Where every call's memory comes from, and the most live bytes one call holds.
    psd::Allocator allocator;
    size_t memoryBudget = 0;
    size_t lastPeak = 0;  // of the last call that read (psdfilter_memory_peak)

    // Each layer's name in UTF-8 with its NUL, back to back.
    psd::Array<char> names;
    psd::Array<uint32_t> nameOffsets;

    // Indexed documents' palette (and the black and white of bitmap ones).
    int paletteCount = 0;
    uint8_t palette[256][3] = {};

    // What psdfilter_get_info reports, read from the resources on its first call.
    bool infoRead = false;
    psdfilter_info info{};
    psd::Array<uint8_t> iccProfile;
    api::ThumbnailResource thumbnail;

    unsigned renderSkipped = 0;

    // What was wrong and where, for the last call that failed (psdfilter_last_error).
    char lastError[psd::kDetailCapacity] = {};
    // Layers' text and placed files, read on request.
    api::LayerDataCache layerData;
    // The layer comps, read on the first call that needs them, and the one
    // renders draw (-1: the layers as the file has them).
    bool compsRead = false;
    render::LayerComps comps;
    int renderComp = -1;
};

namespace api {

// The document's info, read on the first call and kept. psd::Result::Ok or the
// failure of a read.
psd::Result documentInfo(psdfilter_document& doc, const psdfilter_info** info);

// Whether a layer has pixels of its own: a non-empty rectangle and a colour
// channel that stores more than its compression word.
bool layerHasPixels(const psd::Document& parsed, const psd::LayerRecord& record);

}  // namespace api
