#include "filter/load/layer_extract.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "filter/load/parallel_tasks.h"
#include "psd/byte_counts.h"
#include "psd/byte_order.h"
#include "psd/guards.h"
#include "psd/interleave.h"
#include "psd/layer_channel.h"
#include "psd/limits.h"
#include "psd/psd_layout.h"
#include "psd/sample_convert.h"
#include "psd/try_result.h"
#include "toolkit/toolkit.h"

namespace {

using psd::KernelBlock;

constexpr int16_t kTransparency = -1;
constexpr int16_t kUserMask = -2;
constexpr int16_t kRealUserMask = -3;

// No PackBits encoding of a row takes more than about 1.01 times its bytes;
// a count above three times them is no row's.
constexpr uint64_t kPackedRowFactor = 3;
// Byte counts looked at in one read while a channel is checked.
constexpr size_t kCountBlock = 16 * 1024;
// Rows decoded at a time into a channel's scratch when its samples are
// converted or it is placed in a plane of another shape.
constexpr size_t kStripBytes = 256 * 1024;

// The colour channels a layer of the mode composes, in their order; 0 for
// the modes whose layers are not composed (bitmap, indexed, multichannel).
int32_t composedColourChannels(uint16_t colourMode)
{
    const bool composed = colourMode == psd::kModeGrayscale || colourMode == psd::kModeDuotone ||
                          colourMode == psd::kModeRgb || colourMode == psd::kModeLab || colourMode == psd::kModeCmyk;
    return composed ? psd::colourChannelsOf(colourMode) : 0;
}

const psd::LayerRecord& recordOf(const psd::Document& layer)
{
    return layer.layers[0];
}

std::span<const psd::ChannelEntry> channelsOf(const psd::Document& layer)
{
    return layer.channelsOf(recordOf(layer));
}

// Index of the first channel with `id`, or -1.
int32_t findChannel(std::span<const psd::ChannelEntry> channels, int16_t id)
{
    for (size_t k = 0; k < channels.size(); ++k)
        if (channels[k].id == id)
            return static_cast<int32_t>(k);
    return -1;
}

// Bytes of one stored sample.
uint32_t sampleBytesOf(uint16_t depth)
{
    return depth == 16 ? 2 : depth == 32 ? 4 : 1;
}

bool keepsSixteenBits(const LayerLoadRequest& request)
{
    if (request.depth != 16 && request.depth != 32)
        return false;
    switch (request.colourMode) {
    case psd::kModeGrayscale:
    case psd::kModeDuotone:
        return request.targetBitsPerPixel == 16;
    case psd::kModeRgb:
        return request.targetBitsPerPixel == 48;
    default:
        return false;
    }
}

uint8_t* planeRow(const BitmapHandle& plane, uint32_t row)
{
    return plane.pixels + size_t{row} * static_cast<size_t>(plane.bytesPerLine);
}

// A stored row of `width` samples in the plane's form (8 or 16 bits).
void convertRow(const uint8_t* in, size_t width, uint16_t depth, int32_t planeBits, uint8_t* out)
{
    if (planeBits == 16) {
        if (depth == 32)
            psd::samples32To16(in, width, out, 2);
        else
            std::memcpy(out, in, 2 * width);
        return;
    }
    switch (depth) {
    case 16:
        psd::samples16To8(in, width, out, 1);
        break;
    case 32:
        psd::samples32To8(in, width, out, 1);
        break;
    default:
        std::memcpy(out, in, width);
        break;
    }
}

// One channel into its plane.
int32_t decodeIntoPlane(psd::ByteSource& source, const psd::LayerRecord& record, const psd::ChannelEntry& channel,
                        const LayerLoadRequest& request, BitmapHandle& plane)
{
    psd::PlaneShape shape;
    if (!psdChannelShape(record, channel, request, &shape))
        return FLT_ERR_FORMAT;
    if (shape.empty())
        return FLT_SUCCESS;
    psd::ChannelReader reader;
    PSD_TRY(reader.open(source, channel, shape));
    const uint32_t sampleBytes = sampleBytesOf(request.depth);
    const int32_t planeBits = plane.bitsPerPixel;
    const bool asStored = sampleBytes * 8 == static_cast<uint32_t>(planeBits);
    const bool sameShape = shape.width == static_cast<uint32_t>(plane.width) &&
                           shape.height == static_cast<uint32_t>(plane.height);
    const size_t stride = static_cast<size_t>(plane.bytesPerLine);
    if (asStored && sameShape && (stride == reader.rowBytes() || reader.compression() <= 1))
        return reader.read(plane.pixels, stride, shape.height);

    // Through a strip of rows: converted, or placed at the plane's top
    // left, cut to the plane.
    const size_t rowBytes = reader.rowBytes();
    const uint32_t stripRows =
        static_cast<uint32_t>(std::clamp<size_t>(kStripBytes / std::max<size_t>(rowBytes, 1), 1, shape.height));
    KernelBlock<uint8_t> strip;
    if (!strip.allocate(size_t{stripRows} * rowBytes))
        return FLT_ERR_NO_MEMORY;
    const size_t columns = std::min<size_t>(shape.width, static_cast<size_t>(plane.width));
    const uint32_t planeRows = static_cast<uint32_t>(plane.height);
    for (uint32_t row = 0; row < shape.height; row += stripRows) {
        const uint32_t rows = std::min(stripRows, shape.height - row);
        PSD_TRY(reader.read(strip.get(), rowBytes, rows));
        for (uint32_t k = 0; k < rows && row + k < planeRows; ++k)
            convertRow(strip.get() + size_t{k} * rowBytes, columns, request.depth, planeBits, planeRow(plane, row + k));
    }
    return FLT_SUCCESS;
}

// Checks one PackBits channel's byte counts against its rows and its data.
int32_t checkByteCounts(psd::ByteSource& source, const psd::ChannelEntry& channel, const psd::PlaneShape& shape)
{
    const uint32_t entry = psd::byteCountSize(shape.version);
    const uint64_t tableBytes = uint64_t{shape.height} * entry;
    const uint64_t data = channel.data.length - 2 - tableBytes;  // backed: at least the table is there
    const uint64_t rowBytes = shape.rowBytes();
    uint8_t block[kCountBlock];
    uint64_t total = 0;
    for (uint32_t row = 0; row < shape.height;) {
        const uint32_t n = std::min<uint32_t>(shape.height - row, static_cast<uint32_t>(sizeof block / entry));
        PSD_TRY(source.read(channel.data.offset + 2 + uint64_t{row} * entry, {block, size_t{n} * entry}));
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t count = entry == 4 ? psd::getU32(block + 4 * i) : psd::getU16(block + 2 * i);
            total += count;
            if (total > data)
                // Deliberately FLT_ERR_FORMAT for a count no row of this
                // width takes (it is not the row's), and FLT_ERR_NO_MEMORY,
                // the code a packed row that reads short has always given,
                // for a row whose bytes are not there.
                return count > kPackedRowFactor * rowBytes ? FLT_ERR_FORMAT : FLT_ERR_NO_MEMORY;
        }
        row += n;
    }
    // Counts that cannot encode the rows: a few bytes claiming a huge plane.
    return psd::plausiblePackedTotal(total, shape.height, rowBytes) ? FLT_SUCCESS : FLT_ERR_FORMAT;
}

