/*
 * Fills a PlacedLayer from one tagged block of a layer record, trying the two kinds that are a
 * descriptor throughout before the two that start with fixed fields. Both paths end in readWarp,
 * which takes the style, numbers, bounds and mesh from a warp descriptor. Strings are gathered in
 * one character array and referred to by offset and length. When a step fails the whole result is
 * cleared, so the caller never gets a half-filled layer.
 */
#include "psd/placed_layer.h"

#include <cmath>
#include <cstring>

#include "psd/descriptor.h"
#include "psd/descriptor_blocks.h"
#include "psd/field_reader.h"
#include "psd/try_result.h"

namespace psd {

namespace {

constexpr char kSmartObjectData[4] = {'S', 'o', 'L', 'd'};
constexpr char kSmartObjectLinked[4] = {'S', 'o', 'L', 'E'};
constexpr char kPlacedLayer[4] = {'P', 'l', 'L', 'd'};
constexpr char kPlacedLayerOld[4] = {'p', 'l', 'L', 'd'};

// Appends the text to the layer's shared array and reports its place as an offset, which still
// holds if the array moves as it grows. The check on the end position keeps both casts to 32 bits
// lossless. Empty text succeeds with length 0.
Result keep(PlacedLayer* layer, std::string_view text, uint32_t* offset, uint32_t* length)
{
    const size_t start = layer->text.size();
    if (start + text.size() > UINT32_MAX)
        return Result::NoMemory;
    char* to = layer->text.grow(text.size());
    if (!text.empty() && !to)
        return Result::NoMemory;
    if (!text.empty())
        std::memcpy(to, text.data(), text.size());
    *offset = static_cast<uint32_t>(start);
    *length = static_cast<uint32_t>(text.size());
    return Result::Ok;
}

// Eight numbers of a list: four corners.
bool corners(const DescriptorValue& list, double out[8])
{
    if (!list.is(DescriptorType::List) || list.size() != 8)
        return false;
    // The size check above keeps i within the eight places. NAN is the fallback for an element
    // that gives no number.
    uint32_t i = 0;
    for (DescriptorValue v : list)
        out[i++] = v.number(NAN);
    return true;
}

Result readWarp(const DescriptorValue& warp, PlacedLayer* layer)
{
    PSD_TRY(keep(layer, warp["warpStyle"].enumValue(), &layer->warpStyle, &layer->warpStyleLength));
    layer->warpValue = warp["warpValue"].number(0);
    layer->warpPerspective = warp["warpPerspective"].number(0);
    layer->warpPerspectiveOther = warp["warpPerspectiveOther"].number(0);
    layer->warpVertical = warp["warpRotate"].enumValue() == "Vrtc";
    const DescriptorValue bounds = warp["bounds"];
    layer->warpBounds[0] = bounds["Left"].number(0);
    layer->warpBounds[1] = bounds["Top "].number(0);
    layer->warpBounds[2] = bounds["Rght"].number(0);
    layer->warpBounds[3] = bounds["Btom"].number(0);
    const DescriptorValue points = warp.find("customEnvelopeWarp/meshPoints");
    const std::span<const double> xs = points["Hrzn"].numbers();
    const std::span<const double> ys = points["Vrtc"].numbers();
    // Without a usable pair of coordinate lists the mesh stays empty and the call still succeeds,
    // keeping the style, values and bounds read so far.
    if (xs.empty() || xs.size() != ys.size() || xs.size() > kMaxMeshPoints)
        return Result::Ok;
    // The grid: uOrder x vOrder points for one patch; a quilt of patches
    // gives its rows and columns of patches, three points each and one more.
    uint64_t columns = static_cast<uint64_t>(warp["uOrder"].integer(0));
    uint64_t rows = static_cast<uint64_t>(warp["vOrder"].integer(0));
    const int64_t quiltColumns = warp["deformNumCols"].integer(0), quiltRows = warp["deformNumRows"].integer(0);
    // Neighbouring patches share their edge points, so a quilt 2 patches wide and 1 high has 3 x 2
    // + 1 = 7 columns and 3 x 1 + 1 = 4 rows, 28 points. The cap of 100 gives at most 301 each
    // way, the grid kMaxMeshPoints allows.
    if (quiltColumns > 0 && quiltRows > 0 && quiltColumns <= 100 && quiltRows <= 100) {
        columns = static_cast<uint64_t>(3 * quiltColumns + 1);
        rows = static_cast<uint64_t>(3 * quiltRows + 1);
    }
    if (columns < 2 || rows < 2 || columns * rows != xs.size())
        return Result::Format;
    if (!layer->mesh.grow(2 * xs.size()))
        return Result::NoMemory;
    // Point i lands at 2i and 2i + 1. Writing from index 0 relies on the mesh having been empty
    // before grow, which readPlacedLayer ensures by clearing first.
    for (size_t i = 0; i < xs.size(); ++i) {
        layer->mesh[2 * i] = xs[i];
        layer->mesh[2 * i + 1] = ys[i];
    }
    layer->meshColumns = static_cast<uint32_t>(columns);
    layer->meshRows = static_cast<uint32_t>(rows);
    return Result::Ok;
}

Result readSmartObjectData(ByteSource& source, const TaggedBlock& block, PlacedLayer* layer)
{
    Descriptor data;
    PSD_TRY(readBlockDescriptor(source, block, &data));
    const DescriptorValue root = data.root();
    layer->fromSmartObjectData = true;
    PSD_TRY(keep(layer, root["Idnt"].text(), &layer->uniqueId, &layer->uniqueIdLength));
    // The plain corners are required and must be read first, because the optional second transform
    // is compared with them. That comparison is of bytes, so even the smallest difference in one
    // double sets hasPerspective.
    if (!corners(root["Trnf"], layer->corners))
        return Result::Format;
    if (corners(root["nonAffineTransform"], layer->perspective))
        layer->hasPerspective = std::memcmp(layer->perspective, layer->corners, sizeof layer->corners) != 0;
    layer->page = static_cast<int32_t>(root["PgNm"].integer(1));
    layer->pages = static_cast<int32_t>(root["totalPages"].integer(1));
    layer->type = static_cast<int32_t>(root["Type"].integer(0));
    // The trailing spaces belong to the four-character key.
    const DescriptorValue size = root["Sz  "];
    if (size.is(DescriptorType::Object)) {
        layer->hasSize = true;
        layer->width = size["Wdth"].number(0);
        layer->height = size["Hght"].number(0);
    }
    layer->resolution = root["Rslt"].number(0);
    return readWarp(root["warp"], layer);
}

Result readPlacedLayerBlock(ByteSource& source, const TaggedBlock& block, PlacedLayer* layer)
{
    FieldReader in(source, block.data);
    char kind[4];
    in.key(kind);
    const uint32_t version = in.u32();
    const uint8_t idLength = in.u8();
    // A one-byte length is at most 255, so the buffer holds any id.
    char id[255];
    in.bytes({reinterpret_cast<uint8_t*>(id), idLength});
    layer->page = in.i32();
    layer->pages = in.i32();
    in.skip(4);  // anti-aliasing
    layer->type = in.i32();
    for (double& v : layer->corners)
        v = in.f64();
    const uint32_t warpVersion = in.u32();
    // One test covers all the reads above. It comes before the format check so that a block cut
    // short reports the reader's error and not Result::Format.
    if (in.failed())
        return in.result();
    if (std::memcmp(kind, "plcL", 4) != 0 || version != 3 || warpVersion != 0)
        return Result::Format;
    PSD_TRY(keep(layer, {id, idLength}, &layer->uniqueId, &layer->uniqueIdLength));
    Descriptor warp;
    // The descriptor starts right behind the fixed fields, so the same reader goes on from where
    // it stands.
    PSD_TRY(readVersionedDescriptor(in, &warp));
    return readWarp(warp.root(), layer);
}

Result readLayer(ByteSource& source, const Document& document, const LayerRecord& record, PlacedLayer* layer)
{
    if (const TaggedBlock* block = document.findTag(record, kSmartObjectData))
        return readSmartObjectData(source, *block, layer);
    if (const TaggedBlock* block = document.findTag(record, kSmartObjectLinked)) {
        layer->linkedOutside = true;
        return readSmartObjectData(source, *block, layer);
    }
    const TaggedBlock* block = document.findTag(record, kPlacedLayer);
    if (!block)
        block = document.findTag(record, kPlacedLayerOld);
    if (!block)
        return Result::Format;
    return readPlacedLayerBlock(source, *block, layer);
}

}  // namespace

void PlacedLayer::clear()
{
    text.clear();
    mesh.clear();
    *this = PlacedLayer();
}

bool isPlacedLayer(const Document& document, const LayerRecord& record)
{
    // The same four keys that readLayer looks for; a kind added in one place has to be added in
    // the other.
    return document.findTag(record, kSmartObjectData) || document.findTag(record, kSmartObjectLinked) ||
           document.findTag(record, kPlacedLayer) || document.findTag(record, kPlacedLayerOld);
}

Result readPlacedLayer(ByteSource& source, const Document& document, const LayerRecord& record, PlacedLayer* out)
{
    // Several fields, such as hasPerspective and hasSize, are set only when their data is found,
    // so a reused struct would otherwise keep values of the layer before.
    out->clear();
    const Result result = readLayer(source, document, record, out);
    if (result != Result::Ok)
        out->clear();
    return result;
}

}  // namespace psd
