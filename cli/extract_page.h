// The two descriptions extract writes beside the PNG files: manifest.json
// for scripts (the documented JSON schema) and index.html for people: the
// layers drawn at their places by the browser, as a tree of groups with a
// check box each (hidden layers start unticked and undrawn), beside the
// file's merged image and, when the tool had to render, its render.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/describe.h"
#include "cli/smart_object_files.h"

namespace cli {

struct ExtractedLayer {
    LayerEntry entry;  // its error is set when the layer's pixels could not be read
    std::string file;  // the PNG's name; empty for a layer without pixels or unreadable
};

struct ExtractedFile {
    FileDescription description;
    std::string merged;  // "merged.png"; empty when there is none or it could not be read
    std::string render;  // "render.png", or empty when the tool did not render
    std::string mergedError;  // why the stored merged image could not be read
    int32_t mergedCode = 0;
    std::vector<ExtractedLayer> layers;
    bool smartObjectsWritten = false;  // --smart-objects
    std::vector<ExtractedSmartObject> smartObjects;
};

std::string layerFileName(int32_t index, int32_t layerCount);
// Written to the stream as they are made (the caller checks the stream):
// both grow in proportion to the layer records, however deep the groups.
void writeManifest(std::FILE* stream, const ExtractedFile& file);
void writeIndexPage(std::FILE* stream, const ExtractedFile& file);

}  // namespace cli
