/*
 * Collects what is known of a document into plain structs and writes them out as JSON text.
 * describeFile does the reading, through Document and the library; groupDepths, layerJson and
 * fileJsonMembers then work from the structs alone and need no open document. A layer that cannot
 * be read keeps its place in the list with its error, so one bad layer does not end the
 * description. The small functions at the top turn library constants into fixed JSON keys or into
 * words for messages.
 */
#include "cli/describe.h"

#include <cstdio>
#include <span>
#include <sstream>

#include "cli/failure.h"
#include "cli/icc_profile.h"
#include "cli/layer_data_json.h"
#include "cli/text.h"

namespace cli {
namespace {

// Callers also pass flag tests such as `captured & bit`, where any nonzero value counts as true.
std::string boolean(bool value)
{
    return value ? "true" : "false";
}

// Six significant digits without trailing zeros: 72.0 gives 72 and 118.11023 gives 118.11.
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

// These spellings are values in the JSON output, so changing one changes what its readers see;
// modeName has the wording for sentences.
const char* modeKey(int mode)
{
    switch (mode) {
    case PSDFILTER_MODE_BITMAP: return "bitmap";
    case PSDFILTER_MODE_GRAYSCALE: return "grayscale";
    case PSDFILTER_MODE_INDEXED: return "indexed";
    case PSDFILTER_MODE_RGB: return "rgb";
    case PSDFILTER_MODE_CMYK: return "cmyk";
    case PSDFILTER_MODE_MULTICHANNEL: return "multichannel";
    case PSDFILTER_MODE_DUOTONE: return "duotone";
    case PSDFILTER_MODE_LAB: return "lab";
    default: return "unknown";
    }
}

const char* modeName(int mode)
{
    switch (mode) {
    case PSDFILTER_MODE_BITMAP: return "bitmap";
    case PSDFILTER_MODE_GRAYSCALE: return "grayscale";
    case PSDFILTER_MODE_INDEXED: return "indexed";
    case PSDFILTER_MODE_RGB: return "RGB";
    case PSDFILTER_MODE_CMYK: return "CMYK";
    case PSDFILTER_MODE_MULTICHANNEL: return "multichannel";
    case PSDFILTER_MODE_DUOTONE: return "duotone";
    case PSDFILTER_MODE_LAB: return "Lab";
    default: return "unknown mode";
    }
}

// Returns nullptr for -1, which fileJsonMembers writes as null; a caller must test for it before
// making a string.
const char* compressionKey(int compression)
{
    switch (compression) {
    case PSDFILTER_COMPRESSION_RAW: return "raw";
    case PSDFILTER_COMPRESSION_RLE: return "rle";
    case PSDFILTER_COMPRESSION_ZIP: return "zip";
    case PSDFILTER_COMPRESSION_ZIP_PREDICTED: return "zip-prediction";
    case -1: return nullptr;
    default: return "unknown";
    }
}

// Unlike compressionKey this has words for -1 too, so the result is never nullptr.
const char* compressionName(int compression)
{
    switch (compression) {
    case PSDFILTER_COMPRESSION_RAW: return "Raw";
    case PSDFILTER_COMPRESSION_RLE: return "Run Length";
    case PSDFILTER_COMPRESSION_ZIP: return "ZIP";
    case PSDFILTER_COMPRESSION_ZIP_PREDICTED: return "ZIP with prediction";
    case -1: return "none (no merged image data)";
    default: return "unknown";
    }
}

const char* kindKey(int kind)
{
    switch (kind) {
    case PSDFILTER_LAYER_PIXEL: return "pixel";
    case PSDFILTER_LAYER_GROUP_START: return "group";
    case PSDFILTER_LAYER_GROUP_END: return "group-end";
    case PSDFILTER_LAYER_ADJUSTMENT: return "adjustment";
    case PSDFILTER_LAYER_FILL: return "fill";
    case PSDFILTER_LAYER_TEXT: return "text";
    case PSDFILTER_LAYER_SMART_OBJECT: return "smart-object";
    case PSDFILTER_LAYER_SHAPE: return "shape";
    default: return "unknown";
    }
}

// Only kinds whose key has a hyphen need a case here; the other keys already read as words.
const char* kindName(int kind)
{
    switch (kind) {
    case PSDFILTER_LAYER_GROUP_END: return "group end";
    case PSDFILTER_LAYER_SMART_OBJECT: return "smart object";
    default: return kindKey(kind);
    }
}

// Without withLayers the layer list stays empty and no layer is read, though info still carries
// the layer count.
FileDescription describeFile(const Document& document, bool withLayers)
{
    FileDescription file;
    file.path = document.path();
    file.info = document.info();
    if (file.info.icc_profile && file.info.icc_profile_length > 0) {
        const std::span<const uint8_t> profile(file.info.icc_profile, file.info.icc_profile_length);
        file.iccBytes = profile.size();
        file.iccDescription = iccDescription(profile);
        file.iccSpace = iccColourSpace(profile);
    }
    // The profile bytes belong to the document. They have been read above, so the pointer is
    // cleared to keep the description from holding one that may dangle; iccBytes tells from here
    // on whether there was a profile.
    file.info.icc_profile = nullptr;
    int comps = 0;
    // Comps are optional extras: a failed count gives an empty list and a comp that fails is
    // passed over, so the list can be shorter than the count.
    if (psdfilter_get_comp_count(document.handle(), &comps) == PSDFILTER_OK)
        for (int i = 0; i < comps; ++i) {
            psdfilter_layer_comp comp{};
            comp.size = sizeof comp;
            // The name is copied by pointer and length, so it does not rely on a terminating zero.
            if (psdfilter_get_comp(document.handle(), i, &comp) == PSDFILTER_OK)
                file.comps.push_back({comp.id, std::string(comp.name, comp.name_length), comp.captured});
        }
    if (!withLayers)
        return file;
    // A negative count is taken as none; cast to size_t it would ask resize() for an enormous
    // list.
    const int count = file.info.layer_count > 0 ? file.info.layer_count : 0;
    file.layers.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        LayerEntry& entry = file.layers[static_cast<size_t>(i)];
        // Set before anything can throw, so that a failed layer can still be identified.
        entry.index = i;
        try {
            entry.record = document.layer(i);
            entry.name = document.layerName(i);
            // The name was copied the line before; the borrowed pointer is dropped like the
            // profile's.
            entry.record.name = nullptr;
            // Set before the layer's data is read: if that step throws, the record is still
            // written, with the error beside it.
            entry.described = true;
            entry.dataJson = layerDataJsonMembers(document, i);
        } catch (const Failure& failure) {
            // Only Failure is tied to a single layer; other exceptions, such as running out of
            // memory, end the whole description.
            entry.error = failure.what();
            entry.code = failure.code();
        }
    }
    return file;
}

// With parents {1, 2, -1}, where records 1 and 2 are group starts, the walk gives record 2 depth
// 0, record 1 depth 1 and record 0 depth 2.
std::vector<int> groupDepths(const std::vector<LayerEntry>& layers)
{
    // A group's record lies above (after) the records it holds, so the
    // depths are known walking down from the top.
    std::vector<int> depth(layers.size(), 0);
    for (size_t k = layers.size(); k-- > 0;) {
        const int parent = layers[k].record.parent;
        // A parent must have a higher index than its child, so its depth is already final. This
        // also rules out -1, a record that names itself, and loops; such records count as top
        // level.
        if (parent > static_cast<int>(k) && static_cast<size_t>(parent) < layers.size() &&
            layers[static_cast<size_t>(parent)].record.kind == PSDFILTER_LAYER_GROUP_START)
            depth[k] = depth[static_cast<size_t>(parent)] + 1;
    }
    return depth;
}

// Gives bare members without braces, to be placed inside an object the caller has open. A code
// without a name is written as null.
std::string failureJsonMembers(const std::string& words, int32_t code)
{
    const std::string name = resultName(code);
    return "\"error\": " + jsonString(words) + ", \"code\": " + (name.empty() ? "null" : jsonString(name));
}

// Each string in `extra` must be a complete member, key and value; they stand right after the
// index. The index always opens the object, so everything later can begin with a comma.
std::string layerJson(const LayerEntry& layer, const std::vector<std::string>& extra)
{
    std::ostringstream out;
    out << "{\"index\": " << layer.index;
    for (const std::string& member : extra)
        out << ", " << member;
    // A layer that could not be read shows just its index, the extra members and the error.
    if (layer.described) {
        const psdfilter_layer& r = layer.record;
        out << ", \"name\": " << jsonString(layer.name) << ", \"kind\": " << jsonString(kindKey(r.kind))
            << ", \"visible\": " << boolean(r.visible) << ", \"opacity\": " << r.opacity
            << ", \"fillOpacity\": " << r.fill_opacity << ", \"blend\": " << jsonString(r.blend)
            << ", \"clipping\": " << boolean(r.clipping) << ", \"left\": " << r.left << ", \"top\": " << r.top
            << ", \"right\": " << r.right << ", \"bottom\": " << r.bottom << ", \"parent\": ";
        // 0 is a valid parent index, so only negative values mean top level and become null.
        if (r.parent >= 0)
            out << r.parent;
        else
            out << "null";
        out << ", \"hasPixels\": " << boolean(r.has_pixels) << ", \"mask\": ";
        if (r.has_mask)
            out << "{\"left\": " << r.mask_left << ", \"top\": " << r.mask_top << ", \"right\": " << r.mask_right
                << ", \"bottom\": " << r.mask_bottom << ", \"defaultColour\": " << r.mask_default_colour
                << ", \"relative\": " << boolean(r.mask_flags & PSDFILTER_MASK_RELATIVE)
                << ", \"disabled\": " << boolean(r.mask_flags & PSDFILTER_MASK_DISABLED)
                << ", \"inverted\": " << boolean(r.mask_flags & PSDFILTER_MASK_INVERTED)
                << ", \"fromVector\": " << boolean(r.mask_flags & PSDFILTER_MASK_FROM_VECTOR) << "}";
        else
            out << "null";
        out << ", \"layerId\": ";
        // An id of 0 stands for a layer without one.
        if (r.layer_id != 0)
            out << r.layer_id;
        else
            out << "null";
        // These members were rendered by describeFile; the test avoids a stray comma when there
        // are none.
        if (!layer.dataJson.empty())
            out << ", " << layer.dataJson;
    }
    if (!layer.error.empty())
        out << ", " << failureJsonMembers(layer.error, layer.code);
    out << "}";
    return out.str();
}

// Writes neither the enclosing braces nor a comma or line break at the end, so the caller can add
// members of its own before closing the object.
std::string fileJsonMembers(const FileDescription& file, bool withLayers, const std::string& indent)
{
    const psdfilter_info& info = file.info;
    std::ostringstream out;
    const char* compression = compressionKey(info.compression);
    out << indent << "\"schemaVersion\": " << kJsonSchemaVersion << ",\n"
        << indent << "\"file\": " << jsonString(file.path) << ",\n"
        << indent << "\"format\": " << (info.version == 2 ? "\"psb\"" : "\"psd\"") << ",\n"
        << indent << "\"width\": " << info.width << ",\n"
        << indent << "\"height\": " << info.height << ",\n"
        << indent << "\"mode\": " << jsonString(modeKey(info.mode)) << ",\n"
        << indent << "\"bitsPerSample\": " << info.depth << ",\n"
        << indent << "\"channels\": " << info.channels << ",\n"
        << indent << "\"compression\": " << (compression ? jsonString(compression) : "null") << ",\n"
        << indent << "\"hasMergedData\": " << boolean(info.has_merged_data) << ",\n"
        << indent << "\"mergedTransparency\": " << boolean(info.merged_has_transparency) << ",\n"
        << indent << "\"resolution\": ";
    if (info.has_resolution)
        out << "{\"x\": " << number(info.x_resolution) << ", \"y\": " << number(info.y_resolution) << "}";
    else
        out << "null";
    out << ",\n" << indent << "\"iccProfile\": ";
    // Tests the byte count, since describeFile has cleared the profile pointer in info.
    if (file.iccBytes > 0)
        out << "{\"description\": " << (file.iccDescription.empty() ? "null" : jsonString(file.iccDescription))
            << ", \"bytes\": " << file.iccBytes << "}";
    else
        out << "null";
    out << ",\n" << indent << "\"thumbnail\": ";
    if (info.has_thumbnail)
        out << "{\"width\": " << info.thumbnail_width << ", \"height\": " << info.thumbnail_height << "}";
    else
        out << "null";
    out << ",\n" << indent << "\"layerCount\": " << info.layer_count;
    out << ",\n" << indent << "\"comps\": [";
    for (size_t i = 0; i < file.comps.size(); ++i) {
        const CompEntry& comp = file.comps[i];
        out << (i ? ", " : "") << "{\"id\": " << comp.id << ", \"name\": " << jsonString(comp.name)
            << ", \"visibility\": " << boolean(comp.captured & PSDFILTER_COMP_VISIBILITY)
            << ", \"position\": " << boolean(comp.captured & PSDFILTER_COMP_POSITION)
            << ", \"appearance\": " << boolean(comp.captured & PSDFILTER_COMP_APPEARANCE) << "}";
    }
    out << "]";
    // The array shows file.layers as it is, so the description must have been made with layers as
    // well; otherwise it comes out empty whatever layerCount says.
    if (withLayers) {
        out << ",\n" << indent << "\"layers\": [";
        for (size_t i = 0; i < file.layers.size(); ++i)
            out << (i ? ",\n" : "\n") << indent << "  " << layerJson(file.layers[i]);
        // The bracket gets a line of its own only after at least one layer; an empty list is
        // written as [].
        out << (file.layers.empty() ? "]" : "\n" + indent + "]");
    }
    return out.str();
}

}  // namespace cli
