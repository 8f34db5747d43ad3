// Writes the layer-and-mask section of a save: the layer records, the channel
// data of every layer and, last, the two section lengths.
#include "save/layer_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "psd/byte_order.h"
#include "psd/guards.h"
#include "psd/packbits.h"
#include "psd/psd_layout.h"
#include "save/row_packer.h"
#include "save/try_result.h"
#include "toolkit/toolkit.h"

namespace {

using psd::KernelBlock;
using psd::ScopeExit;

constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
constexpr uint8_t kLayerFlags = 9;  // transparency protected; bit 4 is meaningful (and clear)
constexpr uint32_t kBlendingRangesLength = 40;
// Layer-mask-data length, blending-ranges length and the ranges.
constexpr uint32_t kExtraDataBeforeName = 4 + 4 + kBlendingRangesLength;
constexpr int32_t kMaxNameLength = 255;
constexpr int32_t kMaxNameFieldSize = 256;
constexpr char kDefaultBlendKey[4] = {'n', 'o', 'r', 'm'};
constexpr uint8_t kDefaultOpacity = 255;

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
                     LayerEntry* entry)
{
    int32_t width = 0, height = 0;
    shownSize(bitmap, &width, &height);
    if (width < 0 || height < 0)
        return FLT_ERR_LAYER_REQUEST;
    // Rows of up to this many bytes always pack into a 16-bit byte count.
    if (width > psd::kMaxDimension)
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
    *entry = LayerEntry{};
    entry->top = top;
    entry->left = left;
    entry->bottom = bottom;
    entry->right = right;
    entry->channelCount = static_cast<uint16_t>(channels);
    return FLT_SUCCESS;
}

// The name field: a length byte k, the name's k characters up to its
// terminator (at most 255), zeros up to a multiple of 4 bytes. An empty name
// becomes "KOLT%3d" of the layer's index. Returns the field's size.
//
// The field is only as long as the name needs: readers that walk the
// additional layer information after it would take zeros there for tagged
// blocks and lose their place.
uint32_t composeNameField(const SaveCall* call, int32_t i, uint8_t* field)
{
    std::memset(field, 0, kMaxNameFieldSize);
    char generated[32];
    const char* text = nullptr;
    size_t length = 0;
    if (call->layerInfos) {
        text = call->layerInfos[i].name;
        length = strnlen(text, kMaxNameLength);
    }
    if (length == 0) {
        const int n = std::snprintf(generated, sizeof generated, "KOLT%3d", static_cast<int>(i));
        text = generated;
        length = n > 0 ? static_cast<size_t>(n) : 0;
    }
    field[0] = static_cast<uint8_t>(length);
    std::memcpy(field + 1, text, length);
    return static_cast<uint32_t>((1 + length + 3) & ~size_t{3});
}

// The file and the running total of the bytes written after the section's
// length field.
struct SectionWriter {
    int32_t file;
    int32_t sectionPos;
    psd::PackedTotals totals;

    // The position just after the last byte written.
    int64_t end() const { return int64_t{sectionPos} + 4 + totals.section; }

    int32_t write(const void* data, int32_t count)
    {
        if (krnFileWrite(file, data, count) != count)
            return FLT_ERR_WRITE;
        totals.section += static_cast<uint32_t>(count);
        return FLT_SUCCESS;
    }
    int32_t writeU16(uint16_t value)
    {
        uint8_t bytes[2];
        psd::putU16(bytes, value);
        return write(bytes, 2);
    }
    int32_t writeU32(uint32_t value)
    {
        uint8_t bytes[4];
        psd::putU32(bytes, value);
        return write(bytes, 4);
    }
};

int32_t seekTo(int32_t file, int64_t position)
{
    if (position < 0 || position > INT32_MAX)
        return FLT_ERR_WRITE;
    return krnFileSeek(file, static_cast<int32_t>(position), KRN_SEEK_SET) == -1 ? FLT_ERR_SEEK : FLT_SUCCESS;
}

