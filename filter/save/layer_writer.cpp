// Writes the layer-and-mask section of a save: the layer records, the channel
// data of every layer and, last, the two section lengths. Every field goes
// through the record descriptions of psd/record_layout.h.
#include "filter/save/layer_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include "psd/byte_counts.h"
#include "psd/guards.h"
#include "psd/limits.h"
#include "psd/packed_row_writer.h"
#include "psd/psd_layout.h"
#include "psd/record_layout.h"
#include "psd/try_result.h"
#include "filter/save/row_packer.h"
#include "toolkit/toolkit.h"

namespace {

using psd::FieldWriter;
using psd::KernelBlock;
using psd::ScopeExit;

constexpr uint8_t kLayerFlags = 9;  // transparency protected; bit 4 is meaningful (and clear)
constexpr size_t kMaxNameLength = 255;
constexpr char kDefaultBlendKey[4] = {'n', 'o', 'r', 'm'};
constexpr uint8_t kDefaultOpacity = 255;
// Blending ranges for the gray channel and four more, each passing
// everything (black 0 to 0, white 255 to 255) in source and destination.
constexpr uint8_t kBlendingRangeChannels = 5;
constexpr uint8_t kOpenRange[4] = {0, 0, 0xFF, 0xFF};

bool isTransposed(int32_t orientation)
{
    return orientation >= 5 && orientation <= 8;
}

// Width and height of the image a bitmap shows, rows and columns exchanged
// for the transposed orientations.
void shownSize(const BitmapHandle& bitmap, int32_t* width, int32_t* height)
{
    *width = isTransposed(bitmap.orientation) ? bitmap.height : bitmap.width;
    *height = isTransposed(bitmap.orientation) ? bitmap.width : bitmap.height;
}

bool hasStorage(const BitmapHandle* bitmap)
{
    return bitmap && (bitmap->flags & FLT_BITMAP_HAS_STORAGE);
}

// The transparency bitmap the caller supplies for layer i, or null.
const BitmapHandle* suppliedTransparency(const SaveCall* call, int32_t i)
{
    if (!call->layerInfos)
        return nullptr;
    const BitmapHandle* alpha = call->layerInfos[i].alphaBitmap;
    return hasStorage(alpha) ? alpha : nullptr;
}

// Rectangle of layer i from its bitmap; checks what the channel pass relies on.
int32_t measureLayer(const SaveCall* call, int32_t i, const BitmapHandle& bitmap, int32_t channels,
                     uint16_t version, PlannedLayer* layer)
{
    int32_t width = 0, height = 0;
    shownSize(bitmap, &width, &height);
    if (width < 0 || height < 0)
        return FLT_ERR_LAYER_REQUEST;
    // Rows of up to the version's side always pack into its byte count:
    // 30,000 bytes into at most 30,237 (2-byte counts), 300,000 into at
    // most 302,363 (4-byte counts).
    if (static_cast<uint32_t>(width) > psd::maxSide(version))
        return FLT_ERR_TOO_WIDE;
    const int32_t top = call->layerInfos ? call->layerInfos[i].top : 0;
    const int32_t left = call->layerInfos ? call->layerInfos[i].left : 0;
    int32_t bottom = 0, right = 0;
    if (!psd::checkedAdd(top, height, &bottom) || !psd::checkedAdd(left, width, &right))
        return FLT_ERR_LAYER_REQUEST;
    // A 2-channel layer carries the bitmap itself as its one colour plane.
    if (channels == 2 && bitmap.bitsPerPixel != 8)
        return FLT_ERR_LAYER_REQUEST;
    if (const BitmapHandle* alpha = suppliedTransparency(call, i)) {
        int32_t alphaWidth = 0, alphaHeight = 0;
        shownSize(*alpha, &alphaWidth, &alphaHeight);
        if ((alpha->bitsPerPixel != 1 && alpha->bitsPerPixel != 8) || alphaWidth != width || alphaHeight != height)
            return FLT_ERR_LAYER_REQUEST;
    }
    *layer = PlannedLayer{};
    layer->rect = psd::Rect{top, left, bottom, right};
    return FLT_SUCCESS;
}

// The name stored for layer i: its characters up to the terminator (at most
// 255), or, for an empty name, "KOLT%3d" of the layer's index made in
// `generated`.
//
// The name field is only as long as the name needs: readers that walk the
// additional layer information after it would take zeros there for tagged
// blocks and lose their place.
std::span<const uint8_t> layerName(const SaveCall* call, int32_t i, char (&generated)[32])
{
    if (call->layerInfos) {
        const char* text = call->layerInfos[i].name;
        const size_t length = strnlen(text, kMaxNameLength);
        if (length > 0)
            return {reinterpret_cast<const uint8_t*>(text), length};
    }
    const int n = std::snprintf(generated, sizeof generated, "KOLT%3d", static_cast<int>(i));
    return {reinterpret_cast<const uint8_t*>(generated), n > 0 ? static_cast<size_t>(n) : 0};
}

psd::BlendingRanges openBlendingRanges()
{
    psd::BlendingRanges ranges;
    ranges.count = kBlendingRangeChannels;
    for (uint8_t c = 0; c < kBlendingRangeChannels; ++c) {
        std::memcpy(ranges.source[c], kOpenRange, sizeof kOpenRange);
        std::memcpy(ranges.destination[c], kOpenRange, sizeof kOpenRange);
    }
    return ranges;
}

int32_t writeRecord(FieldWriter& out, uint16_t version, const SaveCall* call, int32_t i, int32_t channels,
                    PlannedLayer& layer)
{
    psd::writeRecordBounds(out, layer.rect, static_cast<uint16_t>(channels));

    // Each channel's provisional length counts one byte a pixel, what a raw
    // channel takes; packed channels get their true length once their data
    // are written.
    const uint64_t pixels = static_cast<uint64_t>(layer.rect.width()) * static_cast<uint64_t>(layer.rect.height());
    const uint64_t provisional =
        psd::hasWideLengths(version) ? pixels + 2 : std::min<uint64_t>(pixels + 2, UINT32_MAX);
    for (int32_t j = 0; j < channels; ++j)
        layer.lengthAt[j] = psd::writeChannelEntry(out, version, static_cast<int16_t>(j - 1), provisional);

    const LayerInfo* info = call->layerInfos ? &call->layerInfos[i] : nullptr;
    psd::LayerRecord record;
    std::memcpy(record.blendKey, info ? info->blendKey : kDefaultBlendKey, 4);
    record.opacity = info ? info->opacity : kDefaultOpacity;
    record.clipping = info ? info->clipping : 0;
    record.flags = kLayerFlags;

    char generated[32];
    const std::span<const uint8_t> name = layerName(call, i, generated);
    const psd::LayerMask noMask;
    const psd::BlendingRanges ranges = openBlendingRanges();
    const uint64_t extraLength =
        psd::maskDataBytes(noMask) + psd::blendingRangesBytes(ranges) + psd::pascalNameBytes(name.size());
    psd::writeRecordBlend(out, record, static_cast<uint32_t>(extraLength));
    psd::writeMaskData(out, noMask);
    psd::writeBlendingRanges(out, ranges);
    psd::writePascalName(out, name);
    return out.result();
}

// One plane's data: the compression word, then packed rows behind their
// byte-count table, or raw rows of one byte a pixel for a 1-bit plane.
int32_t writeChannel(FieldWriter& out, uint16_t version, const BitmapHandle& plane, uint64_t lengthAt,
                     RowPacker& packer)
{
    const bool packed = plane.bitsPerPixel > 1;
    const int32_t width = plane.width;
    const int32_t height = plane.height;
    const uint64_t start = out.position();
    out.u16(packed ? psd::kCompressionPackBits : psd::kCompressionRaw);

    psd::PackedRowWriter rows;
    if (packed) {
        PSD_TRY(rows.begin(out, static_cast<uint32_t>(height), psd::byteCountSize(version)));
        PSD_TRY(packer.begin(width, width));
    }

    // The stored row, and behind it a raw row expanded to a byte a pixel.
    KernelBlock<uint8_t> buffer;
    if (height > 0 && !buffer.allocate(size_t(plane.bytesPerLine) + (packed ? 0 : size_t(width))))
        return FLT_ERR_NO_MEMORY;
    const int32_t band = packed ? packer.bandRows() : 1;
    for (int32_t first = 0; first < height; first += band) {
        const int32_t count = std::min(band, height - first);
        for (int32_t j = 0; j < count; ++j) {
            const int32_t got = krnBitmapGetRow(&plane, buffer.get(), first + j, plane.bytesPerLine);
            if (got != plane.bytesPerLine)
                return got < 0 ? got : FLT_ERR_READ;
            if (packed) {
                packer.add(j, buffer.get());
            } else {
                const uint8_t* bits = buffer.get();
                uint8_t* bytes = buffer.get() + plane.bytesPerLine;
                for (int32_t x = 0; x < width; ++x)
                    bytes[x] = ((bits[x >> 3] >> (7 - (x & 7))) & 1) ? 0xFF : 0x00;
                out.bytes(std::span<const uint8_t>(bytes, size_t(width)));
                PSD_TRY(out.result());
            }
        }
        if (packed) {
            packer.pack(count);
            for (int32_t j = 0; j < count; ++j)
                PSD_TRY(rows.append(packer.packed(j), packer.packedLength(j)));
        }
    }
    buffer.reset();

    if (packed) {
        PSD_TRY(rows.finish());
        // The compression word, the byte-count table and the rows.
        PSD_TRY(out.patchLength(lengthAt, out.position() - start, psd::hasWideLengths(version)));
    }
    return out.result();
}

// A plane is written as it stands only when it shows the layer's rectangle
// with one byte (or, for a transparency, one bit) a sample.
bool planeFits(const BitmapHandle& plane, const psd::Rect& rect, bool transparency)
{
    if (plane.width != rect.width() || plane.height != rect.height() || plane.orientation != 1)
        return false;
    if (plane.bitsPerPixel == 8)
        return plane.bytesPerLine >= plane.width;
    return transparency && plane.bitsPerPixel == 1 && int64_t{plane.bytesPerLine} * 8 >= plane.width;
}

int32_t writeLayerChannels(FieldWriter& out, uint16_t version, const SaveCall* call, int32_t i, int32_t channels,
                           const PlannedLayer& planned, RowPacker& packer)
{
    BitmapHandle layer{};
    BitmapHandle planes[kMaxSavedLayerChannels]{};  // slot 0 the transparency, 1 to 3 the colour channels
    ScopeExit release([&] {
        for (BitmapHandle& plane : planes)
            krnBitmapFree(&plane);
        krnBitmapFree(&layer);
    });

    PSD_TRY(krnListGetBitmap(call->layerList, i, &layer, FLT_BITMAP_SIZE_TAG));
    if (layer.width == 0 || layer.height == 0) {
        // No samples: every channel is a raw one without rows, as its
        // record's length (2) says.
        for (int32_t j = 0; j < channels; ++j)
            out.u16(psd::kCompressionRaw);
        return out.result();
    }

    if (channels == 4) {
        // The planes come blue, green, red; channels 0, 1, 2 are red, green, blue.
        PSD_TRY(imgSplitPlanes(&layer, &planes[1], FLT_BITMAP_SIZE_TAG, 0));
        std::swap(planes[1], planes[3]);
    } else {
        if (layer.bitsPerPixel != 8)
            return FLT_ERR_LAYER_REQUEST;
        PSD_TRY(krnBitmapCopy(&planes[1], &layer, FLT_BITMAP_SIZE_TAG));
    }

    const psd::Rect& rect = planned.rect;
    if (const BitmapHandle* alpha = suppliedTransparency(call, i)) {
        PSD_TRY(krnBitmapCopy(&planes[0], alpha, FLT_BITMAP_SIZE_TAG));
    } else {
        // Fully opaque: an 8-bit gray plane of the layer's rectangle, every sample 255.
        PSD_TRY(krnBitmapInit(&planes[0], FLT_BITMAP_SIZE_TAG, static_cast<int32_t>(rect.width()),
                              static_cast<int32_t>(rect.height()), 8));
        PSD_TRY(krnBitmapAllocate(&planes[0], 1));
        PSD_TRY(krnBitmapGrayPalette(&planes[0]));
        PSD_TRY(krnBitmapFill(&planes[0], 0xFFFFFF));
    }

    for (int32_t j = 0; j < channels; ++j) {
        BitmapHandle& plane = planes[j];
        PSD_TRY(krnBitmapReorient(&plane, &plane, FLT_BITMAP_SIZE_TAG, 1));
        if (!planeFits(plane, rect, j == 0))
            return FLT_ERR_LAYER_REQUEST;
        PSD_TRY(writeChannel(out, version, plane, planned.lengthAt[j], packer));
    }
    return FLT_SUCCESS;
}

}  // namespace