// Whether a channel's rectangle is the layer's own, so that its rows write
// every pixel of a plane of the layer's size.
bool coversPlane(const psd::LayerRecord& record, const psd::ChannelEntry& channel, const BitmapHandle& plane)
{
    if ((channel.id == kUserMask || channel.id == kRealUserMask) && record.mask.present)
        return false;
    return record.rect.width() == plane.width && record.rect.height() == plane.height;
}

// Whether the plane of channel k is to be made.
bool wanted(const uint8_t* composed, size_t k)
{
    return !composed || composed[k];
}

int32_t planeBitsFor(const psd::ChannelEntry& channel, int32_t colourBits)
{
    return channel.id >= 0 ? colourBits : 8;
}

// A new bitmap of the planes' size and orientation.
int32_t makeLayerBitmap(BitmapHandle* bitmap, const BitmapHandle& like, int32_t bitsPerPixel)
{
    BitmapHandle made{};
    PSD_TRY(krnBitmapInit(&made, FLT_BITMAP_SIZE_TAG, like.width, like.height, bitsPerPixel));
    if (const int32_t result = krnBitmapAllocate(&made, 1); result != FLT_SUCCESS) {
        krnBitmapFree(&made);
        return result;
    }
    made.orientation = like.orientation;
    made.xResolution = like.xResolution;
    made.yResolution = like.yResolution;
    krnBitmapFree(bitmap);
    *bitmap = made;
    return FLT_SUCCESS;
}

