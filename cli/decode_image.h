// Decoding the merged image or one layer of a PSD file straight into a PNG
// stream: rows go from fltLoad's row callback through the row converter to
// the PNG writer, one at a time.
#pragma once

#include <cstdio>
#include <string>

#include "cli/library.h"
#include "cli/parallel.h"
#include "cli/png_writer.h"

namespace cli {

struct DecodeRequest {
    int32_t layerIndex = -1;  // < 0: the merged image
    int32_t outputDepth = 0;  // 0: as decoded
    PngOutput png;            // compression and its threads
    uint64_t maxPixels = 0;   // an image or layer of more pixels is refused; 0: no limit
};

// Writes the PNG to `out` (`outName` in messages). For a layer, `layer`
// receives its rectangle and properties. Returns false, writing nothing, for
// a layer without pixels. Throws Failure, FLT_ERR_TOO_LARGE for an image or
// layer above request.maxPixels before anything is decoded.
bool decodeToPng(const FileDescription& file, const DecodeRequest& request, std::FILE* out,
                 const std::string& outName, LayerDescription* layer, Progress* progress);

}  // namespace cli
