#include "cli/decode_image.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "cli/failure.h"
#include "cli/png_io.h"
#include "cli/row_format.h"
#include "toolkit/toolkit.h"

namespace cli {
namespace {

bool isLoadDepth(int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1: case 4: case 8: case 16: case 24: case 32: case 48: return true;
    default: return false;
    }
}

// The caller's bitmap that receives a layer's transparency; freed on exit.
struct AlphaPlane {
    BitmapHandle bitmap{};
    ~AlphaPlane() { krnBitmapFree(&bitmap); }
    bool present(int32_t width, int32_t height) const
    {
        return (bitmap.flags & FLT_BITMAP_HAS_STORAGE) != 0 && bitmap.pixels != nullptr && bitmap.width == width &&
               bitmap.height == height && bitmap.bitsPerPixel == 8;
    }
};

}  // namespace

bool decodeToPng(const FileDescription& file, const DecodeRequest& request, std::FILE* out,
                 const std::string& outName, LayerDescription* layerOut, Progress* progress)
{
    const bool isLayer = request.layerIndex >= 0;
    LayerDescription layer;
    int32_t width = file.info.width;
    int32_t height = file.info.height;
    int32_t depth = mergedLoadDepth(file, request.outputDepth);
    if (isLayer) {
        layer = layerRectangle(file.path, request.layerIndex);
        width = layer.width;
        height = layer.height;
        depth = layerLoadDepth(file);
    } else if (!isLoadDepth(depth)) {
        throw Failure(file.path,
                      "cannot decode " + std::to_string(file.header.depth) + "-bit samples (" +
                          std::to_string(file.header.channels) + " channels, " + std::to_string(file.info.bitsPerPixel) +
                          " bits per pixel)",
                      FLT_ERR_BITS_PER_PIXEL);
    }

    const std::string what = isLayer ? "layer " + std::to_string(request.layerIndex) : std::string("merged image");
    const uint64_t pixels = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
    if (request.maxPixels > 0 && pixels > request.maxPixels)
        throw Failure(file.path,
                      what + " of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is above the limit of " +
                          std::to_string(request.maxPixels) + " pixels; --max-pixels N raises it",
                      FLT_ERR_TOO_LARGE);

    AlphaPlane alpha;
    LayerInfo info{};
    info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    info.alphaBitmap = &alpha.bitmap;

    std::optional<RowConverter> converter;
    std::unique_ptr<PngWriter> writer;
    std::vector<uint8_t> pngRow;
    bool withAlpha = false;
    int32_t rows = 0;

    const RowSink sink = [&](const BitmapHandle& target, const uint8_t* row, int32_t rowNumber) {
        if (!converter) {
            // The target's palette and the layer's transparency are ready by
            // the first row.
            withAlpha = isLayer && alpha.present(width, height);
            converter.emplace(target, width, request.outputDepth, withAlpha);
            const size_t delivered = target.bytesPerLine > 0 ? static_cast<size_t>(target.bytesPerLine) : 0;
            if (!isLayer && converter->sourceBytes() > delivered)
                throw Failure(file.path, "the decoder's rows are shorter than the image", FLT_ERR_UNSUPPORTED);
            pngRow.assign(converter->layout().rowBytes(), 0);
            const int32_t ppi = file.info.xResolution > 0 ? file.info.xResolution : 0;
            writer = std::make_unique<PngWriter>(out, outName, converter->layout(), height, ppi, request.png);
        }
        if (rowNumber != rows || rowNumber >= height)
            throw Failure(file.path, "the decoder delivered rows out of order", FLT_ERR_READ);
        const uint8_t* alphaRow = withAlpha ? krnBitmapRow(&alpha.bitmap, rowNumber) : nullptr;
        converter->convert(row, alphaRow, pngRow.data());
        writer->writeRow(pngRow.data());
        ++rows;
        if (progress && (rows & 63) == 0)
            progress->fraction(static_cast<double>(rows) / height, what);
    };

    loadRows(file.path, depth, isLayer ? (width > 0 ? width : 1) : width, isLayer ? (height > 0 ? height : 1) : height,
             request.layerIndex, &info, sink);
    if (isLayer) {
        takeProperties(layer, info);
        if (layerOut)
            *layerOut = layer;
        if (rows == 0 && (width <= 0 || height <= 0))
            return false;
    }
    if (rows != height || !writer)
        throw Failure(file.path, what + ": the decoder delivered " + std::to_string(rows) + " of " +
                                     std::to_string(height) + " rows",
                      FLT_ERR_READ);
    writer->finish();
    return true;
}

}  // namespace cli