// Red, green and blue planes (8 or 16 bits) into a 24- or 48-bit bitmap.
int32_t interleavePlanes(BitmapHandle* layerBitmap, BitmapHandle* const* slots)
{
    const bool wide = slots[0]->bitsPerPixel == 16;
    PSD_TRY(makeLayerBitmap(layerBitmap, *slots[0], wide ? 48 : 24));
    const size_t width = static_cast<size_t>(slots[0]->width);
    for (int32_t y = 0; y < layerBitmap->height; ++y) {
        const uint8_t* rows[3] = {planeRow(*slots[0], uint32_t(y)), planeRow(*slots[1], uint32_t(y)),
                                  planeRow(*slots[2], uint32_t(y))};
        uint8_t* out = planeRow(*layerBitmap, uint32_t(y));
        if (wide)
            psd::interleave16(rows, 3, width, out, 6);
        else
            psd::interleave8(rows, 3, width, out, 3);
    }
    return FLT_SUCCESS;
}

// L, a and b planes through the colour converter into a 24-bit bitmap.
int32_t convertLabPlanes(BitmapHandle* layerBitmap, BitmapHandle* const* slots, ClrConverter* converter)
{
    if (!converter)
        return FLT_ERR_FORMAT;
    const size_t width = static_cast<size_t>(slots[0]->width);
    KernelBlock<uint8_t> source;
    if (!source.allocate(3 * width))
        return FLT_ERR_NO_MEMORY;
    PSD_TRY(makeLayerBitmap(layerBitmap, *slots[0], 24));
    for (int32_t y = 0; y < layerBitmap->height; ++y) {
        const uint8_t* rows[3] = {planeRow(*slots[0], uint32_t(y)), planeRow(*slots[1], uint32_t(y)),
                                  planeRow(*slots[2], uint32_t(y))};
        psd::interleave8(rows, 3, width, source.get(), 3);
        PSD_TRY(clrConvert(converter, source.get(), planeRow(*layerBitmap, uint32_t(y)), slots[0]->width, 1, 0, 0));
    }
    return FLT_SUCCESS;
}

}  // namespace

bool psdChannelShape(const psd::LayerRecord& record, const psd::ChannelEntry& channel, const LayerLoadRequest& request,
                     psd::PlaneShape* shape)
{
    psd::Rect rect = record.rect;
    if (channel.id == kUserMask && record.mask.present)
        rect = record.mask.rect;
    else if (channel.id == kRealUserMask && record.mask.hasRealMask)
        rect = record.mask.realRect;
    else if (channel.id == kRealUserMask && record.mask.present)
        rect = record.mask.rect;
    int64_t width = rect.width();
    int64_t height = rect.height();
    // A mask whose rectangle is inverted (a vector mask's layer may keep
    // 0, 0, 0, -1) covers nothing: its channel holds no rows, and the
    // layer's own pixels are still read.
    const bool maskRect = (channel.id == kUserMask || channel.id == kRealUserMask) && record.mask.present;
    if (maskRect && (width < 0 || height < 0))
        width = height = 0;
    if (width < 0 || height < 0 || width > kMaxLayerSide || height > kMaxLayerSide)
        return false;
    if (request.depth != 8 && request.depth != 16 && request.depth != 32)
        return false;
    if (width * height * sampleBytesOf(request.depth) > INT32_MAX)
        return false;
    *shape = psd::PlaneShape{static_cast<uint32_t>(width), static_cast<uint32_t>(height), request.depth,
                             request.version};
    return true;
}

void psdDescribeLayer(const psd::Document& layer, LayerInfo* info)
{
    const psd::LayerRecord& record = recordOf(layer);
    const std::span<const char> name = layer.pascalName(record);
    const size_t length = std::min(name.size(), sizeof info->name - 1);
    std::memcpy(info->blendKey, record.blendKey, 4);
    info->opacity = record.opacity;
    info->clipping = record.clipping;
    if (length > 0)
        std::memcpy(info->name, name.data(), length);
    info->name[length] = '\0';
}

int32_t psdComposedChannels(const psd::Document& layer, uint16_t colourMode, bool withTransparency, uint8_t* composed)
{
    const std::span<const psd::ChannelEntry> channels = channelsOf(layer);
    std::fill(composed, composed + channels.size(), uint8_t{0});
    const int32_t colourChannels = composedColourChannels(colourMode);
    if (colourChannels == 0)
        return FLT_ERR_FORMAT;
    for (int32_t c = 0; c < colourChannels; ++c) {
        const int32_t k = findChannel(channels, static_cast<int16_t>(c));
        if (k < 0) {
            std::fill(composed, composed + channels.size(), uint8_t{0});
            return FLT_ERR_FORMAT;  // a layer without the colour channels its mode needs
        }
        composed[k] = 1;
    }
    // The transparency the caller gets is the last channel -1.
    if (withTransparency) {
        for (size_t k = channels.size(); k-- > 0;) {
            if (channels[k].id == kTransparency) {
                composed[k] = 1;
                break;
            }
        }
    }
    return FLT_SUCCESS;
}

