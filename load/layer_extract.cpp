#include "load/layer_extract.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "psd/byte_order.h"
#include "psd/limits.h"
#include "psd/packbits.h"
#include "psd/psd_layout.h"
#include "toolkit/toolkit.h"

namespace {

using psd::KernelBlock;

// The packed-row buffer holds three times the row's bytes: more than any
// PackBits encoding of the row needs, with room for writers that pad.
constexpr int64_t kPackedBufferFactor = 3;
// Byte-count table entries of an earlier layer's channel read in one call.
constexpr int32_t kCountBlock = 512;

// Extent of channel `id` of a layer: the mask rectangle for the user mask of
// a layer that has one, else the layer rectangle.
bool channelExtent(const LayerEntry& entry, int16_t id, int32_t sampleBytes, ChannelExtent* extent)
{
    if (entry.hasMask && id == psd::kChannelUserMask)
        return psdRectangleExtent(entry.maskTop, entry.maskLeft, entry.maskBottom, entry.maskRight, sampleBytes,
                                  extent);
    return psdRectangleExtent(entry.top, entry.left, entry.bottom, entry.right, sampleBytes, extent);
}

// Scales a row of `width` samples of sampleBytes each to 8 bits, in place
// (sample i moves from byte i * sampleBytes to byte i, never ahead of itself).
void scaleRowTo8Bits(uint8_t* row, int32_t width, int32_t sampleBytes)
{
    if (sampleBytes == 2) {
        for (int32_t i = 0; i < width; ++i) {
            const uint32_t v = psd::getU16(row + 2 * static_cast<size_t>(i));
            row[i] = static_cast<uint8_t>(v * 255u / 65535u);
        }
    } else if (sampleBytes == 4) {
        for (int32_t i = 0; i < width; ++i) {
            const uint32_t bits = psd::getU32(row + 4 * static_cast<size_t>(i));
            float v = 0.0f;
            std::memcpy(&v, &bits, sizeof v);
            if (!(v > 0.0f))  // also NaN
                v = 0.0f;
            else if (v > 1.0f)
                v = 1.0f;
            row[i] = static_cast<uint8_t>(v * 255.0f);
        }
    }
}

// Stores the part of a channel row that lies inside the plane. FLT_SUCCESS,
// or the kernel's report when it moved other than the bytes asked.
int32_t storeRow(BitmapHandle* plane, const uint8_t* row, int32_t r, int32_t width)
{
    if (r >= plane->height)
        return FLT_SUCCESS;
    const int32_t n = std::min(width, plane->width);
    if (n == 0)
        return FLT_SUCCESS;
    const int32_t moved = krnBitmapPutRowSegment(plane, row, r, 0, n);
    if (moved == n)
        return FLT_SUCCESS;
    return moved < 0 ? moved : FLT_ERR_WRITE;
}

int32_t readRawChannel(int32_t file, BitmapHandle* plane, ChannelExtent extent, int32_t sampleBytes)
{
    const int32_t rowBytes = extent.width * sampleBytes;
    KernelBlock<uint8_t> row;
    if (!row.allocate(static_cast<size_t>(rowBytes)))
        return FLT_ERR_NO_MEMORY;
    for (int32_t r = 0; r < extent.height; ++r) {
        if (krnFileRead(file, row.get(), rowBytes) != rowBytes)
            return FLT_ERR_READ;
        scaleRowTo8Bits(row.get(), extent.width, sampleBytes);
        if (const int32_t result = storeRow(plane, row.get(), r, extent.width); result != FLT_SUCCESS)
            return result;
    }
    return FLT_SUCCESS;
}

int32_t readPackedChannel(int32_t file, BitmapHandle* plane, ChannelExtent extent, int32_t sampleBytes)
{
    const int32_t rowBytes = extent.width * sampleBytes;
    const int64_t tableBytes = 2 * int64_t{extent.height};
    const int64_t packedCapacity = kPackedBufferFactor * rowBytes;
    if (tableBytes > INT32_MAX || packedCapacity > INT32_MAX)
        return FLT_ERR_FORMAT;
    KernelBlock<uint8_t> counts;
    if (!counts.allocate(static_cast<size_t>(tableBytes)))
        return FLT_ERR_NO_MEMORY;
    if (krnFileRead(file, counts.get(), static_cast<int32_t>(tableBytes)) != tableBytes)
        return FLT_ERR_FORMAT;
    KernelBlock<uint8_t> packed;
    KernelBlock<uint8_t> row;
    if (!packed.allocate(static_cast<size_t>(packedCapacity)) || !row.allocate(static_cast<size_t>(rowBytes)))
        return FLT_ERR_NO_MEMORY;
    for (int32_t r = 0; r < extent.height; ++r) {
        const int16_t count = psd::getI16(counts.get() + 2 * static_cast<size_t>(r));
        // A count that does not fit the buffer is never read into it.
        if (count < 0 || count > packedCapacity)
            return FLT_ERR_FORMAT;
        if (krnFileRead(file, packed.get(), count) != count)
            return FLT_ERR_NO_MEMORY;
        psdUnpackRow(packed.get(), static_cast<size_t>(count), row.get(), static_cast<size_t>(rowBytes), 1);
        scaleRowTo8Bits(row.get(), extent.width, sampleBytes);
        if (const int32_t result = storeRow(plane, row.get(), r, extent.width); result != FLT_SUCCESS)
            return result;
    }
    return FLT_SUCCESS;
}

// Index of the first channel with `id`, or -1.
int32_t findChannel(const ChannelInfo* channels, uint16_t channelCount, int16_t id)
{
    for (int32_t k = 0; k < channelCount; ++k)
        if (channels[k].id == id)
            return k;
    return -1;
}

// One channel's data as its compression word and byte counts give them.
struct ChannelData {
    uint16_t compression = 0;
    int64_t bytes = 0;      // after the compression word
    int64_t packedRows = 0; // packed data: the sum of the rows' byte counts
};

// What measureChannel reports for the failures whose code depends on the
// layer: an earlier layer's or the requested one's.
struct MeasureCodes {
    int32_t unknownCompression;
    int32_t shortCountTable;
};
constexpr MeasureCodes kEarlierLayerCodes{FLT_ERR_FORMAT, FLT_ERR_READ};
constexpr MeasureCodes kRequestedLayerCodes{FLT_ERR_COMPRESSION, FLT_ERR_FORMAT};

// Reads the compression word of the channel at `position` and, for packed
// data, its byte counts (a block at a time, nothing allocated), and tells
// how many bytes its data take. FLT_ERR_SEEK, FLT_ERR_READ (short
// compression word), FLT_ERR_FORMAT (a negative byte count), or the code of
// `codes`.
int32_t measureChannel(int32_t file, int64_t position, ChannelExtent extent, int32_t sampleBytes,
                       const MeasureCodes& codes, ChannelData* out)
{
    if (!psd::seekAbsolute(file, position))
        return FLT_ERR_SEEK;
    ChannelData data;
    if (psd::readU16(file, &data.compression) != FLT_SUCCESS)
        return FLT_ERR_READ;
    if (data.compression == psd::kCompressionRaw) {
        data.bytes = int64_t{extent.width} * extent.height * sampleBytes;
    } else if (data.compression == psd::kCompressionPackBits) {
        int64_t sum = 0;
        for (int32_t r = 0; r < extent.height;) {
            uint8_t block[2 * kCountBlock];
            const int32_t entries = std::min(extent.height - r, kCountBlock);
            const int32_t moved = krnFileRead(file, block, 2 * entries);
            // The counts that did arrive are looked at before a short read is reported.
            for (int32_t i = 0; i < std::max(moved, 0) / 2; ++i) {
                const int16_t count = psd::getI16(block + 2 * i);
                if (count < 0)
                    return FLT_ERR_FORMAT;
                sum += count;
            }
            if (moved != 2 * entries)
                return codes.shortCountTable;
            r += entries;
        }
        data.packedRows = sum;
        data.bytes = 2 * int64_t{extent.height} + sum;
    } else {
        return codes.unknownCompression;
    }
    *out = data;
    return FLT_SUCCESS;
}

}  // namespace

