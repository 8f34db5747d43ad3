// fltLoad: checks the request, stages the file when it is not on a fixed
// disk, reads the header, prepares the target's palette and range fields,
// makes the colour converter for CMYK and Lab files, and then decodes the
// merged image or loads one layer and delivers its rows.
#include <climits>
#include <cstring>

#include "filter/colour_converter.h"
#include "filter/filter.h"
#include "filter/kernel_file.h"
#include "filter/kernel_io.h"
#include "filter/layer_table.h"
#include "filter/load/composite.h"
#include "filter/load/layer_extract.h"
#include "filter/load/load_driver.h"
#include "filter/load/staging.h"
#include "filter/load_scope.h"
#include "filter/result.h"
#include "psd/byte_order.h"
#include "psd/guards.h"
#include "psd/limits.h"
#include "psd/memory.h"
#include "psd/psd_layout.h"
#include "toolkit/toolkit.h"

namespace {

using psd::Block;

// An indexed file's palette: 256 red, then 256 green, then 256 blue values.
constexpr size_t kPaletteBytes = 768;
constexpr uint64_t kCompressionWordBytes = 2;

}  // namespace

int32_t psdPrepareTarget(psd::ByteSource& source, const filter::FileHeader& header, BitmapHandle* target)
{
    target->orientation = 1;
    target->order = 0;
    target->paletteColours = 0;
    uint8_t palette[256][4] = {};
    switch (header.colourMode) {
    case psd::kModeIndexed: {
        // 768 bytes from the start of the colour-mode data, whatever its
        // length says.
        uint8_t rgb[kPaletteBytes];
        FLT_TRY(filter::fltCode(source.read(psd::kPaletteOffset, rgb)));
        for (int i = 0; i < 256; ++i) {
            palette[i][0] = rgb[512 + i];
            palette[i][1] = rgb[256 + i];
            palette[i][2] = rgb[i];
        }
        target->paletteColours = 256;
        krnBitmapSetPalette(target, &palette[0][0], 256);
        break;
    }
    case psd::kModeBitmap:
        palette[0][0] = palette[0][1] = palette[0][2] = 255;
        target->paletteColours = 2;
        krnBitmapSetPalette(target, &palette[0][0], 2);
        break;
    case psd::kModeGrayscale:
    case psd::kModeDuotone:
        if (target->bitsPerPixel != 16) {
            target->paletteColours = 256;
            krnBitmapGrayPalette(target);
        }
        break;
    default:
        break;
    }
    if (target->bitsPerPixel == 16) {
        target->lowBit = 0;
        target->highBit = 15;
        target->lowValue = 0;
        target->highValue = 65535;
    }
    return FLT_SUCCESS;
}

int32_t psdLocateImageData(psd::ByteSource& source, LoadedFile* file)
{
    const psd::Result located = psd::readSectionMap(source, &file->sections);
    if (!file->sections.headerRead)
        return FLT_ERR_READ;
    file->header = filter::fileHeaderOf(file->sections);
    // No file of the format is wider or taller than its version allows;
    // sizes beyond that are refused before anything is sized from them.
    const uint32_t maxSide = psd::maxSide(file->header.version);
    if (file->header.width > maxSide || file->header.height > maxSide)
        return FLT_ERR_FORMAT;
    // A section length that leads out of the file, or a seek the kernel
    // refuses, leaves the image data unfound: a short read, as it always was.
    if (located != psd::Result::Ok)
        return FLT_ERR_READ;
    const uint64_t at = file->sections.imageData;
    uint8_t word[kCompressionWordBytes];
    if (!source.contains(at, kCompressionWordBytes) || source.read(at, word) != psd::Result::Ok)
        return FLT_ERR_READ;
    file->merged.present = true;
    file->merged.compression = psd::getU16(word);
    file->merged.data = psd::Region{at + kCompressionWordBytes, source.size() - at - kCompressionWordBytes};
    return FLT_SUCCESS;
}