void psdFreeLayerPlan(LayerPlan* plan)
{
    if (!plan)
        return;
    krnMemFree(plan->layers);
    *plan = LayerPlan{};
}

int32_t psdPlanLayerSection(const SaveCall* call, uint16_t version, LayerPlan* plan)
{
    *plan = LayerPlan{};
    if (!call->layerList)
        return FLT_SUCCESS;
    int32_t count = 0;
    PSD_TRY(krnListCount(call->layerList, &count));
    if (count != call->layerCount)
        return FLT_ERR_LAYER_REQUEST;
    if (call->bitsPerPixel != 8 && call->bitsPerPixel != 24 && call->bitsPerPixel != 32)
        return FLT_ERR_LAYER_REQUEST;
    if (count == 0)
        return FLT_SUCCESS;
    // The stored count is a signed 16-bit number.
    if (count > INT16_MAX)
        return FLT_ERR_LAYER_REQUEST;
    const int32_t channels = call->bitsPerPixel == 8 ? 2 : 4;

    LayerPlan made{count, channels, nullptr};
    ScopeExit freeUnlessKept([&] { psdFreeLayerPlan(&made); });
    made.layers = static_cast<PlannedLayer*>(krnMemAlloc(sizeof(PlannedLayer) * static_cast<size_t>(count)));
    if (!made.layers)
        return FLT_ERR_NO_MEMORY;

    for (int32_t i = 0; i < count; ++i) {
        KernelBlock<BitmapHandle> handle(1);
        if (!handle)
            return FLT_ERR_NO_MEMORY;
        ScopeExit freeBitmap([&] { krnBitmapFree(handle.get()); });
        PSD_TRY(krnListGetBitmap(call->layerList, i, handle.get(), FLT_BITMAP_SIZE_TAG));
        PSD_TRY(measureLayer(call, i, *handle.get(), channels, version, &made.layers[i]));
    }
    *plan = made;
    made = LayerPlan{};
    return FLT_SUCCESS;
}