bool psdRectangleExtent(int32_t top, int32_t left, int32_t bottom, int32_t right, int32_t sampleBytes,
                        ChannelExtent* extent)
{
    const int64_t width = int64_t{right} - left;
    const int64_t height = int64_t{bottom} - top;
    if (width < 0 || height < 0 || width > kMaxLayerSide || height > kMaxLayerSide)
        return false;
    if (width * height * sampleBytes > INT32_MAX)
        return false;
    extent->width = static_cast<int32_t>(width);
    extent->height = static_cast<int32_t>(height);
    return true;
}

int32_t psdLayerSampleBytes(uint16_t depth)
{
    switch (depth) {
    case 16:
        return 2;
    case 32:
        return 4;
    default:
        return 1;
    }
}

int32_t psdReadChannelTable(int32_t file, const LayerEntry& entry, KernelBlock<ChannelInfo>& channels)
{
    const size_t count = entry.channelCount;
    if (!channels.allocate(count))
        return FLT_ERR_NO_MEMORY;
    KernelBlock<uint8_t> raw;
    if (!raw.allocate(count * psd::kChannelInfoSize))
        return FLT_ERR_NO_MEMORY;
    if (!psd::seekAbsolute(file, int64_t{entry.recordPos} + psd::kRecordChannelInfoOffset))
        return FLT_ERR_SEEK;
    const auto bytes = static_cast<int32_t>(count * psd::kChannelInfoSize);
    if (krnFileRead(file, raw.get(), bytes) != bytes)
        return FLT_ERR_READ;
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* p = raw.get() + k * psd::kChannelInfoSize;
        channels[k].id = psd::getI16(p);
        channels[k].length = psd::getU32(p + 2);
    }
    return FLT_SUCCESS;
}