int32_t psdLoadBytesPerPixel(int32_t targetBitsPerPixel, uint16_t colourMode)
{
    return (targetBitsPerPixel + 7) / 8 + (colourMode == psd::kModeCmyk ? 1 : 0);
}

uint32_t psdLoadThreads()
{
    const int32_t threads = krnWorkerThreads();
    return threads > 1 ? static_cast<uint32_t>(threads) : 1u;
}

int32_t psdRowFlags(int32_t row, int32_t rows)
{
    return FLT_ROW_FLAGS | (row == 0 ? FLT_ROW_FIRST : 0) | (row == rows - 1 ? FLT_ROW_LAST : 0);
}

int32_t psdGetBitmapRow(BitmapHandle* bitmap, uint8_t* buffer, int32_t row)
{
    return krnBitmapGetRowSegment(bitmap, buffer, row, 0, bitmap->bytesPerLine) == bitmap->bytesPerLine ? 1 : 0;
}

namespace {

struct LoadContext {
    const LoadCall* call;
    psd::ByteSource* source;
    const LoadedFile* file;
    ClrConverter* converter;
};

// The layer path: one layer, converted to the target's depth, delivered row
// by row. `freeTarget` is set on the exits that give the target back freed.
int32_t loadLayerRows(const LoadContext& load, bool* freeTarget)
{
    const LoadCall* call = load.call;
    LayerInfo* info = call->layerInfo;
    BitmapHandle* target = call->bitmap;
    const filter::FileHeader& header = load.file->header;
    if (info->sizeTag != FLT_LAYER_INFO_SIZE_TAG)
        return FLT_ERR_LAYER_REQUEST;
    psd::Block<BitmapHandle> layerBitmap;
    if (!layerBitmap.allocate(1))
        return FLT_ERR_NO_MEMORY;
    psd::ScopeExit releaseLayer([&] {
        krnBitmapRelease(layerBitmap.get());
        krnBitmapFree(layerBitmap.get());
    });

    psd::LayerInfoPlace place;
    uint32_t count = 0;
    FLT_TRY(psdCountLayers(*load.source, load.file->sections, &place, &count));
    if (count == 0)
        return FLT_ERR_LAYER_REQUEST;
    if (call->layerIndex < 0 || static_cast<uint32_t>(call->layerIndex) >= count)
        return FLT_ERR_LAYER_INDEX;
    psd::Document layer;
    FLT_TRY(psdReadLayerRecord(*load.source, load.file->sections, place, static_cast<uint32_t>(call->layerIndex),
                               &layer));
    const psd::Rect& rect = layer.layers[0].rect;
    if (rect.left == rect.right || rect.top == rect.bottom) {
        // An empty layer (a group marker, an adjustment): no row to deliver,
        // but the caller still learns what the layer is.
        psdDescribeLayer(layer, info);
        info->sizeTag = FLT_LAYER_INFO_SIZE_TAG;
        info->left = rect.left;
        info->top = rect.top;
        return FLT_SUCCESS;
    }

    // From here on a failure also frees the target.
    *freeTarget = true;
    LayerLoadRequest request;
    request.colourMode = header.colourMode;
    request.depth = header.depth;
    request.version = header.version;
    request.targetBitsPerPixel = target->bitsPerPixel;
    request.converter = load.converter;
    request.threads = psdLoadThreads();
    FLT_TRY(psdLoadLayer(layerBitmap.get(), info, layer, *load.source, request));
    BitmapHandle* bitmap = layerBitmap.get();
    if (bitmap->bitsPerPixel != target->bitsPerPixel) {
        FLT_TRY(krnBitmapConvertDepth(bitmap, bitmap, bitmap->sizeTag, target->bitsPerPixel, 6, 0, 0, 0, 0, 0));
        if (bitmap->bitsPerPixel != target->bitsPerPixel)
            return FLT_ERR_BITS_PER_PIXEL;
    }
    // At a paletted depth the delivered indices refer to the layer's palette.
    if (target->bitsPerPixel <= 8 && bitmap->paletteColours > 0)
        krnBitmapSetPalette(target, &bitmap->palette[0][0], bitmap->paletteColours);

    psd::Block<uint8_t> row;
    if (!row.allocate(static_cast<size_t>(bitmap->bytesPerLine)))
        return FLT_ERR_NO_MEMORY;
    for (int32_t r = 0; r < bitmap->height; ++r) {
        std::memset(row.get(), 0, row.size());
        // Deliberately 0, neither success nor a failure code: the kernel did
        // not hand over the row it holds.
        if (psdGetBitmapRow(bitmap, row.get(), r) != 1)
            return 0;
        const int32_t result = call->rowCallback(call->callbackInfo, target, row.get(),
                                                 psdRowFlags(r, bitmap->height), r, 1, call->callbackData);
        if (result != 1)
            return result;
    }
    *freeTarget = false;
    info->sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    info->left = rect.left;
    info->top = rect.top;
    return FLT_SUCCESS;
}

int32_t loadFile(const LoadCall* call)
{
    BitmapHandle* target = call->bitmap;
    if (!fltIsLoadDepth(target->bitsPerPixel))
        return FLT_ERR_BITS_PER_PIXEL;
    if (!call->fileName)
        return FLT_ERR_NO_FILE_NAME;
    // The name, and later perhaps the copy's, must fit the buffer with its NUL.
    char name[kLoadNameCapacity] = {};
    const size_t length = strnlen(call->fileName, sizeof name);
    if (length >= sizeof name)
        return FLT_ERR_FILE_NAME_TOO_LONG;
    std::memcpy(name, call->fileName, length);

    StagedSource staged{name, sizeof name, false};
    psdStageSource(&staged);
    // Declared before the file so that the copy is removed after it closes.
    psd::ScopeExit unstage([&] { psdUnstageSource(&staged); });

    filter::KernelFile file(krnFileOpen(name, KRN_ACCESS_READ, KRN_PERMISSION_READ));
    if (!file.isOpen())
        return FLT_ERR_OPEN;
    uint64_t size = 0;
    // A size the kernel cannot give leaves the header unread.
    if (filter::KernelFileSource::sizeOf(file.get(), &size) != psd::Result::Ok)
        return FLT_ERR_READ;
    filter::KernelFileSource source(file.get(), size);

    LoadedFile loaded;
    FLT_TRY(psdLocateImageData(source, &loaded));
    if (const int32_t result = psdPrepareTarget(source, loaded.header, target); result != FLT_SUCCESS) {
        krnBitmapFree(target);
        return result;
    }

    filter::ColourConverter converter;
    FLT_TRY(converter.create(loaded.header.colourMode));

    if (call->layerInfo) {
        bool freeTarget = false;
        const int32_t result = loadLayerRows({call, &source, &loaded, converter.get()}, &freeTarget);
        if (result != FLT_SUCCESS && freeTarget)
            krnBitmapFree(target);
        return result;
    }

    CompositeRequest request;
    request.source = &source;
    request.header = loaded.header;
    request.merged = loaded.merged;
    request.bytesPerPixel = psdLoadBytesPerPixel(target->bitsPerPixel, loaded.header.colourMode);
    request.target = target;
    request.converter = converter.get();
    request.call = call;
    request.threads = psdLoadThreads();
    const int32_t result = psdDecodeComposite(request);
    // A decoded image stays the caller's; only a failed decoding gives the
    // target back freed.
    if (result != FLT_SUCCESS)
        krnBitmapFree(target);
    return result;
}

}  // namespace

extern "C" int32_t fltLoad(LoadCall* call)
{
    const filter::LoadScope scope;
    if (!scope.isOpen())
        return FLT_ERR_NO_MEMORY;
    return scope.result(loadFile(call));
}
