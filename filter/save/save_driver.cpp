// fltSave: writes a bitmap, optionally with layers, as a PSD file, or as a
// PSB file (version 2) when a side is beyond the 30,000 pixels PSD allows.
//
// The kernel's callbacks do the pixel work that depends on the bitmap's
// storage: prepareCallback makes the image readable at the requested depth,
// saveRowCallback hands out one row at a time, releaseCallback undoes the
// preparation. The filter writes header, colour-mode data, the resolution
// resource, the layer-and-mask section and the merged image as PackBits rows,
// channel by channel.
#include <algorithm>

#include "filter/filter.h"
#include "psd/byte_counts.h"
#include "psd/field_writer.h"
#include "psd/guards.h"
#include "psd/limits.h"
#include "psd/packed_row_writer.h"
#include "psd/psd_layout.h"
#include "psd/record_layout.h"
#include "psd/try_result.h"
#include "filter/save/layer_writer.h"
#include "filter/save/row_packer.h"
#include "toolkit/toolkit.h"

namespace {

using psd::FieldWriter;
using psd::KernelFile;
using psd::ScopeExit;

// What prepareCallback hands back.
struct Prepared {
    BitmapHandle* bitmap = nullptr;
    uint32_t flags = 0;  // the copy of SaveCall's flags given to the callback
    uint8_t* rowBuffer = nullptr;
    SavePalette* palette = nullptr;
};

// The shape of the file, derived from the requested depth and the prepared bitmap.
struct FileShape {
    uint16_t version;  // 1 PSD; 2 PSB, for an image with a side beyond what PSD allows
    int32_t channels;
    uint16_t depth;
    uint16_t mode;
    int32_t width;
    int32_t height;
    int32_t planeRowLength;  // bytes of one packed plane row before packing
    bool invert;             // 1-bit rows are complemented so that a set bit is black
};

// Checks that the prepared image can be read the way the file needs it and
// works out the file's shape.
int32_t describe(const SaveCall* call, const Prepared& prepared, FileShape* shape)
{
    const BitmapHandle* bitmap = prepared.bitmap;
    const int32_t bpp = call->bitsPerPixel;
    if (!bitmap || !prepared.rowBuffer || (bpp != 24 && !prepared.palette))
        return FLT_ERR_UNSUPPORTED;
    // A PSB file holds sides up to 300,000; its 4-byte byte counts take a
    // packed row of any such width.
    if (int64_t{bitmap->width} > psd::kMaxSideVersion2 || int64_t{bitmap->height} > psd::kMaxSideVersion2)
        return FLT_ERR_TOO_WIDE;
    if (bitmap->width < 0 || bitmap->height < 0 || !call->bitmap)
        return FLT_ERR_UNSUPPORTED;

    const bool large = int64_t{bitmap->width} > psd::kMaxSideVersion1 || int64_t{bitmap->height} > psd::kMaxSideVersion1;
    shape->version = large ? 2 : 1;
    shape->channels = bpp == 24 ? 3 : 1;
    shape->depth = bpp == 1 ? 1 : 8;
    shape->width = bitmap->width;
    shape->height = bitmap->height;
    shape->planeRowLength = bpp == 1 ? (bitmap->width + 7) / 8 : bitmap->width;
    shape->invert = bpp == 1 && prepared.palette->entries[0][2] != 255;
    if (bpp == 1)
        shape->mode = psd::kModeBitmap;
    else if (bpp == 8)
        shape->mode = krnBitmapIsGray(bitmap) == 1 ? psd::kModeGrayscale : psd::kModeIndexed;
    else
        shape->mode = psd::kModeRgb;

    // The row buffer holds bytesPerLine bytes: enough for every sample read from it.
    const int64_t rowBytes = int64_t{shape->planeRowLength} * shape->channels;
    if (bitmap->bytesPerLine < rowBytes)
        return FLT_ERR_UNSUPPORTED;
    return FLT_SUCCESS;
}

// The header, the colour-mode data (an indexed image's palette: 256 red
// values, then 256 green, then 256 blue) and the image resources: one
// resolution resource, pixels per inch, the low 16 bits of each resolution
// as the integer part.
int32_t writeFileHead(FieldWriter& out, const FileShape& shape, const Prepared& prepared)
{
    psd::Header header;
    header.version = shape.version;
    header.channels = static_cast<uint16_t>(shape.channels);
    header.height = static_cast<uint32_t>(shape.height);
    header.width = static_cast<uint32_t>(shape.width);
    header.depth = shape.depth;
    header.mode = shape.mode;
    psd::writeHeaderFields(out, header);

    if (shape.mode == psd::kModeIndexed) {
        out.u32(psd::kPaletteSize);
        for (const int component : {2, 1, 0})  // the palette's entries are blue, green, red
            for (const auto& entry : prepared.palette->entries)
                out.u8(entry[component]);
    } else {
        out.u32(0);
    }

    constexpr auto kResolutionSize = static_cast<uint32_t>(psd::kResolutionBytes);
    out.u32(static_cast<uint32_t>(psd::resourceBlockBytes(kResolutionSize)));
    psd::writeResourceHead(out, psd::kResolutionResourceId, kResolutionSize);
    psd::ResolutionFields resolution;
    resolution.horizontal = uint32_t{static_cast<uint16_t>(prepared.bitmap->xResolution)} << 16;
    resolution.horizontalUnit = psd::kUnitPixelsPerInch;
    resolution.widthUnit = psd::kUnitPixelsPerInch;
    resolution.vertical = uint32_t{static_cast<uint16_t>(prepared.bitmap->yResolution)} << 16;
    resolution.verticalUnit = psd::kUnitPixelsPerInch;
    resolution.heightUnit = psd::kUnitPixelsPerInch;
    psd::writeResolutionFields(out, resolution);
    out.zeros(psd::resourcePad(kResolutionSize));
    return out.result();
}

// The merged image: compression word, byte-count table, packed rows of
// channel 0, then 1, then 2, each in the order of the image's rows from the
// top. Rows are fetched a band at a time and the band packed at once (on
// the kernel's worker threads, when it allows some).
int32_t writeImageData(FieldWriter& out, const SaveCall* call, const Prepared& prepared, const FileShape& shape,
                       RowPacker& packer)
{
    out.u16(psd::kCompressionPackBits);
    // At most 300,000 rows of 3 channels.
    const auto rowCount = static_cast<uint32_t>(int64_t{shape.height} * shape.channels);
    psd::PackedRowWriter rows;
    PSD_TRY(rows.begin(out, rowCount, psd::byteCountSize(shape.version)));
    // Layer channels may have used the packer for rows of other lengths; its
    // room for these rows was made before the file was created.
    PSD_TRY(packer.begin(shape.planeRowLength, shape.planeRowLength * shape.channels));

    // The file's rows run from the top of the image. A bitmap stored from the
    // bottom is asked for its last row first. The prepared bitmap says how
    // many rows there are: for a bitmap whose rows and columns are exchanged
    // it is as high as the bitmap is wide.
    const int32_t height = shape.height;
    const bool bottomUp = call->bitmap->orientation == 4;
    uint8_t* row = prepared.rowBuffer;
    const int32_t channels = shape.channels;
    // The packer takes plane c out of each fetched row (or complements it)
    // as it packs.
    for (int32_t c = 0; c < channels; ++c) {
        packer.sample(static_cast<size_t>(channels), static_cast<size_t>(c), shape.invert);
        for (int32_t first = 0; first < height; first += packer.bandRows()) {
            const int32_t count = std::min(packer.bandRows(), height - first);
            for (int32_t j = 0; j < count; ++j) {
                const int32_t k = first + j;
                const int32_t r = bottomUp ? height - 1 - k : k;
                PSD_TRY(call->saveRowCallback(call->bitmap, prepared.bitmap, row, r, 1, call->flags,
                                              call->passThroughA, call->passThroughB, prepared.palette));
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
    FileShape shape{};
    PSD_TRY(describe(call, prepared, &shape));

    // The layer request is checked, and every layer measured, before the file exists.
    LayerPlan plan{};
    ScopeExit freePlan([&] { psdFreeLayerPlan(&plan); });
    if (call->layerCount != 0)
        PSD_TRY(psdPlanLayerSection(call, shape.version, &plan));

    // The packing buffers, before the file exists.
    RowPacker packer;
    PSD_TRY(packer.begin(shape.planeRowLength, shape.planeRowLength * shape.channels));

    KernelFile file(krnFileOpen(call->fileName, KRN_ACCESS_READ_WRITE, KRN_PERMISSION_CREATE));
    if (!file.isOpen())
        return FLT_ERR_CREATE;
    {
        // Made after the file, so that it is gone (its last bytes written)
        // before the file closes on any path. A PSD file that would pass
        // 2 GiB fails with FLT_ERR_WRITE; a PSB file goes on past it.
        FieldWriter out(file.get(), 0, psd::lastFilePosition(shape.version));
        PSD_TRY(writeFileHead(out, shape, prepared));
        // An empty plan (no layers asked for) writes the empty section.
        PSD_TRY(psdWritePlannedLayerSection(out, shape.version, call, &plan, packer));
        PSD_TRY(writeImageData(out, call, prepared, shape, packer));
        PSD_TRY(out.flush());
    }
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
