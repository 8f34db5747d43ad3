// fltLoad: checks the request, stages the file when it is not on a fixed
// disk, reads the header, prepares the target's palette and range fields,
// makes the colour converter for CMYK and Lab files, and then decodes the
// merged image or loads one layer and delivers its rows.
#include <climits>
#include <cstring>

#include "filter/filter.h"
#include "filter/load_scope.h"
#include "load/composite.h"
#include "load/layer_extract.h"
#include "load/load_driver.h"
#include "load/staging.h"
#include "psd/byte_order.h"
#include "psd/guards.h"
#include "psd/header.h"
#include "psd/layer_table.h"
#include "psd/limits.h"
#include "psd/psd_layout.h"
#include "toolkit/toolkit.h"

namespace {

using psd::KernelBlock;

// The entry point opens a memory scope and passes the call to loadFile, whose locals own the open
// file, the staged copy and the colour converter, so leaving at any step undoes them in reverse
// order. Data runs from the header to the prepared target and then down one of two paths: with a
// layerInfo set, one layer is built as a bitmap and handed to the row callback, otherwise the
// merged image is decoded through a CompositeRequest. The target belongs to the caller throughout,
// but some failures hand it back freed, and the layer path reports through a flag whether its
// failure is one of these.
static_assert(sizeof(ClrParameters) == 820, "the colour library takes an 820-byte parameter record");
static_assert(sizeof(ClrGeneralBlock) == 20 && sizeof(ClrCmykBlock) == 12 && sizeof(ClrLabBlock) == 32);

// Gate on the target's depth, applied before the file name is looked at or a file opened. A depth
// outside the list, such as 2 or 64, ends the load with FLT_ERR_BITS_PER_PIXEL.
bool isLoadDepth(int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
    case 48:
        return true;
    default:
        return false;
    }
}

}  // namespace

LoadConverter::~LoadConverter()
{
    // Null when the mode needed no converter or create failed, so there is nothing to free then.
    if (converter_)
        clrConverterFree(converter_);
}

// Fills a parameter record on the stack that points to blocks held as members: the record ends
// with this call, while the blocks stay in place for as long as the converter exists.
int32_t LoadConverter::create(uint16_t colourMode)
{
    // For other modes converter_ stays null and this still counts as success; callers see the
    // difference only through get().
    if (colourMode != psd::kModeCmyk && colourMode != psd::kModeLab)
        return FLT_SUCCESS;
    const bool cmyk = colourMode == psd::kModeCmyk;
    if (!general_.allocate(1))
        return FLT_ERR_NO_MEMORY;
    general_[0].version = 50;
    ClrParameters parameters{};
    parameters.size = sizeof parameters;
    parameters.sourceKind = cmyk ? CLR_KIND_CMYK : CLR_KIND_LAB;
    parameters.general = general_.get();
    if (cmyk) {
        if (!cmykBlock_.allocate(1))
            return FLT_ERR_NO_MEMORY;
        cmykBlock_[0] = ClrCmykBlock{12, 250, 1};
        parameters.cmyk = cmykBlock_.get();
    } else {
        if (!labBlock_.allocate(1))
            return FLT_ERR_NO_MEMORY;
        labBlock_[0] = ClrLabBlock{32, 16, 0, 100, 130, 260, 130, 260};
        parameters.lab = labBlock_.get();
    }
    // The record carries the source kind in two fields; copying the first keeps them equal
    // whichever branch ran.
    parameters.sourceKindAgain = parameters.sourceKind;
    parameters.bitsPerSample = 8;
    ClrConverter* made = nullptr;
    const int32_t result =
        clrConverterCreate(&made, cmyk ? CLR_SPACE_CMYK : CLR_SPACE_LAB, CLR_SPACE_RGB, &parameters);
    if (result != FLT_SUCCESS) {
        // A failed creation may still have handed back an object. It is freed here and converter_
        // stays null, so the destructor doesn't free it a second time.
        if (made)
            clrConverterFree(made);
        return result;
    }
    converter_ = made;
    return FLT_SUCCESS;
}