int32_t writeRecord(SectionWriter& w, const SaveCall* call, int32_t i, const LayerEntry& entry,
                    LayerChannelSlots& slots)
{
    PSD_TRY(w.writeU32(static_cast<uint32_t>(entry.top)));
    PSD_TRY(w.writeU32(static_cast<uint32_t>(entry.left)));
    PSD_TRY(w.writeU32(static_cast<uint32_t>(entry.bottom)));
    PSD_TRY(w.writeU32(static_cast<uint32_t>(entry.right)));
    PSD_TRY(w.writeU16(entry.channelCount));

    // Each channel's provisional length counts one byte a pixel; packed
    // channels get their true length once their data are written.
    const uint64_t pixels = uint64_t(uint32_t(entry.right - entry.left)) * uint32_t(entry.bottom - entry.top);
    const uint32_t provisional = static_cast<uint32_t>(pixels + 2);
    for (int32_t j = 0; j < entry.channelCount; ++j) {
        const int64_t lengthPos = w.end() + 2;
        if (lengthPos > INT32_MAX)
            return FLT_ERR_WRITE;
        slots.lengthPos[j] = static_cast<int32_t>(lengthPos);
        uint8_t info[6];
        psd::putU16(info, static_cast<uint16_t>(j - 1));
        psd::putU32(info + 2, provisional);
        PSD_TRY(w.write(info, sizeof info));
    }
    slots.channelCount = entry.channelCount;

    uint8_t name[kMaxNameFieldSize];
    const uint32_t nameSize = composeNameField(call, i, name);

    const LayerInfo* info = call->layerInfos ? &call->layerInfos[i] : nullptr;
    uint8_t blend[16];
    std::memcpy(blend, psd::kResourceSignature, 4);
    std::memcpy(blend + 4, info ? info->blendKey : kDefaultBlendKey, 4);
    blend[8] = info ? info->opacity : kDefaultOpacity;
    blend[9] = info ? info->clipping : 0;
    blend[10] = kLayerFlags;
    blend[11] = 0;
    psd::putU32(blend + 12, kExtraDataBeforeName + nameSize);
    PSD_TRY(w.write(blend, sizeof blend));

    PSD_TRY(w.writeU32(0));  // no layer mask
    PSD_TRY(w.writeU32(kBlendingRangesLength));
    uint8_t ranges[kBlendingRangesLength];
    for (size_t k = 0; k < sizeof ranges; k += 4) {
        ranges[k] = 0;
        ranges[k + 1] = 0;
        ranges[k + 2] = 0xFF;
        ranges[k + 3] = 0xFF;
    }
    PSD_TRY(w.write(ranges, sizeof ranges));

    return w.write(name, static_cast<int32_t>(nameSize));
}

// One plane's data: the compression word, then packed rows behind their
// byte-count table, or raw rows of one byte a pixel for a 1-bit plane.
int32_t writeChannel(SectionWriter& w, const BitmapHandle& plane, int32_t lengthPos, RowPacker& packer)
{
    const bool packed = plane.bitsPerPixel > 1;
    const int32_t width = plane.width;
    const int32_t height = plane.height;
    PSD_TRY(w.writeU16(packed ? psd::kCompressionPackBits : psd::kCompressionRaw));

    psd::PackedRowWriter rows;
    if (packed) {
        const int64_t start = w.end();
        if (start > INT32_MAX)
            return FLT_ERR_WRITE;
        PSD_TRY(rows.begin(w.file, static_cast<int32_t>(start), height));
        w.totals.section += 2 * static_cast<uint32_t>(height);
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
                PSD_TRY(w.write(bytes, width));
            }
        }
        if (packed) {
            packer.pack(count);
            for (int32_t j = 0; j < count; ++j) {
                PSD_TRY(rows.append(packer.packed(j), packer.packedLength(j)));
                w.totals.section += static_cast<uint32_t>(packer.packedLength(j));
            }
        }
    }
    buffer.reset();

    if (packed) {
        PSD_TRY(rows.finish());
        const uint32_t length = rows.dataBytes() + 2 * static_cast<uint32_t>(height) + 2;
        PSD_TRY(seekTo(w.file, lengthPos));
        PSD_TRY(psd::writeU32(w.file, length));
        PSD_TRY(seekTo(w.file, w.end()));
    }
    return FLT_SUCCESS;
}

// A plane is written as it stands only when it shows the layer's rectangle
// with one byte (or, for a transparency, one bit) a sample.
bool planeFits(const BitmapHandle& plane, const LayerEntry& entry, bool transparency)
{
    const int32_t width = entry.right - entry.left;
    const int32_t height = entry.bottom - entry.top;
    if (plane.width != width || plane.height != height || plane.orientation != 1)
        return false;
    if (plane.bitsPerPixel == 8)
        return plane.bytesPerLine >= width;
    return transparency && plane.bitsPerPixel == 1 && int64_t{plane.bytesPerLine} * 8 >= width;
}

