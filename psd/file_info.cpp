// fltInfo: describes a PSD file without decoding pixels.
#include "psd/file_info.h"

#include <cstring>

#include "filter/filter.h"
#include "filter/load_scope.h"
#include "psd/byte_order.h"
#include "psd/guards.h"
#include "psd/layer_table.h"
#include "psd/limits.h"
#include "psd/psd_layout.h"
#include "psd/resolution.h"
#include "toolkit/toolkit.h"

namespace psd {

namespace {

constexpr char kRunLength[] = "Run Length";

// Values for FileInfo::colourSpace. Every mode but CMYK and Lab is reported as 0.
constexpr int32_t kColourSpaceOther = 0;
constexpr int32_t kColourSpaceCmyk = 2;
constexpr int32_t kColourSpaceLab = 3;
constexpr int32_t kSixteenBitMarker = 2;

int32_t colourSpaceOf(uint16_t mode)
{
    switch (mode) {
    case kModeCmyk:
        return kColourSpaceCmyk;
    case kModeLab:
        return kColourSpaceLab;
    default:
        return kColourSpaceOther;
    }
}

// Signed difference of two edges, wrapping like the 32-bit fields it comes from.
int32_t span(int32_t low, int32_t high)
{
    // The subtraction is unsigned because signed overflow is undefined in C++. Edges 10 and 4 give
    // -6, so an inverted rectangle yields a negative size, not an error.
    return static_cast<int32_t>(static_cast<uint32_t>(high) - static_cast<uint32_t>(low));
}

// Fills the layer request: the rectangle of entry `index` of the file's
// layer table, which holds `count` layers.
int32_t describeLayer(int32_t file, FileInfo* info, LayerInfo* layerInfo, uint16_t count, int32_t index)
{
    // describeFile has already checked that count is above zero and index below it. It used its
    // own query only for the count; this second one supplies room for that many entries.
    KernelBlock<LayerEntry> entries;
    if (!entries.allocate(count))
        return FLT_ERR_NO_MEMORY;
    LayerTable table{};
    table.layerCount = count;
    table.entries = entries.get();
    if (const int32_t result = psdQueryLayerTable(file, &table); result != FLT_SUCCESS)
        return result;
    const LayerEntry& e = entries[static_cast<size_t>(index)];
    // Replaces the whole image's size with the layer's; bitsPerPixel stays as the file header gave
    // it and feeds the new imageSize.
    info->width = span(e.left, e.right);
    info->height = span(e.top, e.bottom);
    info->imageSize =
        paddedImageSize(info->bitsPerPixel, static_cast<uint32_t>(info->width), static_cast<uint32_t>(info->height));
    layerInfo->left = e.left;
    layerInfo->top = e.top;
    return FLT_SUCCESS;
}

}  // namespace

int32_t bitsPerPixelOf(const FileHeader& header, int32_t* bitsPerPixel)
{
    // Works on the clamped channel count, not the stored one. The output is left untouched when
    // the result is FLT_ERR_UNSUPPORTED.
    const int32_t depth = static_cast<int16_t>(header.depth);
    const int32_t channels = header.channels;
    switch (header.colourMode) {
    case kModeGrayscale:
    case kModeDuotone:
        *bitsPerPixel = depth == 16 ? 16 : 8;
        return FLT_SUCCESS;
    case kModeCmyk:
        // The clamp turns 5 stored CMYK channels into 4 and 6 or more into 5, so files storing 4
        // or 5 pass here and others are refused. Both depths report 24 bits.
        if ((depth != 8 && depth != 16) || channels != 4)
            return FLT_ERR_UNSUPPORTED;
        *bitsPerPixel = 24;
        return FLT_SUCCESS;
    case kModeLab:
        *bitsPerPixel = 8 * channels;
        return FLT_SUCCESS;
    default:
        *bitsPerPixel = depth * channels;
        return FLT_SUCCESS;
    }
}

uint32_t paddedImageSize(int32_t bitsPerPixel, uint32_t width, uint32_t height)
{
    // Rounds each row up to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, plus 31 is
    // 151, which gives 18 bytes and then 16 after masking. The arithmetic is 32-bit and wraps.
    const uint32_t rowBits = static_cast<uint32_t>(bitsPerPixel) * width + 31u;
    return ((rowBits >> 3) & ~3u) * height;
}

}  // namespace psd