int32_t psdReadLayerProperties(int32_t file, LayerInfo* info)
{
    // Blend signature, key, opacity, clipping, flags, filler, extra-data
    // length and layer-mask-data length.
    uint8_t fixed[20];
    if (krnFileRead(file, fixed, sizeof fixed) != static_cast<int32_t>(sizeof fixed))
        return FLT_ERR_READ;
    const uint32_t maskLength = psd::getU32(fixed + 16);
    const int32_t here = krnFileSeek(file, 0, KRN_SEEK_CUR);
    if (here < 0 || !psd::seekAbsolute(file, int64_t{here} + maskLength))
        return FLT_ERR_SEEK;
    uint32_t rangesLength = 0;
    if (psd::readU32(file, &rangesLength) != FLT_SUCCESS)
        return FLT_ERR_READ;
    const int32_t afterRanges = krnFileSeek(file, 0, KRN_SEEK_CUR);
    if (afterRanges < 0 || !psd::seekAbsolute(file, int64_t{afterRanges} + rangesLength))
        return FLT_ERR_SEEK;
    uint8_t nameLength = 0;
    if (krnFileRead(file, &nameLength, 1) != 1)
        return FLT_ERR_READ;
    char name[256];
    if (krnFileRead(file, name, nameLength) != nameLength)
        return FLT_ERR_READ;
    name[nameLength] = '\0';

    std::memcpy(info->blendKey, fixed + 4, 4);
    info->opacity = fixed[8];
    info->clipping = fixed[9];
    std::memcpy(info->name, name, size_t{nameLength} + 1);
    return FLT_SUCCESS;
}

int32_t psdReadLayerDescription(int32_t file, const LayerEntry& entry, LayerInfo* info)
{
    const int32_t entryPosition = krnFileSeek(file, 0, KRN_SEEK_CUR);
    if (entryPosition < 0)
        return FLT_ERR_SEEK;
    if (!psd::seekAbsolute(file, int64_t{entry.recordPos} + psd::kRecordChannelInfoOffset +
                          int64_t{psd::kChannelInfoSize} * entry.channelCount))
        return FLT_ERR_SEEK;
    if (const int32_t result = psdReadLayerProperties(file, info); result != FLT_SUCCESS)
        return result;
    return psd::seekAbsolute(file, entryPosition) ? FLT_SUCCESS : FLT_ERR_SEEK;
}

