// Kernel bitmaps: shape, storage, palette, rows and copies.
#include <algorithm>
#include <climits>
#include <cstring>

#include "toolkit/kernel_internal.h"
#include "toolkit/pixel_rows.h"

namespace krn {

// The kernel accepts the same depths as the loaders, so this one test governs both new bitmaps and
// the image library's checks.
bool isSupportedDepth(int32_t bitsPerPixel)
{
    return fltIsLoadDepth(bitsPerPixel) != 0;
}

// Rows are rounded up to a multiple of four bytes. Ten pixels of 24 bits are 240 bits; (240 + 31)
// / 32 = 8 words, so 32 bytes, two of them padding. The output is written only on success.
bool bytesPerLineFor(int32_t width, int32_t bitsPerPixel, int32_t* bytesPerLine)
{
    if (width < 0 || bitsPerPixel <= 0)
        return false;
    // The sum is done in 64 bits, as width times depth can pass INT32_MAX even when the byte count
    // fits.
    const int64_t bits = static_cast<int64_t>(width) * bitsPerPixel + 31;
    const int64_t bytes = (bits / 32) * 4;
    if (bytes > INT32_MAX)
        return false;
    *bytesPerLine = static_cast<int32_t>(bytes);
    return true;
}

// Zero is a valid size and gives zero bytes. False means a negative argument or a product that
// does not fit size_t.
bool storageBytes(int32_t bytesPerLine, int32_t height, size_t* bytes)
{
    if (bytesPerLine < 0 || height < 0)
        return false;
    return !__builtin_mul_overflow(static_cast<size_t>(bytesPerLine), static_cast<size_t>(height), bytes);
}

}  // namespace krn

namespace {

using krn::hasStorage;

// Number of palette entries in use at a depth: 2 for 1 bit, 16 for 4 bits, and 256 from 8 bits up,
// which is the size of the palette array.
int32_t levelCount(int32_t bitsPerPixel)
{
    return bitsPerPixel >= 8 ? 256 : (1 << bitsPerPixel);
}

// Byte offset of a pixel column, for byte-aligned columns.
bool columnOffset(const BitmapHandle* bitmap, int32_t column, int32_t* offset)
{
    if (column < 0)
        return false;
    // Columns count pixels, so at 4 bits column 2 is byte 1 while column 3 falls inside a byte and
    // is refused. A column exactly at the row's end is allowed and leaves nothing to move.
    const int64_t bits = static_cast<int64_t>(column) * bitmap->bitsPerPixel;
    if (bits % 8 != 0 || bits / 8 > bitmap->bytesPerLine)
        return false;
    *offset = static_cast<int32_t>(bits / 8);
    return true;
}

}  // namespace

