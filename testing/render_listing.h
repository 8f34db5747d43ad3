// A document's layers as a listing: a text head (the header, each layer
// record's fields and channel table, the merged image's planes) and then
// the samples, as scripts/compare-render.py writes it from a file. The
// render comparison reads files through it while the document reader is not
// there to read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "psd/document.h"
#include "render/memory_layers.h"

namespace fixture {

struct RenderListing {
    uint32_t width = 0, height = 0;
    int depth = 8, mode = 3, transparency = 0;
    std::vector<psd::LayerRecord> records;
    std::vector<psd::ChannelEntry> channels;
    std::vector<psd::TaggedBlock> tags;
    std::vector<render::MemoryLayers::Plane> planes;    // one per channel entry
    std::vector<std::pair<size_t, size_t>> planeData;  // offset, length into samples
    std::vector<size_t> merged;                         // offsets of the merged planes
    std::vector<uint8_t> samples;
};

bool readRenderListing(const std::string& path, RenderListing* listing);

// How a render (working pixels, colours and alpha) compares with the merged
// image: the colour laid over white, and the transparency when the merged
// image has one, on the scale of 255 levels.
struct RenderDifference {
    double largest = 0;
    double mean = 0;
    double withinTwo = 0;  // percent of pixels within 2 levels on every channel
};
// Renders the listing's layers into working pixels. FLT_SUCCESS or the
// compositor's code; `skipped` gets what was not drawn.
int32_t renderListing(const RenderListing& listing, std::vector<float>* pixels, unsigned* skipped);

RenderDifference compareWithMerged(const RenderListing& listing, const std::vector<float>& pixels, int colours);

}  // namespace fixture