int32_t psdPrepareTarget(int32_t file, const psd::FileHeader& header, BitmapHandle* target)
{
    target->orientation = 1;
    target->order = 0;
    // Starts at no palette; only the indexed, bitmap and gray cases below raise it, so the other
    // modes leave with 0.
    target->paletteColours = 0;
    // Zeroed because the cases below fill only part of it: the fourth byte of an entry stays 0,
    // and the bitmap case relies on entry 1 already being black.
    uint8_t palette[256][4] = {};
    switch (header.colourMode) {
    case psd::kModeIndexed: {
        // 768 bytes from offset 30, whatever the colour-mode-data length says.
        if (!psd::seekAbsolute(file, psd::kPaletteOffset))
            return FLT_ERR_SEEK;
        uint8_t rgb[psd::kPaletteSize];
        // A short read fails the load, so an indexed file must reach at least 30 + 768 = 798
        // bytes.
        if (krnFileRead(file, rgb, psd::kPaletteSize) != psd::kPaletteSize)
            return FLT_ERR_READ;
        for (int i = 0; i < 256; ++i) {
            // The file stores 256 reds, then 256 greens, then 256 blues, while a palette entry is
            // ordered blue, green, red. Entry 5 therefore takes rgb[517], rgb[261] and rgb[5].
            palette[i][0] = rgb[512 + i];
            palette[i][1] = rgb[256 + i];
            palette[i][2] = rgb[i];
        }
        target->paletteColours = 256;
        krnBitmapSetPalette(target, &palette[0][0], 256);
        break;
    }
    case psd::kModeBitmap:
        // Only entry 0 is written: a 0 bit shows white and a 1 bit black.
        palette[0][0] = palette[0][1] = palette[0][2] = 255;
        target->paletteColours = 2;
        krnBitmapSetPalette(target, &palette[0][0], 2);
        break;
    case psd::kModeGrayscale:
    case psd::kModeDuotone:
        // A 16-bit target gets no palette; its samples are described by the range fields set after
        // the switch.
        if (target->bitsPerPixel != 16) {
            target->paletteColours = 256;
            krnBitmapGrayPalette(target);
        }
        break;
    default:
        break;
    }
    // Depends on the target's depth alone, so it applies in every colour mode: bits 0 to 15,
    // values 0 to 65535.
    if (target->bitsPerPixel == 16) {
        target->lowBit = 0;
        target->highBit = 15;
        target->lowValue = 0;
        target->highValue = 65535;
    }
    return FLT_SUCCESS;
}

int32_t psdLocateImageData(int32_t file, psd::FileHeader* header, int32_t* imageDataPos, uint16_t* compression)
{
    // Whatever readHeader reports is passed on as FLT_ERR_READ.
    if (psd::readHeader(file, header) != FLT_SUCCESS)
        return FLT_ERR_READ;
    // No file of the format is wider or taller than its version allows;
    // sizes beyond that are refused before anything is sized from them.
    const uint32_t maxSide = psd::maxSide(header->version);
    // A side exactly at the limit is accepted.
    if (header->width > maxSide || header->height > maxSide)
        return FLT_ERR_FORMAT;
    // Each section is skipped by its length, positions kept in 64 bits.
    int32_t section = 0;
    if (psdLocateLayerSection(file, &section) != FLT_SUCCESS)
        return FLT_ERR_READ;
    uint32_t length = 0;
    if (!psd::seekAbsolute(file, section) || psd::readU32(file, &length) != FLT_SUCCESS)
        return FLT_ERR_READ;
    // The section starts with its own 4-byte length. At section 1000 with length 500 the
    // compression word lies at 1504 and imageDataPos becomes 1506. The 64-bit sum can't wrap even
    // for the largest 32-bit length.
    int64_t position = int64_t{section} + 4 + length;
    if (!psd::seekAbsolute(file, position) || psd::readU16(file, compression) != FLT_SUCCESS)
        return FLT_ERR_READ;
    position += 2;
    // Checked after the 2 bytes are added, so the narrowing to 32 bits that follows keeps the
    // value.
    if (position > INT32_MAX)
        return FLT_ERR_READ;
    *imageDataPos = static_cast<int32_t>(position);
    return FLT_SUCCESS;
}

int32_t psdLoadBytesPerPixel(int32_t targetBitsPerPixel, uint16_t colourMode)
{
    // Rounds the depth up to whole bytes: 1, 4 and 8 bits give 1, 24 bits give 3, and a 24-bit
    // target of a CMYK file gives 4.
    return (targetBitsPerPixel + 7) / 8 + (colourMode == psd::kModeCmyk ? 1 : 0);
}