int32_t psdSkipEarlierLayers(int32_t file, const LayerTable& table, int32_t index, int32_t sampleBytes)
{
    // The channel image data start after the last record's extra data.
    const LayerEntry& last = table.entries[table.layerCount - 1];
    int64_t position = int64_t{last.recordPos} + psd::recordExtraLengthOffset(last.channelCount);
    if (!psd::seekAbsolute(file, position))
        return FLT_ERR_SEEK;
    uint32_t extraLength = 0;
    if (psd::readU32(file, &extraLength) != FLT_SUCCESS)
        return FLT_ERR_READ;
    position += 4 + int64_t{extraLength};

    for (int32_t j = 0; j < index; ++j) {
        const LayerEntry& layer = table.entries[j];
        for (int32_t k = 0; k < layer.channelCount; ++k) {
            // Only a layer with a mask has a channel of another size; its
            // channel ids say which one that is.
            int16_t id = 0;
            if (layer.hasMask) {
                if (!psd::seekAbsolute(file, int64_t{layer.recordPos} + psd::kRecordChannelInfoOffset +
                                      int64_t{psd::kChannelInfoSize} * k))
                    return FLT_ERR_SEEK;
                if (psd::readI16(file, &id) != FLT_SUCCESS)
                    return FLT_ERR_READ;
            }
            ChannelExtent extent{};
            if (!channelExtent(layer, id, sampleBytes, &extent))
                return FLT_ERR_FORMAT;
            ChannelData data;
            if (const int32_t result = measureChannel(file, position, extent, sampleBytes, kEarlierLayerCodes, &data);
                result != FLT_SUCCESS)
                return result;
            position += 2 + data.bytes;
        }
    }
    if (!psd::seekAbsolute(file, position))
        return FLT_ERR_SEEK;
    return FLT_SUCCESS;
}

int32_t psdComposedChannels(const ChannelInfo* channels, uint16_t channelCount, uint16_t colourMode,
                            bool withTransparency, uint8_t* composed)
{
    std::fill(composed, composed + channelCount, uint8_t{0});
    int32_t colourChannels = 0;
    switch (colourMode) {
    case psd::kModeGrayscale:
        colourChannels = 1;
        break;
    case psd::kModeRgb:
        colourChannels = 3;
        break;
    case psd::kModeCmyk:
        colourChannels = 4;
        break;
    default:
        return FLT_ERR_FORMAT;
    }
    for (int32_t c = 0; c < colourChannels; ++c) {
        const int32_t k = findChannel(channels, channelCount, static_cast<int16_t>(c));
        if (k < 0) {
            std::fill(composed, composed + channelCount, uint8_t{0});
            return FLT_ERR_FORMAT;  // a layer without the colour channels its mode needs
        }
        composed[k] = 1;
    }
    // Each transparency channel is copied out in turn, so the last one is
    // what the caller gets.
    if (withTransparency) {
        for (int32_t k = channelCount - 1; k >= 0; --k) {
            if (channels[k].id == psd::kChannelTransparency) {
                composed[k] = 1;
                break;
            }
        }
    }
    return FLT_SUCCESS;
}

int32_t psdCheckChannelData(int32_t file, const LayerEntry& entry, const ChannelInfo* channels,
                            const uint8_t* composed, int32_t sampleBytes)
{
    const int32_t start = krnFileSeek(file, 0, KRN_SEEK_CUR);
    const int32_t fileSize = krnFileSeek(file, 0, KRN_SEEK_END);
    if (start < 0 || fileSize < 0)
        return FLT_ERR_SEEK;
    int64_t position = start;
    for (int32_t k = 0; k < entry.channelCount; ++k) {
        ChannelExtent extent{};
        if (!channelExtent(entry, channels[k].id, sampleBytes, &extent))
            return FLT_ERR_FORMAT;
        ChannelData data;
        if (const int32_t result = measureChannel(file, position, extent, sampleBytes, kRequestedLayerCodes, &data);
            result != FLT_SUCCESS)
            return result;
        if (composed[k]) {
            // The stored length must hold the data the rows need, and the
            // file must hold the stored length.
            const int64_t rows = extent.height;
            const int64_t rowBytes = int64_t{extent.width} * sampleBytes;
            const int64_t stored = channels[k].length;
            if (data.compression == psd::kCompressionRaw) {
                if (stored < 2 + rows * rowBytes)
                    return FLT_ERR_READ;
            } else {
                const int64_t leastRows = rows * static_cast<int64_t>(psd::minPackedRowBytes(rowBytes));
                if (stored < 2 + 2 * rows + leastRows || data.packedRows < leastRows)
                    return FLT_ERR_FORMAT;
            }
            if (position + stored > fileSize)
                return FLT_ERR_READ;
        }
        position += 2 + data.bytes;
    }
    return psd::seekAbsolute(file, start) ? FLT_SUCCESS : FLT_ERR_SEEK;
}

