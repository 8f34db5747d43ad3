// The two descriptions extract writes beside the PNG files: manifest.json
// for scripts and index.html for people.
#pragma once

#include <string>
#include <vector>

#include "cli/library.h"

namespace cli {

struct ExtractedLayer {
    LayerDescription layer;
    std::string file;  // empty for a layer without pixels
};

std::string layerFileName(int32_t index, int32_t layerCount);
std::string manifestJson(const FileDescription& file, const std::string& merged,
                         const std::vector<ExtractedLayer>& layers);
std::string indexHtml(const FileDescription& file, const std::string& merged,
                      const std::vector<ExtractedLayer>& layers);

}  // namespace cli