namespace {

// The layer path: one layer, converted to the target's depth, delivered row
// by row. `freeTarget` is set on the exits that give the target back freed.
int32_t loadLayerRows(const LoadCall* call, int32_t file, const psd::FileHeader& header, bool* freeTarget)
{
    LayerInfo* info = call->layerInfo;
    BitmapHandle* target = call->bitmap;
    // The caller must set the tag beforehand; nothing is written into info until it has matched.
    if (info->sizeTag != FLT_LAYER_INFO_SIZE_TAG)
        return FLT_ERR_LAYER_REQUEST;
    KernelBlock<BitmapHandle> layerBitmap;
    if (!layerBitmap.allocate(1))
        return FLT_ERR_NO_MEMORY;
    // Declared after layerBitmap, so it runs first on every exit, while the block holding the
    // handle still exists.
    psd::ScopeExit releaseLayer([&] {
        krnBitmapRelease(layerBitmap.get());
        krnBitmapFree(layerBitmap.get());
    });

    LayerTable table{0, 0, nullptr};
    // The table is queried twice: with null entries to learn layerCount, then again once an array
    // of that size is attached.
    if (const int32_t result = psdQueryLayerTable(file, &table); result != FLT_SUCCESS)
        return result;
    if (table.layerCount == 0)
        return FLT_ERR_LAYER_REQUEST;
    // psdLoadLayer expects a checked index, and the entry lookup below uses it directly.
    if (call->layerIndex < 0 || call->layerIndex >= table.layerCount)
        return FLT_ERR_LAYER_INDEX;
    KernelBlock<LayerEntry> entries;
    if (!entries.allocate(table.layerCount))
        return FLT_ERR_NO_MEMORY;
    table.entries = entries.get();
    if (const int32_t result = psdQueryLayerTable(file, &table); result != FLT_SUCCESS)
        return result;
    const LayerEntry& entry = entries[static_cast<size_t>(call->layerIndex)];
    // Zero width or zero height is enough. The row callback is never called for such a layer, and
    // freeTarget stays false, so the target is kept even if reading the description fails.
    if (entry.left == entry.right || entry.top == entry.bottom) {
        // An empty layer (a group marker, an adjustment): no row to deliver,
        // but the caller still learns what the layer is.
        if (const int32_t result = psdReadLayerDescription(file, entry, info); result != FLT_SUCCESS)
            return result;
        info->sizeTag = FLT_LAYER_INFO_SIZE_TAG;
        info->left = entry.left;
        info->top = entry.top;
        return FLT_SUCCESS;
    }

    // From here on a failure also frees the target.
    *freeTarget = true;
    if (const int32_t result = psdLoadLayer(layerBitmap.get(), info, table, file, call->layerIndex,
                                            header.colourMode, header.depth);
        result != FLT_SUCCESS)
        return result;
    BitmapHandle* layer = layerBitmap.get();
    // The layer arrives as 8-bit gray or 24-bit, so a target of another depth needs a conversion,
    // done in place with the same handle as source and destination.
    if (layer->bitsPerPixel != target->bitsPerPixel) {
        const int32_t result =
            krnBitmapConvertDepth(layer, layer, layer->sizeTag, target->bitsPerPixel, 6, 0, 0, 0, 0, 0);
        if (result != FLT_SUCCESS)
            return result;
        // The rows are delivered as the target's, so the depth reached is verified as well as the
        // reported result.
        if (layer->bitsPerPixel != target->bitsPerPixel)
            return FLT_ERR_BITS_PER_PIXEL;
    }
    // At a paletted depth the delivered indices refer to the layer's palette.
    if (target->bitsPerPixel <= 8 && layer->paletteColours > 0)
        krnBitmapSetPalette(target, &layer->palette[0][0], layer->paletteColours);

    KernelBlock<uint8_t> row;
    // Sized only after the conversion, since a change of depth can change bytesPerLine.
    if (!row.allocate(static_cast<size_t>(layer->bytesPerLine)))
        return FLT_ERR_NO_MEMORY;
    const int32_t last = layer->height - 1;
    for (int32_t r = 0; r <= last; ++r) {
        std::memset(row.get(), 0, row.size());
        if (psdGetBitmapRow(layer, row.get(), r) != 1)
            return 0;
        // A three-row layer gets FIRST on row 0, neither on row 1 and LAST on row 2; a one-row
        // layer gets both flags on its only row.
        const int32_t flags = FLT_ROW_FLAGS | (r == 0 ? FLT_ROW_FIRST : 0) | (r == last ? FLT_ROW_LAST : 0);
        const int32_t result = call->rowCallback(call->callbackInfo, target, row.get(), flags, r, 1, call->callbackData);
        // The callback must answer 1 to continue; another value stops the delivery and is returned
        // unchanged.
        if (result != 1)
            return result;
    }
    *freeTarget = false;
    info->sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    // The position is filled in only after the last row was accepted.
    info->left = entry.left;
    info->top = entry.top;
    return FLT_SUCCESS;
}

}  // namespace