int32_t psdWritePlannedLayerSection(FieldWriter& out, uint16_t version, const SaveCall* call, LayerPlan* plan,
                                    RowPacker& packer)
{
    const bool wide = psd::hasWideLengths(version);
    if (plan->layerCount == 0) {
        out.length(0, wide);  // no layers
        return out.result();
    }

    // Both lengths are patched at the end.
    const uint64_t sectionLengthAt = out.position();
    out.length(0, wide);
    const uint64_t infoLengthAt = out.position();
    out.length(0, wide);
    const uint64_t infoStart = out.position();
    out.i16(static_cast<int16_t>(plan->layerCount));

    for (int32_t i = 0; i < plan->layerCount; ++i)
        PSD_TRY(writeRecord(out, version, call, i, plan->channelCount, plan->layers[i]));
    for (int32_t i = 0; i < plan->layerCount; ++i)
        PSD_TRY(writeLayerChannels(out, version, call, i, plan->channelCount, plan->layers[i], packer));

    // The layer information takes an even number of bytes.
    if ((out.position() - infoStart) % 2 != 0)
        out.u8(0);
    const uint64_t end = out.position();
    PSD_TRY(out.patchLength(sectionLengthAt, end - infoLengthAt, wide));
    return out.patchLength(infoLengthAt, end - infoStart, wide);
}