int32_t psdCheckChannelData(psd::ByteSource& source, const psd::Document& layer, const uint8_t* composed,
                            const LayerLoadRequest& request)
{
    const psd::LayerRecord& record = recordOf(layer);
    const std::span<const psd::ChannelEntry> channels = channelsOf(layer);
    for (size_t k = 0; k < channels.size(); ++k) {
        if (!composed[k])
            continue;
        const psd::ChannelEntry& channel = channels[k];
        psd::PlaneShape shape;
        if (!psdChannelShape(record, channel, request, &shape))
            return FLT_ERR_FORMAT;
        if (shape.empty())
            continue;
        if (!source.contains(channel.data.offset, channel.data.length))
            return FLT_ERR_READ;  // the file ends inside the channel's data
        uint8_t word[2] = {};
        if (channel.data.length < 2)
            return FLT_ERR_READ;
        PSD_TRY(source.read(channel.data.offset, word));
        const uint16_t compression = psd::getU16(word);
        uint64_t least = 0;
        PSD_TRY(psd::leastStoredLength(compression, shape, &least));
        if (channel.data.length < least)
            // Deliberately FLT_ERR_FORMAT for PackBits: its byte counts and
            // rows cannot be there; raw and ZIP data just end early.
            return compression == psd::kCompressionPackBits ? FLT_ERR_FORMAT : FLT_ERR_READ;
        if (compression == psd::kCompressionPackBits)
            PSD_TRY(checkByteCounts(source, channel, shape));
    }
    return FLT_SUCCESS;
}

int32_t psdCreatePlanes(BitmapHandle* planes, const psd::Document& layer, const uint8_t* composed,
                        int32_t bitsPerPixel)
{
    const psd::LayerRecord& record = recordOf(layer);
    const std::span<const psd::ChannelEntry> channels = channelsOf(layer);
    const int32_t width = record.rect.right - record.rect.left;
    const int32_t height = record.rect.bottom - record.rect.top;
    for (size_t k = 0; k < channels.size(); ++k) {
        if (!wanted(composed, k))
            continue;
        BitmapHandle* plane = &planes[k];
        const int32_t bits = planeBitsFor(channels[k], bitsPerPixel);
        PSD_TRY(krnBitmapInit(plane, FLT_BITMAP_SIZE_TAG, width, height, bits));
        PSD_TRY(krnBitmapAllocate(plane, 1));
        krnBitmapAccess(plane);
        if (bits == 8) {
            krnBitmapGrayPalette(plane);
            plane->paletteColours = 256;
        }
        // A channel of the layer's rectangle writes every pixel; a plane a
        // channel covers only in part (a mask) starts white.
        if (!coversPlane(record, channels[k], *plane))
            PSD_TRY(krnBitmapFill(plane, 0xFFFFFF));
    }
    return FLT_SUCCESS;
}

int32_t psdReadChannels(psd::ByteSource& source, const psd::Document& layer, BitmapHandle* planes,
                        const LayerLoadRequest& request)
{
    const psd::LayerRecord& record = recordOf(layer);
    const std::span<const psd::ChannelEntry> channels = channelsOf(layer);
    // A channel without a plane is not composed: passed over unread.
    auto decode = [&](uint32_t k) -> int32_t {
        if (!(planes[k].flags & FLT_BITMAP_HAS_STORAGE))
            return FLT_SUCCESS;
        return decodeIntoPlane(source, record, channels[k], request, planes[k]);
    };
    return psdRunTasks(static_cast<uint32_t>(channels.size()), request.threads, request.scope, decode);
}