int32_t psdGetBitmapRow(BitmapHandle* bitmap, uint8_t* buffer, int32_t row)
{
    return krnBitmapGetRowSegment(bitmap, buffer, row, 0, bitmap->bytesPerLine) == bitmap->bytesPerLine ? 1 : 0;
}

namespace {

int32_t loadFile(LoadCall* call)
{
    BitmapHandle* target = call->bitmap;
    if (!isLoadDepth(target->bitsPerPixel))
        return FLT_ERR_BITS_PER_PIXEL;
    if (!call->fileName)
        return FLT_ERR_NO_FILE_NAME;
    // The name, and later perhaps the copy's, must fit the buffer with its NUL.
    char name[kLoadNameCapacity] = {};
    // The scan stops at the buffer's size, so a result equal to it means no NUL was found in time.
    // With a capacity of 4096, a name of 4095 characters fits and one of 4096 is refused.
    const size_t length = strnlen(call->fileName, sizeof name);
    if (length >= sizeof name)
        return FLT_ERR_FILE_NAME_TOO_LONG;
    // Copies no NUL; the terminator comes from the zeroed buffer.
    std::memcpy(name, call->fileName, length);

    // The source shares the name buffer, so the file must be opened by `name` after staging and
    // not by call->fileName.
    StagedSource source{name, sizeof name, false};
    psdStageSource(&source);
    // Declared before the file so that the copy is removed after it closes.
    psd::ScopeExit unstage([&] { psdUnstageSource(&source); });

    psd::KernelFile file(krnFileOpen(name, KRN_ACCESS_READ, KRN_PERMISSION_READ));
    if (!file.isOpen())
        return FLT_ERR_OPEN;

    psd::FileHeader header{};
    int32_t imageDataPos = 0;
    uint16_t compression = 0;
    // The target is still untouched here, so a failure returns without freeing it.
    if (const int32_t result = psdLocateImageData(file.get(), &header, &imageDataPos, &compression);
        result != FLT_SUCCESS)
        return result;
    if (const int32_t result = psdPrepareTarget(file.get(), header, target); result != FLT_SUCCESS) {
        krnBitmapFree(target);
        return result;
    }
    const int32_t bytesPerPixel = psdLoadBytesPerPixel(target->bitsPerPixel, header.colourMode);

    // Lives at function level because the request below borrows its pointer until decoding ends.
    LoadConverter converter;
    if (const int32_t result = converter.create(header.colourMode); result != FLT_SUCCESS)
        return result;

    // A layerInfo selects the layer path. freeTarget separates its early refusals, such as a bad
    // index, which leave the target alone, from failures once loading the layer has begun.
    if (call->layerInfo) {
        bool freeTarget = false;
        const int32_t result = loadLayerRows(call, file.get(), header, &freeTarget);
        if (result != FLT_SUCCESS && freeTarget)
            krnBitmapFree(target);
        return result;
    }

    // Borrows the file handle, converter, target and call; loadFile's locals keep the first two
    // alive past psdDecodeComposite.
    CompositeRequest request{};
    request.file = file.get();
    request.header = header;
    request.imageDataPos = imageDataPos;
    request.compression = compression;
    request.bytesPerPixel = bytesPerPixel;
    request.target = target;
    request.converter = converter.get();
    request.call = call;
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
    const psd::LoadScope scope;
    if (!scope.isOpen())
        return FLT_ERR_NO_MEMORY;
    // loadFile has returned, and so closed its file and released its blocks, before scope.result
    // sees the code and before the scope ends.
    return scope.result(loadFile(call));
}