int32_t writeLayerChannels(SectionWriter& w, const SaveCall* call, int32_t i, const LayerEntry& entry,
                           const LayerChannelSlots& slots, RowPacker& packer)
{
    BitmapHandle layer{};
    BitmapHandle planes[4]{};  // slot 0 the transparency, 1 to 3 the colour channels
    ScopeExit release([&] {
        for (BitmapHandle& plane : planes)
            krnBitmapFree(&plane);
        krnBitmapFree(&layer);
    });

    PSD_TRY(krnListGetBitmap(call->layerList, i, &layer, FLT_BITMAP_SIZE_TAG));
    if (layer.width == 0 || layer.height == 0) {
        // No samples: every channel is a raw one without rows, as its
        // record's length (2) says.
        for (int32_t j = 0; j < slots.channelCount; ++j)
            PSD_TRY(w.writeU16(psd::kCompressionRaw));
        return FLT_SUCCESS;
    }

    if (slots.channelCount == 4) {
        // The planes come blue, green, red; channels 0, 1, 2 are red, green, blue.
        PSD_TRY(imgSplitPlanes(&layer, &planes[1], FLT_BITMAP_SIZE_TAG, 0));
        std::swap(planes[1], planes[3]);
    } else {
        if (layer.bitsPerPixel != 8)
            return FLT_ERR_LAYER_REQUEST;
        PSD_TRY(krnBitmapCopy(&planes[1], &layer, FLT_BITMAP_SIZE_TAG));
    }

    if (const BitmapHandle* alpha = suppliedTransparency(call, i)) {
        PSD_TRY(krnBitmapCopy(&planes[0], alpha, FLT_BITMAP_SIZE_TAG));
    } else {
        // Fully opaque: an 8-bit gray plane of the layer's rectangle, every sample 255.
        PSD_TRY(krnBitmapInit(&planes[0], FLT_BITMAP_SIZE_TAG, entry.right - entry.left, entry.bottom - entry.top,
                              8));
        PSD_TRY(krnBitmapAllocate(&planes[0], 1));
        PSD_TRY(krnBitmapGrayPalette(&planes[0]));
        PSD_TRY(krnBitmapFill(&planes[0], 0xFFFFFF));
    }

    for (int32_t j = 0; j < slots.channelCount; ++j) {
        BitmapHandle& plane = planes[j];
        PSD_TRY(krnBitmapReorient(&plane, &plane, FLT_BITMAP_SIZE_TAG, 1));
        if (!planeFits(plane, entry, j == 0))
            return FLT_ERR_LAYER_REQUEST;
        PSD_TRY(writeChannel(w, plane, slots.lengthPos[j], packer));
    }
    return FLT_SUCCESS;
}

}  // namespace

void psdFreeLayerPlan(LayerPlan* plan)
{
    if (!plan)
        return;
    krnMemFree(plan->entries);
    krnMemFree(plan->slots);
    *plan = LayerPlan{};
}

int32_t psdPlanLayerSection(const SaveCall* call, LayerPlan* plan)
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

    LayerPlan made{count, channels, nullptr, nullptr};
    ScopeExit freeUnlessKept([&] { psdFreeLayerPlan(&made); });
    made.entries = static_cast<LayerEntry*>(krnMemAlloc(sizeof(LayerEntry) * static_cast<size_t>(count)));
    made.slots = static_cast<LayerChannelSlots*>(krnMemAlloc(sizeof(LayerChannelSlots) * static_cast<size_t>(count)));
    if (!made.entries || !made.slots)
        return FLT_ERR_NO_MEMORY;

    for (int32_t i = 0; i < count; ++i) {
        KernelBlock<BitmapHandle> handle(1);
        if (!handle)
            return FLT_ERR_NO_MEMORY;
        ScopeExit freeBitmap([&] { krnBitmapFree(handle.get()); });
        PSD_TRY(krnListGetBitmap(call->layerList, i, handle.get(), FLT_BITMAP_SIZE_TAG));
        PSD_TRY(measureLayer(call, i, *handle.get(), channels, &made.entries[i]));
        made.slots[i].channelCount = channels;
    }
    *plan = made;
    made = LayerPlan{};
    return FLT_SUCCESS;
}

int32_t psdWritePlannedLayerSection(int32_t file, const SaveCall* call, LayerPlan* plan, RowPacker& packer)
{
    if (plan->layerCount == 0)
        return krnFileWrite(file, kZeros, 4) == 4 ? FLT_SUCCESS : FLT_ERR_WRITE;

    const int32_t sectionPos = krnFileSeek(file, 0, KRN_SEEK_CUR);
    if (sectionPos == -1)
        return FLT_ERR_SEEK;
    SectionWriter w{file, sectionPos, {}};

    // Both lengths are patched at the end.
    if (krnFileWrite(file, kZeros, 4) != 4)
        return FLT_ERR_WRITE;
    uint8_t head[6] = {0, 0, 0, 0, 0, 0};
    psd::putU16(head + 4, static_cast<uint16_t>(plan->layerCount));
    PSD_TRY(w.write(head, sizeof head));

    for (int32_t i = 0; i < plan->layerCount; ++i)
        PSD_TRY(writeRecord(w, call, i, plan->entries[i], plan->slots[i]));
    for (int32_t i = 0; i < plan->layerCount; ++i)
        PSD_TRY(writeLayerChannels(w, call, i, plan->entries[i], plan->slots[i], packer));

    if (w.totals.section % 2 != 0)
        PSD_TRY(w.write(kZeros, 1));
    const int64_t end = w.end();
    PSD_TRY(seekTo(file, sectionPos));
    PSD_TRY(psd::writeU32(file, w.totals.section));
    PSD_TRY(psd::writeU32(file, w.totals.section - 4));
    return seekTo(file, end);
}

int32_t psdWriteLayerSection(int32_t file, const SaveCall* call)
{
    LayerPlan plan{};
    PSD_TRY(psdPlanLayerSection(call, &plan));
    ScopeExit freePlan([&] { psdFreeLayerPlan(&plan); });
    RowPacker packer;
    return psdWritePlannedLayerSection(file, call, &plan, packer);
}