int32_t psdCreatePlanes(BitmapHandle* planes, const LayerEntry& entry, const uint8_t* composed)
{
    const int32_t width = entry.right - entry.left;
    const int32_t height = entry.bottom - entry.top;
    for (int32_t k = 0; k < entry.channelCount; ++k) {
        if (composed && !composed[k])
            continue;
        BitmapHandle* plane = &planes[k];
        if (const int32_t result = krnBitmapInit(plane, FLT_BITMAP_SIZE_TAG, width, height, 8); result != 1)
            return result;
        if (const int32_t result = krnBitmapAllocate(plane, 1); result != 1)
            return result;
        krnBitmapAccess(plane);
        krnBitmapGrayPalette(plane);
        plane->paletteColours = 256;
        if (const int32_t result = krnBitmapFill(plane, 0xFFFFFF); result != 1)
            return result;
    }
    return FLT_SUCCESS;
}

int32_t psdReadChannels(int32_t file, const LayerEntry& entry, const ChannelInfo* channels, BitmapHandle* planes,
                        int32_t sampleBytes)
{
    for (int32_t k = 0; k < entry.channelCount; ++k) {
        ChannelExtent extent{};
        if (!channelExtent(entry, channels[k].id, sampleBytes, &extent))
            return FLT_ERR_FORMAT;
        if (!(planes[k].flags & FLT_BITMAP_HAS_STORAGE)) {
            // A channel without a plane is not composed: passed over unread.
            const int32_t here = krnFileSeek(file, 0, KRN_SEEK_CUR);
            if (here < 0)
                return FLT_ERR_SEEK;
            ChannelData data;
            if (const int32_t result = measureChannel(file, here, extent, sampleBytes, kRequestedLayerCodes, &data);
                result != FLT_SUCCESS)
                return result;
            if (!psd::seekAbsolute(file, int64_t{here} + 2 + data.bytes))
                return FLT_ERR_SEEK;
            continue;
        }
        uint16_t compression = 0;
        if (psd::readU16(file, &compression) != FLT_SUCCESS)
            return FLT_ERR_READ;
        int32_t result = FLT_SUCCESS;
        if (compression == psd::kCompressionRaw)
            result = readRawChannel(file, &planes[k], extent, sampleBytes);
        else if (compression == psd::kCompressionPackBits)
            result = readPackedChannel(file, &planes[k], extent, sampleBytes);
        else
            result = FLT_ERR_COMPRESSION;
        if (result != FLT_SUCCESS)
            return result;
    }
    return FLT_SUCCESS;
}

int32_t psdComposeLayer(BitmapHandle* layerBitmap, LayerInfo* info, BitmapHandle* planes,
                        const ChannelInfo* channels, uint16_t channelCount, uint16_t colourMode)
{
    int32_t colourChannels = 0;
    switch (colourMode) {
    case psd::kModeGrayscale:
        colourChannels = 1;
        break;
    case psd::kModeRgb:
        colourChannels = 3;
        break;
    case psd::kModeCmyk:
        colourChannels = 4;
        break;
    default:
        return FLT_ERR_FORMAT;
    }
    int32_t colour[4] = {-1, -1, -1, -1};
    for (int32_t c = 0; c < colourChannels; ++c) {
        colour[c] = findChannel(channels, channelCount, static_cast<int16_t>(c));
        if (colour[c] < 0)
            return FLT_ERR_FORMAT;  // a layer without the colour channels its mode needs
    }

    for (int32_t k = 0; k < channelCount; ++k) {
        if (channels[k].id != psd::kChannelTransparency || !(planes[k].flags & FLT_BITMAP_HAS_STORAGE))
            continue;
        planes[k].orientation = 1;
        if (info->alphaBitmap) {
            if (const int32_t result = krnBitmapCopy(info->alphaBitmap, &planes[k], FLT_BITMAP_SIZE_TAG);
                result != FLT_SUCCESS)
                return result;
        }
    }

    if (colourMode == psd::kModeGrayscale)
        return krnBitmapCopy(layerBitmap, &planes[colour[0]], FLT_BITMAP_SIZE_TAG);

    KernelBlock<BitmapHandle*> slots;
    if (!slots.allocate(static_cast<size_t>(colourChannels)))
        return FLT_ERR_NO_MEMORY;
    if (colourMode == psd::kModeRgb) {
        for (int32_t c = 0; c < 3; ++c)
            slots[c] = &planes[colour[c]];
        return imgMergePlanes(layerBitmap, slots.get(), FLT_BITMAP_SIZE_TAG, IMG_MERGE_RGB);
    }
    // CMYK planes store 255 for no ink; inverted they carry ink amounts, and
    // the merge takes them as yellow, magenta, cyan, black.
    constexpr int32_t kSlotOfChannel[4] = {2, 1, 0, 3};
    for (int32_t c = 0; c < 4; ++c) {
        if (const int32_t result = imgInvert(&planes[colour[c]]); result != FLT_SUCCESS)
            return result;
        slots[kSlotOfChannel[c]] = &planes[colour[c]];
    }
    return imgMergePlanes(layerBitmap, slots.get(), FLT_BITMAP_SIZE_TAG, IMG_MERGE_CMYK_INK);
}