namespace {

int32_t describeFile(FileInfoCall* call)
{
    using namespace psd;
    const int32_t file = call->file;
    FileInfo* info = call->fileInfo;

    FileHeader header{};
    if (readHeader(file, &header) != FLT_SUCCESS)
        return FLT_ERR_READ;
    if (!hasSignature(header) || header.version != kVersion)
        return FLT_ERR_FORMAT;
    // Sizes beyond what the version allows are not a file of the format
    // (and would not fit the record's signed fields).
    if (header.width > maxSide(header.version) || header.height > maxSide(header.version))
        return FLT_ERR_FORMAT;
    if (header.colourMode == kModeMultichannel)
        return FLT_ERR_UNSUPPORTED;

    // The record is filled as the file is read, so a failure from here on leaves the fields
    // already written in place.
    info->format = FLT_FORMAT_PSD;
    info->width = static_cast<int32_t>(header.width);
    info->height = static_cast<int32_t>(header.height);
    int32_t bitsPerPixel = 0;
    if (const int32_t result = bitsPerPixelOf(header, &bitsPerPixel); result != FLT_SUCCESS)
        return result;
    info->bitsPerPixel = bitsPerPixel;
    info->imageSize = paddedImageSize(bitsPerPixel, header.width, header.height);
    info->infoFlagA = 1;
    // The test is on the bits of a whole pixel: 16-bit grayscale sets the marker, three 16-bit RGB
    // channels (48) do not.
    info->sixteenBitMarker = bitsPerPixel == 16 ? kSixteenBitMarker : 0;
    info->colourSpace = colourSpaceOf(header.colourMode);

    // The file stands after the colour-mode-data length.
    if (!skipForward(file, header.colourModeLength))
        return FLT_ERR_READ;
    if (const int32_t result = readImageResources(file, info); result != FLT_SUCCESS)
        return result;

    // Jumping over the layer section by its length leaves the file at the compression word of the
    // merged image.
    uint32_t layerSectionLength = 0;
    if (readU32(file, &layerSectionLength) != FLT_SUCCESS || !skipForward(file, layerSectionLength))
        return FLT_ERR_READ;
    uint16_t compression = 0;
    if (readU16(file, &compression) != FLT_SUCCESS)
        return FLT_ERR_READ;
    // Any value but raw gets this one name, copied with its terminating NUL. For raw data the
    // field keeps what the caller had in it.
    if (compression != kCompressionRaw)
        std::memcpy(info->compression, kRunLength, sizeof kRunLength);
    info->infoFlagB = 1;

    LayerTable table{};
    if (const int32_t result = psdQueryLayerTable(file, &table); result != FLT_SUCCESS)
        return result;
    info->layers = table.layerCount;

    const LoadCall* load = call->loadCall;
    // The layer request is optional. Without one, or with an index outside 0 to layerCount - 1,
    // the call still succeeds and describes the whole image.
    if (!load || !load->layerInfo || table.layerCount == 0 || load->layerIndex < 0 ||
        load->layerIndex >= table.layerCount)
        return FLT_SUCCESS;
    return describeLayer(file, info, load->layerInfo, table.layerCount, load->layerIndex);
}

}  // namespace

extern "C" int32_t fltInfo(FileInfoCall* call)
{
    // Declared first so that it outlives all the work of describeFile, whose code passes through
    // the scope before it is returned.
    const psd::LoadScope scope;
    if (!scope.isOpen())
        return FLT_ERR_NO_MEMORY;
    return scope.result(describeFile(call));
}
