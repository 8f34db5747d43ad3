// What the tool tells of a document: the names of its enumerations (machine
// keys for JSON, words for tables), the description of the file and of its
// layers as read through the public library (no pixel is read), the group
// tree, and the JSON objects of the documented schema (README, "JSON
// output") that `info --json` and extract's manifest.json share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/document.h"

namespace cli {

// The version of the JSON schema the tool writes.
inline constexpr int kJsonSchemaVersion = 2;

const char* modeKey(int mode);         // "rgb"
const char* modeName(int mode);        // "RGB"
const char* compressionKey(int compression);   // "rle"; nullptr when the file holds no merged image data
const char* compressionName(int compression);  // "Run Length"
const char* kindKey(int kind);         // "group-end"
const char* kindName(int kind);        // "group end"

struct LayerEntry {
    int index = 0;
    psdfilter_layer record{};  // its name pointer is not kept: see `name`
    std::string name;
    // Set when the layer could not be described or read: the reason and its
    // code. The record's fields are then those it had, when it had any.
    std::string error;
    int32_t code = 0;
    bool described = false;
    // What the layer's settings hold beyond the record (layer_data_json.h):
    // JSON members, written after the record's.
    std::string dataJson;
};

struct CompEntry {
    uint32_t id = 0;
    std::string name;
    unsigned captured = 0;  // PSDFILTER_COMP_*
};

struct FileDescription {
    std::string path;
    std::vector<CompEntry> comps;  // the layer comps, as the file lists them
    psdfilter_info info{};  // its profile pointer is not kept: see iccBytes
    size_t iccBytes = 0;    // 0: no profile
    std::string iccDescription;
    std::string iccSpace;   // the profile's colour space ("RGB ", "GRAY", ...)
    std::vector<LayerEntry> layers;  // file order, filled with `withLayers`
};

// The file and, with `withLayers`, every layer record. A record the library
// cannot describe gets an entry with its error; the others are described.
FileDescription describeFile(const Document& document, bool withLayers);

// Depth of each layer in the group tree (0 at the top level), from the
// records' parent indexes; a parent that is not a group above the layer
// counts as none.
std::vector<int> groupDepths(const std::vector<LayerEntry>& layers);

// The JSON members of a file (without braces, one per line at `indent`),
// as `info --json` writes them; `layers` when listed.
std::string fileJsonMembers(const FileDescription& file, bool withLayers, const std::string& indent);
// One layer's JSON object, on one line; `extra` members (already written,
// each "\"key\": value") go after the index.
std::string layerJson(const LayerEntry& layer, const std::vector<std::string>& extra = {});
// A failure's members: "error" and "code".
std::string failureJsonMembers(const std::string& words, int32_t code);

}  // namespace cli
