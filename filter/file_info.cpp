// fltInfo: describes a PSD or PSB file without decoding pixels, reading it
// through the shared reader: the header and the section lengths
// (psd::readSectionMap), the image resources as far as the resolution
// resource, the merged image's compression word, the layer count the file
// stores and, for a layer request, that layer's record.
#include "filter/file_info.h"

#include <cstring>

#include "filter/filter.h"
#include "filter/load_scope.h"
#include "psd/byte_order.h"
#include "psd/byte_source.h"
#include "psd/field_reader.h"
#include "psd/guards.h"
#include "filter/layer_table.h"
#include "psd/limits.h"
#include "psd/psd_layout.h"
#include "psd/record_layout.h"
#include "filter/resolution.h"
#include "psd/try_result.h"
#include "toolkit/toolkit.h"

namespace filter {

using namespace psd;

namespace {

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

// The name fltInfo gives the merged image's compression; null for raw data,
// which leaves the caller's text. Words other than the four the format has
// have always been read as PackBits.
const char* compressionName(uint16_t compression)
{
    switch (compression) {
    case kCompressionRaw:
        return nullptr;
    case kCompressionZip:
        return "ZIP";
    case kCompressionZipPrediction:
        return "ZIP with prediction";
    default:
        return "Run Length";
    }
}

// Signed difference of two edges, wrapping like the 32-bit fields it comes from.
int32_t span(int32_t low, int32_t high)
{
    return static_cast<int32_t>(static_cast<uint32_t>(high) - static_cast<uint32_t>(low));
}

// The image resources, block by block as far as the first "8BIM" resource
// 1005 of at least 16 data bytes (padded), whose resolutions fileInfo gets;
// the blocks after it are not looked at. Blocks of other signatures are
// stepped over like any other. FLT_ERR_READ for fewer bytes left than a
// block takes or a block that does not fit in the section.
int32_t readResolutionResource(ByteSource& source, Region section, FileInfo* fileInfo)
{
    // A length that is negative as a signed 32-bit number is no section.
    if (section.length > uint64_t{INT32_MAX})
        return FLT_ERR_READ;
    FieldReader in(source, section);
    while (in.remaining() > 0) {
        if (in.remaining() < kMinResourceBlock)
            return FLT_ERR_READ;
        char signature[4] = {};
        uint16_t id = 0;
        uint32_t size = 0;
        readResourceHead(in, signature, &id, &size);
        if (in.failed())
            return FLT_ERR_READ;
        const uint64_t padded = uint64_t{size} + (size & 1u);
        if (padded > in.remaining())
            return FLT_ERR_READ;
        if (std::memcmp(signature, kResourceSignature, 4) == 0 && id == kResolutionResourceId &&
            padded >= kResolutionBytes) {
            uint8_t data[kResolutionBytes];
            PSD_TRY(source.read(in.position(), data));
            return psdApplyResolution(data, sizeof data, fileInfo);
        }
        in.skip(padded);
    }
    return in.failed() ? FLT_ERR_READ : FLT_SUCCESS;
}

// Fills the layer request: the rectangle of layer `index`.
int32_t describeLayer(ByteSource& source, const SectionMap& sections, const LayerInfoPlace& place, int32_t index,
                      FileInfo* info, LayerInfo* layerInfo)
{
    Document layer;
    PSD_TRY(psdReadLayerRecord(source, sections, place, static_cast<uint32_t>(index), &layer));
    const Rect& rect = layer.layers[0].rect;
    info->width = span(rect.left, rect.right);
    info->height = span(rect.top, rect.bottom);
    info->imageSize =
        paddedImageSize(info->bitsPerPixel, static_cast<uint32_t>(info->width), static_cast<uint32_t>(info->height));
    layerInfo->left = rect.left;
    layerInfo->top = rect.top;
    return FLT_SUCCESS;
}

// A seek the kernel refuses leaves nothing read: a short read.
int32_t asRead(int32_t result)
{
    return result == FLT_ERR_SEEK ? FLT_ERR_READ : result;
}

}  // namespace

int32_t bitsPerPixelOf(const FileHeader& header, int32_t* bitsPerPixel)
{
    const int32_t depth = static_cast<int16_t>(header.depth);
    const int32_t channels = header.channels;
    switch (header.colourMode) {
    case kModeGrayscale:
    case kModeDuotone:
        *bitsPerPixel = depth == 16 ? 16 : 8;
        return FLT_SUCCESS;
    case kModeCmyk:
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
    const uint32_t rowBits = static_cast<uint32_t>(bitsPerPixel) * width + 31u;
    return ((rowBits >> 3) & ~3u) * height;
}

}  // namespace filter

namespace {

int32_t describeFile(FileInfoCall* call)
{
    using namespace psd;
    using namespace filter;
    FileInfo* info = call->fileInfo;
    uint64_t size = 0;
    if (KernelFileSource::sizeOf(call->file, &size) != FLT_SUCCESS)
        return FLT_ERR_READ;
    KernelFileSource source(call->file, size);

    SectionMap sections;
    const int32_t located = readSectionMap(source, &sections);
    if (!sections.headerRead)
        return FLT_ERR_READ;
    const FileHeader header = fileHeaderOf(sections);
    if (!hasSignature(header) || (header.version != 1 && header.version != 2))
        return FLT_ERR_FORMAT;
    // Sizes beyond what the version allows are not a file of the format
    // (and would not fit the record's signed fields).
    if (header.width > maxSide(header.version) || header.height > maxSide(header.version))
        return FLT_ERR_FORMAT;
    if (header.colourMode == kModeMultichannel)
        return FLT_ERR_UNSUPPORTED;

    info->format = FLT_FORMAT_PSD;
    info->width = static_cast<int32_t>(header.width);
    info->height = static_cast<int32_t>(header.height);
    int32_t bitsPerPixel = 0;
    PSD_TRY(bitsPerPixelOf(header, &bitsPerPixel));
    info->bitsPerPixel = bitsPerPixel;
    info->imageSize = paddedImageSize(bitsPerPixel, header.width, header.height);
    info->infoFlagA = 1;
    info->sixteenBitMarker = bitsPerPixel == 16 ? kSixteenBitMarker : 0;
    info->colourSpace = colourSpaceOf(header.colourMode);

    // A section that leads out of the file is a truncated file.
    if (located != FLT_SUCCESS)
        return FLT_ERR_READ;
    PSD_TRY(asRead(readResolutionResource(source, sections.resources, info)));

    uint8_t word[2] = {};
    if (!source.contains(sections.imageData, sizeof word) || source.read(sections.imageData, word) != FLT_SUCCESS)
        return FLT_ERR_READ;
    if (const char* name = compressionName(getU16(word)))
        std::memcpy(info->compression, name, std::strlen(name) + 1);
    info->infoFlagB = 1;

    LayerInfoPlace place;
    uint32_t count = 0;
    PSD_TRY(psdCountLayers(source, sections, &place, &count));
    info->layers = static_cast<int32_t>(count);

    const LoadCall* load = call->loadCall;
    if (!load || !load->layerInfo || count == 0 || load->layerIndex < 0 ||
        static_cast<uint32_t>(load->layerIndex) >= count)
        return FLT_SUCCESS;
    return describeLayer(source, sections, place, load->layerIndex, info, load->layerInfo);
}

}  // namespace

extern "C" int32_t fltInfo(FileInfoCall* call)
{
    const filter::LoadScope scope;
    if (!scope.isOpen())
        return FLT_ERR_NO_MEMORY;
    return scope.result(describeFile(call));
}