int32_t psdLoadLayer(BitmapHandle* layerBitmap, LayerInfo* info, const LayerTable& table, int32_t file,
                     int32_t index, uint16_t colourMode, uint16_t depth)
{
    const LayerEntry& entry = table.entries[index];
    const int32_t sampleBytes = psdLayerSampleBytes(depth);
    // Bad rectangles and layers without channels are refused before anything
    // is allocated.
    ChannelExtent layerExtent{};
    if (!psdRectangleExtent(entry.top, entry.left, entry.bottom, entry.right, sampleBytes, &layerExtent) ||
        entry.channelCount == 0)
        return FLT_ERR_FORMAT;

    const int32_t entryPosition = krnFileSeek(file, 0, KRN_SEEK_CUR);
    if (entryPosition < 0)
        return FLT_ERR_SEEK;

    KernelBlock<ChannelInfo> channels;
    KernelBlock<BitmapHandle> planes;
    psd::ScopeExit releasePlanes([&] {
        for (size_t k = 0; k < planes.size(); ++k) {
            krnBitmapRelease(&planes[k]);
            krnBitmapFree(&planes[k]);
        }
    });

    if (const int32_t result = psdReadChannelTable(file, entry, channels); result != FLT_SUCCESS)
        return result;
    for (int32_t k = 0; k < entry.channelCount; ++k) {
        ChannelExtent extent{};
        if (!channelExtent(entry, channels[k].id, sampleBytes, &extent))
            return FLT_ERR_FORMAT;
    }
    KernelBlock<uint8_t> composed;
    if (!composed.allocate(entry.channelCount))
        return FLT_ERR_NO_MEMORY;
    // A colour mode that cannot be composed is reported once the channel
    // data have been looked at, so that damaged data are reported first.
    const int32_t composable = psdComposedChannels(channels.get(), entry.channelCount, colourMode,
                                                   info->alphaBitmap != nullptr, composed.get());
    if (const int32_t result = psdReadLayerProperties(file, info); result != FLT_SUCCESS)
        return result;
    if (const int32_t result = psdSkipEarlierLayers(file, table, index, sampleBytes); result != FLT_SUCCESS)
        return result;
    // Nothing sized from the layer is allocated before its data are known
    // to be in the file.
    if (const int32_t result = psdCheckChannelData(file, entry, channels.get(), composed.get(), sampleBytes);
        result != FLT_SUCCESS)
        return result;
    if (composable != FLT_SUCCESS)
        return composable;
    if (!planes.allocate(entry.channelCount))
        return FLT_ERR_NO_MEMORY;
    if (const int32_t result = psdCreatePlanes(planes.get(), entry, composed.get()); result != FLT_SUCCESS)
        return result;
    if (const int32_t result = psdReadChannels(file, entry, channels.get(), planes.get(), sampleBytes);
        result != FLT_SUCCESS)
        return result;
    if (const int32_t result =
            psdComposeLayer(layerBitmap, info, planes.get(), channels.get(), entry.channelCount, colourMode);
        result != FLT_SUCCESS)
        return result;
    return psd::seekAbsolute(file, entryPosition) ? FLT_SUCCESS : FLT_ERR_SEEK;
}
