// fltSave: writes a bitmap, optionally with layers, as a PSD file.
//
// The kernel's callbacks do the pixel work that depends on the bitmap's
// storage: prepareCallback makes the image readable at the requested depth,
// saveRowCallback hands out one row at a time, releaseCallback undoes the
// preparation. The filter writes header, colour-mode data, the resolution
// resource, the layer-and-mask section and the merged image as PackBits rows,
// channel by channel.
#include <algorithm>
#include <cstring>

#include "filter/filter.h"
#include "psd/byte_order.h"
#include "psd/guards.h"
#include "psd/packbits.h"
#include "psd/psd_layout.h"
#include "save/layer_writer.h"
#include "save/row_packer.h"
#include "save/try_result.h"
#include "toolkit/toolkit.h"

namespace {

using psd::KernelBlock;
using psd::KernelFile;
using psd::ScopeExit;

constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
constexpr uint32_t kResourcesLength = 28;

// What prepareCallback hands back.
struct Prepared {
    BitmapHandle* bitmap = nullptr;
    uint32_t flags = 0;  // the copy of SaveCall's flags given to the callback
    uint8_t* rowBuffer = nullptr;
    SavePalette* palette = nullptr;
};

// The shape of the file, derived from the requested depth and the prepared bitmap.
struct Layout {
    int32_t channels;
    uint16_t depth;
    uint16_t mode;
    int32_t width;
    int32_t height;
    int32_t planeRowLength;  // bytes of one packed plane row before packing
    bool invert;             // 1-bit rows are complemented so that a set bit is black
};

int32_t writeAll(int32_t file, const void* data, int32_t count)
{
    return krnFileWrite(file, data, count) == count ? FLT_SUCCESS : FLT_ERR_WRITE;
}

// Checks that the prepared image can be read the way the file needs it and
// works out the file's shape.
int32_t describe(const SaveCall* call, const Prepared& prepared, Layout* layout)
{
    const BitmapHandle* bitmap = prepared.bitmap;
    const int32_t bpp = call->bitsPerPixel;
    if (!bitmap || !prepared.rowBuffer || (bpp != 24 && !prepared.palette))
        return FLT_ERR_UNSUPPORTED;
    if (bitmap->width > psd::kMaxDimension)
        return FLT_ERR_TOO_WIDE;
    if (bitmap->width < 0 || bitmap->height < 0 || !call->bitmap)
        return FLT_ERR_UNSUPPORTED;

    layout->channels = bpp == 24 ? 3 : 1;
    layout->depth = bpp == 1 ? 1 : 8;
    layout->width = bitmap->width;
    layout->height = bitmap->height;
    layout->planeRowLength = bpp == 1 ? (bitmap->width + 7) / 8 : bitmap->width;
    layout->invert = bpp == 1 && prepared.palette->entries[0][2] != 255;
    if (bpp == 1)
        layout->mode = psd::kModeBitmap;
    else if (bpp == 8)
        layout->mode = krnBitmapIsGray(bitmap) == 1 ? psd::kModeGrayscale : psd::kModeIndexed;
    else
        layout->mode = psd::kModeRgb;

    // The row buffer holds bytesPerLine bytes: enough for every sample read from it.
    const int64_t rowBytes = int64_t{layout->planeRowLength} * layout->channels;
    if (bitmap->bytesPerLine < rowBytes)
        return FLT_ERR_UNSUPPORTED;
    return FLT_SUCCESS;
}

int32_t writeHeader(int32_t file, const Layout& layout)
{
    uint8_t header[psd::kHeaderBlockSize] = {};
    std::memcpy(header, psd::kSignature, 4);
    psd::putU16(header + psd::kOffsetVersion, psd::kVersion);
    psd::putU16(header + psd::kOffsetChannels, static_cast<uint16_t>(layout.channels));
    psd::putU32(header + psd::kOffsetHeight, static_cast<uint32_t>(layout.height));
    psd::putU32(header + psd::kOffsetWidth, static_cast<uint32_t>(layout.width));
    psd::putU16(header + psd::kOffsetDepth, layout.depth);
    psd::putU16(header + psd::kOffsetColourMode, layout.mode);
    psd::putU32(header + psd::kOffsetColourModeLength, layout.mode == psd::kModeIndexed ? psd::kPaletteSize : 0);
    return writeAll(file, header, sizeof header);
}

// 256 red values, then 256 green, then 256 blue, at file offset 30.
int32_t writePalette(int32_t file, const SavePalette& palette)
{
    KernelBlock<uint8_t> table(psd::kPaletteSize);
    if (!table)
        return FLT_ERR_NO_MEMORY;
    if (krnFileSeek(file, psd::kPaletteOffset, KRN_SEEK_SET) == -1)
        return FLT_ERR_SEEK;
    for (int i = 0; i < 256; ++i) {
        table[i] = palette.entries[i][2];
        table[256 + i] = palette.entries[i][1];
        table[512 + i] = palette.entries[i][0];
    }
    return writeAll(file, table.get(), psd::kPaletteSize);
}

// The image resources: one resolution resource, pixels per inch, the low
// 16 bits of each resolution as the integer part.
int32_t writeResources(int32_t file, const BitmapHandle& prepared)
{
    uint8_t length[4];
    psd::putU32(length, kResourcesLength);
    PSD_TRY(writeAll(file, length, 4));
    uint8_t head[6];
    std::memcpy(head, psd::kResourceSignature, 4);
    psd::putU16(head + 4, psd::kResolutionResourceId);
    PSD_TRY(writeAll(file, head, 6));
    PSD_TRY(writeAll(file, kZeros, 2));  // empty name and its pad byte
    uint8_t data[4 + psd::kResolutionDataSize] = {};
    psd::putU32(data, psd::kResolutionDataSize);
    uint8_t* resolution = data + 4;
    psd::putU16(resolution, static_cast<uint16_t>(prepared.xResolution));
    psd::putU16(resolution + 4, psd::kUnitPixelsPerInch);
    psd::putU16(resolution + 6, psd::kUnitPixelsPerInch);
    psd::putU16(resolution + 8, static_cast<uint16_t>(prepared.yResolution));
    psd::putU16(resolution + 12, psd::kUnitPixelsPerInch);
    psd::putU16(resolution + 14, psd::kUnitPixelsPerInch);
    PSD_TRY(writeAll(file, data, 4));
    return writeAll(file, resolution, psd::kResolutionDataSize);
}

// The merged image: compression word, byte-count table, packed rows of
// channel 0, then 1, then 2, each in the order of the image's rows from the
// top. Rows are fetched a band at a time and the band packed at once (on
// the kernel's worker threads, when it allows some).
int32_t writeImageData(int32_t file, const SaveCall* call, const Prepared& prepared, const Layout& layout,
                       RowPacker& packer)
{
    uint8_t compression[2];
    psd::putU16(compression, psd::kCompressionPackBits);
    PSD_TRY(writeAll(file, compression, 2));
    const int32_t tablePos = krnFileSeek(file, 0, KRN_SEEK_CUR);
    if (tablePos == -1)
        return FLT_ERR_SEEK;
    int64_t rowCount = int64_t{layout.height} * layout.channels;
    if (rowCount > INT32_MAX)
        return FLT_ERR_WRITE;
    psd::PackedRowWriter rows;
    PSD_TRY(rows.begin(file, tablePos, static_cast<int32_t>(rowCount)));
    // Layer channels may have used the packer for rows of other lengths; its
    // room for these rows was made before the file was created.
    PSD_TRY(packer.begin(layout.planeRowLength, layout.planeRowLength * layout.channels));

    // The file's rows run from the top of the image. A bitmap stored from the
    // bottom is asked for its last row first. The prepared bitmap says how
    // many rows there are: for a bitmap whose rows and columns are exchanged
    // it is as high as the bitmap is wide.
    const int32_t height = layout.height;
    const bool bottomUp = call->bitmap->orientation == 4;
    uint8_t* row = prepared.rowBuffer;
    const int32_t channels = layout.channels;
    // The packer takes plane c out of each fetched row (or complements it)
    // as it packs.
    for (int32_t c = 0; c < channels; ++c) {
        packer.sample(static_cast<size_t>(channels), static_cast<size_t>(c), layout.invert);
        for (int32_t first = 0; first < height; first += packer.bandRows()) {
            const int32_t count = std::min(packer.bandRows(), height - first);
            for (int32_t j = 0; j < count; ++j) {
                const int32_t k = first + j;
                const int32_t r = bottomUp ? height - 1 - k : k;
                const int32_t fetched = call->saveRowCallback(call->bitmap, prepared.bitmap, row, r, 1, call->flags,
                                                              call->passThroughA, call->passThroughB,
                                                              prepared.palette);
                if (fetched != FLT_SUCCESS)
                    return fetched;
                packer.add(j, row);
            }
            packer.pack(count);
            for (int32_t j = 0; j < count; ++j)
                PSD_TRY(rows.append(packer.packed(j), packer.packedLength(j)));
        }
    }
    return rows.finish();
}

// Everything after preparation; the caller releases what was prepared.
int32_t savePrepared(SaveCall* call, const Prepared& prepared)
{
    // Only saveRowCallback sees the bit: prepareCallback had a copy taken before.
    if (call->bitmap && call->bitmap->bitsPerPixel == 24 && call->bitsPerPixel == 24)
        call->flags |= FLT_SAVE_FLAG_TRUE_COLOUR;
    Layout layout{};
    PSD_TRY(describe(call, prepared, &layout));

    // The layer request is checked, and every layer measured, before the file exists.
    LayerPlan plan{};
    ScopeExit freePlan([&] { psdFreeLayerPlan(&plan); });
    if (call->layerCount != 0)
        PSD_TRY(psdPlanLayerSection(call, &plan));

    // The packing buffers, before the file exists.
    RowPacker packer;
    PSD_TRY(packer.begin(layout.planeRowLength, layout.planeRowLength * layout.channels));

    KernelFile file(krnFileOpen(call->fileName, KRN_ACCESS_READ_WRITE, KRN_PERMISSION_CREATE));
    if (!file.isOpen())
        return FLT_ERR_CREATE;
    PSD_TRY(writeHeader(file.get(), layout));
    if (layout.mode == psd::kModeIndexed)
        PSD_TRY(writePalette(file.get(), *prepared.palette));
    PSD_TRY(writeResources(file.get(), *prepared.bitmap));
    // An empty plan (no layers asked for) writes the empty section.
    PSD_TRY(psdWritePlannedLayerSection(file.get(), call, &plan, packer));
    PSD_TRY(writeImageData(file.get(), call, prepared, layout, packer));
    // Closing moves the last buffered bytes to the file.
    return file.close() == FLT_SUCCESS ? FLT_SUCCESS : FLT_ERR_WRITE;
}

}  // namespace

extern "C" int32_t fltSave(SaveCall* call)
{
    if (call->bitsPerPixel != 1 && call->bitsPerPixel != 8 && call->bitsPerPixel != 24)
        return FLT_ERR_BITS_PER_PIXEL;

    Prepared prepared;
    prepared.flags = call->flags;
    const int32_t result =
        call->prepareCallback(call->bitmap, &prepared.bitmap, call->bitsPerPixel, &prepared.flags,
                              &prepared.rowBuffer, 1, call->passThroughA, call->passThroughB, &prepared.palette);
    // After the file is closed and every buffer freed, on every path.
    ScopeExit release([&] {
        call->releaseCallback(call->bitmap, &prepared.bitmap, &prepared.flags, &prepared.rowBuffer,
                              &prepared.palette);
    });
    if (result < 1)
        return result;
    return savePrepared(call, prepared);
}
