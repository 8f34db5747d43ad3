// Decoding the merged image, a layer or a render of a document straight
// into a PNG stream: bands of rows go from the library's stream callback
// through the row packer to the PNG writer, so memory stays a few bands.
#pragma once

#include <cstdio>
#include <string>

#include "cli/document.h"
#include "cli/parallel.h"
#include "cli/pixel_rows.h"
#include "cli/png_writer.h"

namespace cli {

struct DecodeRequest {
    Picture picture = Picture::Merged;
    int layerIndex = -1;      // for Picture::Layer
    int32_t outputDepth = 0;  // 0: the document's form (pixel_rows.h)
    PngOutput png;            // compression and its threads
    uint64_t maxPixels = 0;   // an image or layer of more pixels is refused; 0: no limit
};

// What a decode did beside writing the PNG.
struct DecodeOutcome {
    unsigned skipped = 0;  // PSDFILTER_SKIPPED_* of a render
};

// Writes the PNG to `out` (`outName` in messages). Throws Failure: for a
// layer without pixels FLT_ERR_LAYER_REQUEST, for an image or layer above
// request.maxPixels FLT_ERR_TOO_LARGE before anything is decoded; nothing is
// written to `out` before the first rows are decoded.
DecodeOutcome decodeToPng(Document& document, const DecodeRequest& request, std::FILE* out,
                          const std::string& outName, Progress* progress);

// The words a picture is named by in messages: "merged image", "layer 3",
// "render".
std::string pictureName(const DecodeRequest& request);

// Why the renderer refused a document (PSDFILTER_ERR_UNSUPPORTED): its
// colour mode, or groups nested deeper than it draws.
std::string renderRefusalWords(const Document& document);

// The one line that says what a render could not draw, or an empty string.
std::string skippedWords(unsigned skipped);

}  // namespace cli