int32_t psdComposeLayer(BitmapHandle* layerBitmap, LayerInfo* info, BitmapHandle* planes, const psd::Document& layer,
                        const LayerLoadRequest& request)
{
    const std::span<const psd::ChannelEntry> channels = channelsOf(layer);
    const int32_t colourChannels = composedColourChannels(request.colourMode);
    if (colourChannels == 0)
        return FLT_ERR_FORMAT;
    int32_t colour[4] = {-1, -1, -1, -1};
    for (int32_t c = 0; c < colourChannels; ++c) {
        colour[c] = findChannel(channels, static_cast<int16_t>(c));
        if (colour[c] < 0 || !(planes[colour[c]].flags & FLT_BITMAP_HAS_STORAGE))
            return FLT_ERR_FORMAT;  // a layer without the colour channels its mode needs
    }

    for (size_t k = 0; k < channels.size(); ++k) {
        if (channels[k].id != kTransparency || !(planes[k].flags & FLT_BITMAP_HAS_STORAGE))
            continue;
        planes[k].orientation = 1;
        if (info->alphaBitmap)
            PSD_TRY(krnBitmapCopy(info->alphaBitmap, &planes[k], FLT_BITMAP_SIZE_TAG));
    }

    BitmapHandle* slots[4] = {};
    for (int32_t c = 0; c < colourChannels; ++c)
        slots[c] = &planes[colour[c]];
    switch (request.colourMode) {
    case psd::kModeGrayscale:
    case psd::kModeDuotone:
        // The plane becomes the layer bitmap.
        krnBitmapFree(layerBitmap);
        *layerBitmap = *slots[0];
        std::memset(slots[0], 0, sizeof *slots[0]);
        return FLT_SUCCESS;
    case psd::kModeRgb:
        return interleavePlanes(layerBitmap, slots);
    case psd::kModeLab:
        return convertLabPlanes(layerBitmap, slots, request.converter);
    default:
        break;
    }
    // CMYK planes store 255 for no ink; inverted they carry ink amounts, and
    // the merge takes them as yellow, magenta, cyan, black.
    constexpr int32_t kSlotOfChannel[4] = {2, 1, 0, 3};
    BitmapHandle* inks[4] = {};
    for (int32_t c = 0; c < 4; ++c) {
        PSD_TRY(imgInvert(slots[c]));
        inks[kSlotOfChannel[c]] = slots[c];
    }
    return imgMergePlanes(layerBitmap, inks, FLT_BITMAP_SIZE_TAG, IMG_MERGE_CMYK_INK);
}

int32_t psdLoadLayer(BitmapHandle* layerBitmap, LayerInfo* info, const psd::Document& layer, psd::ByteSource& source,
                     const LayerLoadRequest& request)
{
    const psd::LayerRecord& record = recordOf(layer);
    const std::span<const psd::ChannelEntry> channels = channelsOf(layer);
    // Bad rectangles and layers without channels are refused before anything
    // is allocated.
    psd::PlaneShape layerShape;
    const psd::ChannelEntry colour{};
    if (!psdChannelShape(record, colour, request, &layerShape) || channels.empty())
        return FLT_ERR_FORMAT;
    for (const psd::ChannelEntry& channel : channels) {
        psd::PlaneShape shape;
        if (!psdChannelShape(record, channel, request, &shape))
            return FLT_ERR_FORMAT;
    }

    KernelBlock<uint8_t> composed;
    if (!composed.allocate(channels.size()))
        return FLT_ERR_NO_MEMORY;
    // A colour mode that cannot be composed is reported once the channel
    // data have been looked at, so that damaged data are reported first.
    const int32_t composable =
        psdComposedChannels(layer, request.colourMode, info->alphaBitmap != nullptr, composed.get());
    psdDescribeLayer(layer, info);
    // A layer that cannot be composed still has its colour and transparency
    // channels looked at, so that damaged data are what it reports.
    if (composable != FLT_SUCCESS)
        for (size_t k = 0; k < channels.size(); ++k)
            composed[k] = channels[k].id >= kTransparency ? 1 : 0;
    // Nothing sized from the layer is allocated before its data are known
    // to be in the file.
    PSD_TRY(psdCheckChannelData(source, layer, composed.get(), request));
    PSD_TRY(composable);

    KernelBlock<BitmapHandle> planes;
    if (!planes.allocate(channels.size()))
        return FLT_ERR_NO_MEMORY;
    psd::ScopeExit releasePlanes([&] {
        for (size_t k = 0; k < planes.size(); ++k) {
            krnBitmapRelease(&planes[k]);
            krnBitmapFree(&planes[k]);
        }
    });
    PSD_TRY(psdCreatePlanes(planes.get(), layer, composed.get(), keepsSixteenBits(request) ? 16 : 8));
    PSD_TRY(psdReadChannels(source, layer, planes.get(), request));
    return psdComposeLayer(layerBitmap, info, planes.get(), layer, request);
}