extern "C" {

// Sets the shape and defaults without allocating pixels. All checks come before the first write,
// so a refused call changes nothing. Sizes too large to represent are reported as a lack of
// memory.
int32_t krnBitmapInit(BitmapHandle* bitmap, int32_t sizeTag, int32_t width, int32_t height, int32_t bitsPerPixel)
{
    if (!bitmap || sizeTag != FLT_BITMAP_SIZE_TAG || width < 0 || height < 0 ||
        !krn::isSupportedDepth(bitsPerPixel))
        return FLT_ERR_FORMAT;
    int32_t bytesPerLine = 0;
    size_t bytes = 0;
    if (!krn::bytesPerLineFor(width, bitsPerPixel, &bytesPerLine) || !krn::storageBytes(bytesPerLine, height, &bytes))
        return FLT_ERR_NO_MEMORY;
    // This also wipes the pixel pointer and the storage flag without freeing, so a bitmap that
    // owns storage must go through krnBitmapFree first.
    std::memset(bitmap, 0, sizeof *bitmap);
    bitmap->sizeTag = sizeTag;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bitsPerPixel = bitsPerPixel;
    bitmap->bytesPerLine = bytesPerLine;
    bitmap->orientation = 1;
    bitmap->xResolution = 72;
    bitmap->yResolution = 72;
    return FLT_SUCCESS;
}

int32_t krnBitmapAllocate(BitmapHandle* bitmap, int32_t mode)
{
    if (!bitmap || bitmap->sizeTag != FLT_BITMAP_SIZE_TAG || mode != 1)
        return FLT_ERR_FORMAT;
    size_t bytes = 0;
    if (!krn::storageBytes(bitmap->bytesPerLine, bitmap->height, &bytes))
        return FLT_ERR_NO_MEMORY;
    // The new block is obtained before the old one is released, so on failure the bitmap keeps its
    // pixels. On success the old contents are not carried over.
    uint8_t* storage = krn::allocateStorage(bytes);
    if (!storage)
        return FLT_ERR_NO_MEMORY;
    if (hasStorage(bitmap))
        krn::freeStorage(bitmap->pixels);
    bitmap->pixels = storage;
    bitmap->flags |= FLT_BITMAP_HAS_STORAGE;
    return FLT_SUCCESS;
}

int32_t krnBitmapAccess(BitmapHandle* bitmap)
{
    if (!bitmap)
        return FLT_ERR_FORMAT;
    // The count is bookkeeping only: krnBitmapFree releases the storage whatever its value, and
    // then sets it to zero.
    ++bitmap->accessCount;
    return FLT_SUCCESS;
}

int32_t krnBitmapRelease(BitmapHandle* bitmap)
{
    if (!bitmap)
        return FLT_ERR_FORMAT;
    // An extra release is ignored, so the count does not go below zero.
    if (bitmap->accessCount > 0)
        --bitmap->accessCount;
    return FLT_SUCCESS;
}

// Releases the pixels but keeps shape, palette and resolution, so krnBitmapAllocate can be called
// again. With the flag cleared, a second call finds nothing to free.
int32_t krnBitmapFree(BitmapHandle* bitmap)
{
    if (!bitmap)
        return FLT_SUCCESS;
    // The flag marks ownership: without it the pointer is dropped and not freed.
    if (hasStorage(bitmap))
        krn::freeStorage(bitmap->pixels);
    bitmap->pixels = nullptr;
    bitmap->flags &= ~FLT_BITMAP_HAS_STORAGE;
    bitmap->accessCount = 0;
    return FLT_SUCCESS;
}

int32_t krnBitmapGrayPalette(BitmapHandle* bitmap)
{
    if (!bitmap)
        return FLT_ERR_FORMAT;
    const int32_t levels = levelCount(bitmap->bitsPerPixel);
    // Clearing the whole palette zeroes the entries beyond `levels` and the fourth byte of each
    // entry, which the loop does not set.
    std::memset(bitmap->palette, 0, sizeof bitmap->palette);
    for (int32_t i = 0; i < levels; ++i) {
        const auto level = static_cast<uint8_t>(krn::grayLevel(i, levels));
        bitmap->palette[i][0] = bitmap->palette[i][1] = bitmap->palette[i][2] = level;
    }
    bitmap->paletteColours = levels;
    return FLT_SUCCESS;
}

int32_t krnBitmapSetPalette(BitmapHandle* bitmap, const uint8_t* entries, int32_t count)
{
    if (!bitmap || count < 0 || count > 256 || (count > 0 && !entries))
        return FLT_ERR_FORMAT;
    // Entries are four bytes each, with blue, green and red first. Those past `count` become zero,
    // and a count of 0 leaves the bitmap without a palette.
    std::memset(bitmap->palette, 0, sizeof bitmap->palette);
    if (count > 0)
        std::memcpy(bitmap->palette, entries, static_cast<size_t>(count) * 4);
    bitmap->paletteColours = count;
    return FLT_SUCCESS;
}

int32_t krnBitmapFill(BitmapHandle* bitmap, uint32_t colour)
{
    if (!hasStorage(bitmap))
        return FLT_ERR_FORMAT;
    // The colour is 0xRRGGBB; the top eight bits are ignored.
    const uint8_t red = (colour >> 16) & 0xFF, green = (colour >> 8) & 0xFF, blue = colour & 0xFF;
    const int32_t bpp = bitmap->bitsPerPixel;
    uint8_t* first = bitmap->pixels;
    std::memset(first, 0, static_cast<size_t>(bitmap->bytesPerLine));
    if (bpp <= 8) {
        // The nearest palette entry (a gray palette when the bitmap has none).
        const int32_t levels = levelCount(bpp);
        const bool noPalette = bitmap->paletteColours == 0;
        int32_t best = 0;
        int64_t bestDistance = INT64_MAX;
        for (int32_t i = 0; i < levels; ++i) {
            int32_t b = bitmap->palette[i][0], g = bitmap->palette[i][1], r = bitmap->palette[i][2];
            if (noPalette)
                r = g = b = krn::grayLevel(i, levels);
            const int64_t distance = int64_t(r - red) * (r - red) + int64_t(g - green) * (g - green) +
                                     int64_t(b - blue) * (b - blue);
            // The strict comparison keeps the lowest index when several entries are equally near.
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        for (int32_t x = 0; x < bitmap->width; ++x)
            krn::putPackedSample(first, x, bpp, static_cast<uint32_t>(best));
    } else {
        for (int32_t x = 0; x < bitmap->width; ++x) {
            switch (bpp) {
            case 16: {
                // Times 257 repeats the byte in both halves, so 255 becomes 65535 and 128 becomes
                // 0x8080. The high byte is stored first.
                const uint32_t gray = krn::luminance8(red, green, blue) * 257u;
                first[2 * x] = static_cast<uint8_t>(gray >> 8);
                first[2 * x + 1] = static_cast<uint8_t>(gray);
                break;
            }
            case 24:
            case 32: {
                uint8_t* pixel = first + static_cast<size_t>(x) * (bpp / 8);
                pixel[0] = red;
                pixel[1] = green;
                pixel[2] = blue;
                // Alpha is set to full coverage, as the colour argument has none to give.
                if (bpp == 32)
                    pixel[3] = 255;
                break;
            }
            case 48: {
                uint8_t* pixel = first + static_cast<size_t>(x) * 6;
                // Writing a byte twice widens it to 16 bits, as above: 0xAB becomes 0xABAB.
                pixel[0] = pixel[1] = red;
                pixel[2] = pixel[3] = green;
                pixel[4] = pixel[5] = blue;
                break;
            }
            default:
                break;
            }
        }
    }
    // Only the first row is worked out pixel by pixel; the others are copies of it, padding
    // included.
    for (int32_t y = 1; y < bitmap->height; ++y)
        std::memcpy(bitmap->pixels + static_cast<size_t>(y) * bitmap->bytesPerLine, first,
                    static_cast<size_t>(bitmap->bytesPerLine));
    return FLT_SUCCESS;
}

// Returns a pointer into the bitmap's own storage, which stops being valid once the bitmap is
// freed, reallocated or copied over.
uint8_t* krnBitmapRow(const BitmapHandle* bitmap, int32_t row)
{
    if (!hasStorage(bitmap) || row < 0 || row >= bitmap->height)
        return nullptr;
    return bitmap->pixels + static_cast<size_t>(row) * static_cast<size_t>(bitmap->bytesPerLine);
}

int32_t krnBitmapGetRow(const BitmapHandle* bitmap, uint8_t* buffer, int32_t row, int32_t byteCount)
{
    return krnBitmapGetRowSegment(bitmap, buffer, row, 0, byteCount);
}

// The column is in pixels but the count is in bytes. The result is the number of bytes moved,
// which can be less than asked.
int32_t krnBitmapGetRowSegment(const BitmapHandle* bitmap, uint8_t* buffer, int32_t row, int32_t column,
                               int32_t byteCount)
{
    const uint8_t* source = krnBitmapRow(bitmap, row);
    int32_t offset = 0;
    if (!source || !buffer || byteCount < 0 || !columnOffset(bitmap, column, &offset))
        return FLT_ERR_READ;
    // The copy stops at the end of the stored row, padding included: with 32 bytes per line and an
    // offset of 30, a request for 6 bytes moves 2.
    const int32_t moved = std::min(byteCount, bitmap->bytesPerLine - offset);
    std::memcpy(buffer, source + offset, static_cast<size_t>(moved));
    return moved;
}

int32_t krnBitmapPutRowSegment(BitmapHandle* bitmap, const uint8_t* buffer, int32_t row, int32_t column,
                               int32_t byteCount)
{
    uint8_t* target = krnBitmapRow(bitmap, row);
    int32_t offset = 0;
    if (!target || !buffer || byteCount < 0 || !columnOffset(bitmap, column, &offset))
        return FLT_ERR_WRITE;
    // The same limit as for reading keeps a long write from running into the next row.
    const int32_t moved = std::min(byteCount, bitmap->bytesPerLine - offset);
    std::memcpy(target + offset, buffer, static_cast<size_t>(moved));
    return moved;
}

int32_t krnBitmapCopy(BitmapHandle* destination, const BitmapHandle* source, int32_t sizeTag)
{
    if (!destination || !source || sizeTag != FLT_BITMAP_SIZE_TAG)
        return FLT_ERR_FORMAT;
    if (destination == source)
        return FLT_SUCCESS;
    // The copy is made before the destination is touched, so running out of memory leaves it
    // intact.
    uint8_t* storage = nullptr;
    if (hasStorage(source)) {
        size_t bytes = 0;
        if (!krn::storageBytes(source->bytesPerLine, source->height, &bytes))
            return FLT_ERR_NO_MEMORY;
        storage = krn::allocateStorage(bytes);
        if (!storage)
            return FLT_ERR_NO_MEMORY;
        std::memcpy(storage, source->pixels, bytes);
    }
    // The old pixels must go first, because the assignment below overwrites their pointer. It also
    // brings in the source's pointer, which is replaced at once so that the two bitmaps do not
    // share storage.
    krnBitmapFree(destination);
    *destination = *source;
    destination->pixels = storage;
    destination->accessCount = 0;
    if (storage)
        destination->flags |= FLT_BITMAP_HAS_STORAGE;
    else
        destination->flags &= ~FLT_BITMAP_HAS_STORAGE;
    return FLT_SUCCESS;
}

// Samples of 16 bits are always gray and deeper ones never, whatever their pixels hold. Up to 8
// bits the palette decides: each entry must equal the one krnBitmapGrayPalette would write, so
// grays in another order do not count.
int32_t krnBitmapIsGray(const BitmapHandle* bitmap)
{
    if (!bitmap)
        return 0;
    if (bitmap->bitsPerPixel == 16)
        return 1;
    if (bitmap->bitsPerPixel > 8)
        return 0;
    const int32_t levels = levelCount(bitmap->bitsPerPixel);
    for (int32_t i = 0; i < levels; ++i) {
        const int32_t level = krn::grayLevel(i, levels);
        if (bitmap->palette[i][0] != level || bitmap->palette[i][1] != level || bitmap->palette[i][2] != level)
            return 0;
    }
    return 1;
}

}  // extern "C"
