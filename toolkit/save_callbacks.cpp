// The callbacks a host passes to fltSave: prepare a readable copy of a
// bitmap at the save depth, hand out its rows, release what was prepared.
//
// The prepared bitmap, its handle, the row buffer and the palette record all
// come from the kernel's accounted memory and belong to these callbacks:
// krnSaveRelease gives them back.
//
// Row order. The save driver numbers the rows it asks for from the original
// bitmap: height - 1 down to 0 when its orientation is 4, else 0 upwards, so
// that the file's first row is the top of the picture. The prepared copy is
// made to match:
//   - orientation 1 (or 0) and 4: the rows stay in the original's storage
//     order, and the copy keeps the orientation;
//   - orientations 2 and 3 (mirrored columns, or turned half round): the copy
//     is reoriented to 1, so that storage row 0 is the top row and columns
//     run left to right, with the original's width and height;
//   - orientations 5 to 8 (rows and columns exchanged): the copy is
//     reoriented to 1 as well, so it is as wide as the original is high and as
//     high as the original is wide. A save of such a bitmap must therefore
//     take the number of rows from the prepared bitmap (its height, the
//     original's width), not from the original.
#include "toolkit/save_conversion.h"

#include <cstring>

namespace {

using krn::hasStorage;

void releasePrepared(BitmapHandle** prepared)
{
    if (!prepared || !*prepared)
        return;
    krnBitmapFree(*prepared);
    krnMemFree(*prepared);
    *prepared = nullptr;
}

void releaseBlock(uint8_t** block)
{
    if (!block || !*block)
        return;
    krnMemFree(*block);
    *block = nullptr;
}

void releasePalette(SavePalette** palette)
{
    if (!palette || !*palette)
        return;
    krnMemFree(*palette);
    *palette = nullptr;
}

}  // namespace

extern "C" {

// Hands back, on success: *prepared, the copy at bitsPerPixel (1, 8, 24);
// *rowBuffer, bytesPerLine bytes of it (for 24 bits at least 3 × width);
// *palette, header {palette entries in use, bits per pixel} and the prepared
// bitmap's 256 palette entries (all zero at 24 bits). On failure the three
// are null and nothing is left allocated; krnSaveRelease is still safe.
int32_t krnSavePrepare(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t bitsPerPixel, uint32_t* flags,
                       uint8_t** rowBuffer, int32_t one, uint32_t passThroughA, uint32_t passThroughB,
                       SavePalette** palette)
{
    (void)flags;
    (void)one;
    (void)passThroughA;
    (void)passThroughB;
    if (!prepared || !rowBuffer || !palette)
        return FLT_ERR_FORMAT;
    *prepared = nullptr;
    *rowBuffer = nullptr;
    *palette = nullptr;
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24)
        return FLT_ERR_BITS_PER_PIXEL;
    if (!hasStorage(bitmap) || bitmap->sizeTag != FLT_BITMAP_SIZE_TAG)
        return FLT_ERR_FORMAT;
    const int32_t orientation = bitmap->orientation == 0 ? 1 : bitmap->orientation;
    if (orientation < 1 || orientation > 8)
        return FLT_ERR_FORMAT;

    auto* copy = static_cast<BitmapHandle*>(krnMemAlloc(sizeof(BitmapHandle)));
    if (!copy)
        return FLT_ERR_NO_MEMORY;
    int32_t result = krn::convertForSave(bitmap, copy, bitsPerPixel);
    if (result == FLT_SUCCESS) {
        copy->orientation = orientation;
        if (orientation != 1 && orientation != 4)
            result = krnBitmapReorient(copy, copy, FLT_BITMAP_SIZE_TAG, 1);
    }
    uint8_t* buffer = nullptr;
    SavePalette* record = nullptr;
    if (result == FLT_SUCCESS) {
        buffer = static_cast<uint8_t*>(krnMemAlloc(static_cast<size_t>(copy->bytesPerLine)));
        record = static_cast<SavePalette*>(krnMemAlloc(sizeof(SavePalette)));
        if (!buffer || !record)
            result = FLT_ERR_NO_MEMORY;
    }
    if (result != FLT_SUCCESS) {
        krnMemFree(buffer);
        krnMemFree(record);
        releasePrepared(&copy);
        return result;
    }
    record->header[0] = static_cast<uint32_t>(copy->paletteColours);
    record->header[1] = static_cast<uint32_t>(copy->bitsPerPixel);
    std::memcpy(record->entries, copy->palette, sizeof record->entries);
    *prepared = copy;
    *rowBuffer = buffer;
    *palette = record;
    return FLT_SUCCESS;
}

// Copies storage row rowNumber of the prepared bitmap into the row buffer:
// 1, or FLT_ERR_READ for a row that is not there.
int32_t krnSaveRow(BitmapHandle* bitmap, BitmapHandle* prepared, uint8_t* rowBuffer, int32_t rowNumber, int32_t one,
                   uint32_t flags, uint32_t passThroughA, uint32_t passThroughB, SavePalette* palette)
{
    (void)bitmap;
    (void)one;
    (void)flags;
    (void)passThroughA;
    (void)passThroughB;
    (void)palette;
    if (!hasStorage(prepared) || !rowBuffer || rowNumber < 0 || rowNumber >= prepared->height)
        return FLT_ERR_READ;
    const int32_t moved = krnBitmapGetRow(prepared, rowBuffer, rowNumber, prepared->bytesPerLine);
    return moved == prepared->bytesPerLine ? FLT_SUCCESS : FLT_ERR_READ;
}

// Frees what krnSavePrepare made and nulls the pointers; any of them may be
// null, or point at null.
void krnSaveRelease(BitmapHandle* bitmap, BitmapHandle** prepared, uint32_t* flags, uint8_t** rowBuffer,
                    SavePalette** palette)
{
    (void)bitmap;
    (void)flags;
    releasePrepared(prepared);
    releaseBlock(rowBuffer);
    releasePalette(palette);
}

}  // extern "C"
