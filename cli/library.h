// The tool's use of the filter library: what a file is (fltInfo), the
// properties of its layers, and row-by-row loads (fltLoad). Everything goes
// through the exported entry points and the kernel, as for any host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filter/filter.h"

namespace cli {

// The fields of the file header the tool shows that FileInfo does not carry.
struct PsdHeader {
    int32_t channels = 0;
    int32_t depth = 0;      // bits per sample
    int32_t colourMode = 0; // 0 bitmap, 1 grayscale, 2 indexed, 3 RGB, 4 CMYK, 7 multichannel, 8 duotone, 9 Lab
};

struct LayerDescription {
    int32_t index = 0;
    int32_t left = 0, top = 0, width = 0, height = 0;
    bool propertiesKnown = false;  // false for a layer without pixels
    std::string name;
    int32_t opacity = 255;
    int32_t clipping = 0;
    std::string blendKey;
};

struct FileDescription {
    std::string path;
    FileInfo info{};
    PsdHeader header;
    std::vector<LayerDescription> layers;  // filled by describeLayers
};

const char* colourModeName(int32_t mode);
const char* colourSpaceName(int32_t colourSpace);

// fltInfo on the file (and its header's mode, depth and channels). Throws Failure.
FileDescription describeFile(const std::string& path);

// The rectangle of one layer (fltInfo with a layer request). Throws Failure.
LayerDescription layerRectangle(const std::string& path, int32_t index);

// Rectangle (fltInfo) and properties (fltLoad) of one layer. Throws Failure.
LayerDescription describeLayer(const FileDescription& file, int32_t index);

// Copies the properties a layer load wrote into `info`, when it wrote them.
void takeProperties(LayerDescription& layer, const LayerInfo& info);

// Every layer, in file order.
void describeLayers(FileDescription& file);

// A row as fltLoad delivers it, with the target bitmap that describes it.
using RowSink = std::function<void(const BitmapHandle& target, const uint8_t* row, int32_t rowNumber)>;

// Loads the merged image (layerIndex < 0) or one layer at `bitsPerPixel`,
// handing each row to `sink`. For a layer, `layerInfo` receives the layer's
// properties and, when its alphaBitmap is set, its transparency before the
// first row. Throws Failure; a Failure thrown by the sink ends the load and
// is passed on unchanged.
void loadRows(const std::string& path, int32_t bitsPerPixel, int32_t width, int32_t height, int32_t layerIndex,
              LayerInfo* layerInfo, const RowSink& sink);

// The depth the tool asks fltLoad for: the merged image's depth as fltInfo
// gives it, except 24 for CMYK and Lab (whose rows come out as RGB) and the
// colour channels alone for RGB (a fourth channel only for an output depth of
// 32); for layers, the depth of the layer bitmaps (8 for gray files, 24
// otherwise).
int32_t mergedLoadDepth(const FileDescription& file, int32_t outputDepth);
int32_t layerLoadDepth(const FileDescription& file);

}  // namespace cli
