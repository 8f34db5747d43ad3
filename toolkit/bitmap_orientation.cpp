// Reorientation of bitmaps in place.
//
// A bitmap's `orientation` is the TIFF Orientation field: it tells where the
// stored rows and columns lie in the image as it is meant to be seen. With W
// and H the stored width and height, stored pixel (x, y) (column x of storage
// row y) shows at visual position (vx, vy):
//
//   1  row 0 is the top,         column 0 the left:    (x,         y)
//   2  row 0 is the top,         column 0 the right:   (W - 1 - x, y)
//   3  row 0 is the bottom,      column 0 the right:   (W - 1 - x, H - 1 - y)
//   4  row 0 is the bottom,      column 0 the left:    (x,         H - 1 - y)
//   5  row 0 is the left side,   column 0 the top:     (y,         x)
//   6  row 0 is the right side,  column 0 the top:     (H - 1 - y, x)
//   7  row 0 is the right side,  column 0 the bottom:  (H - 1 - y, W - 1 - x)
//   8  row 0 is the left side,   column 0 the bottom:  (y,         W - 1 - x)
//
// so for 5 to 8 the image as seen is H pixels wide and W rows high (6 is
// what a camera held a quarter turn clockwise stores: its stored top row is
// the right-hand column of the picture, read top to bottom).
//
// Reorienting keeps the image as seen and changes how it is stored. Between
// orientations of the same storage shape (1..4 among themselves, 5..8 among
// themselves) the change only mirrors rows and/or columns, and pixels are
// exchanged in place, with no memory. Between the two groups rows and columns
// exchange places: new storage is built through a bitmap of the kernel and
// moved in; if that storage cannot be had the bitmap stays as it was and the
// result is FLT_ERR_NO_MEMORY. Width, height, bytesPerLine and the two
// resolutions (TIFF gives XResolution along the stored rows) follow the
// exchange; the palette and every other field stay.
#include <algorithm>
#include <cstring>

#include "toolkit/kernel_internal.h"

namespace {

struct Point {
    int64_t x, y;
};

bool transposed(int32_t orientation)
{
    return orientation >= 5;
}

// Stored pixel (x, y) of a bitmap of stored size w × h to its visual position.
Point toVisual(int32_t orientation, Point p, int64_t w, int64_t h)
{
    switch (orientation) {
    case 2: return {w - 1 - p.x, p.y};
    case 3: return {w - 1 - p.x, h - 1 - p.y};
    case 4: return {p.x, h - 1 - p.y};
    case 5: return {p.y, p.x};
    case 6: return {h - 1 - p.y, p.x};
    case 7: return {h - 1 - p.y, w - 1 - p.x};
    case 8: return {p.y, w - 1 - p.x};
    default: return p;
    }
}

// The inverse: visual position (vx, vy) of an image seen vw × vh to the
// stored pixel, for a bitmap of that orientation.
Point toStorage(int32_t orientation, Point v, int64_t vw, int64_t vh)
{
    switch (orientation) {
    case 2: return {vw - 1 - v.x, v.y};
    case 3: return {vw - 1 - v.x, vh - 1 - v.y};
    case 4: return {v.x, vh - 1 - v.y};
    case 5: return {v.y, v.x};
    case 6: return {v.y, vw - 1 - v.x};
    case 7: return {vh - 1 - v.y, vw - 1 - v.x};
    case 8: return {vh - 1 - v.y, v.x};
    default: return v;
    }
}

// The map from a pixel (tx, ty) of the new storage to the pixel of the old
// storage it takes: an affine map whose steps are 0 or ±1 per axis.
struct PixelMap {
    Point origin;  // old pixel for new (0, 0)
    Point column;  // change of the old pixel when tx grows by 1
    Point row;     // change when ty grows by 1
};

PixelMap pixelMap(int32_t from, int32_t to, int64_t width, int64_t height)
{
    const bool exchange = transposed(from) != transposed(to);
    const int64_t newWidth = exchange ? height : width, newHeight = exchange ? width : height;
    const int64_t seenWidth = transposed(from) ? height : width, seenHeight = transposed(from) ? width : height;
    auto source = [&](Point target) {
        return toStorage(from, toVisual(to, target, newWidth, newHeight), seenWidth, seenHeight);
    };
    const Point origin = source({0, 0}), right = source({1, 0}), down = source({0, 1});
    return {origin, {right.x - origin.x, right.y - origin.y}, {down.x - origin.x, down.y - origin.y}};
}

using krn::hasStorage;

uint32_t readSubByte(const uint8_t* row, int64_t x, int32_t bitsPerPixel)
{
    if (bitsPerPixel == 1)
        return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    return (x & 1) ? (row[x >> 1] & 0x0Fu) : (row[x >> 1] >> 4);
}

void writeSubByte(uint8_t* row, int64_t x, int32_t bitsPerPixel, uint32_t value)
{
    if (bitsPerPixel == 1) {
        const auto mask = static_cast<uint8_t>(0x80u >> (x & 7));
        row[x >> 3] = value ? static_cast<uint8_t>(row[x >> 3] | mask) : static_cast<uint8_t>(row[x >> 3] & ~mask);
    } else {
        uint8_t& byte = row[x >> 1];
        byte = (x & 1) ? static_cast<uint8_t>((byte & 0xF0) | (value & 0x0F))
                       : static_cast<uint8_t>((byte & 0x0F) | ((value & 0x0F) << 4));
    }
}

// New storage (newWidth × newHeight, newLine bytes a row) from old storage
// through the pixel map, for whole-byte pixels of N bytes. Works in square
// tiles so that a transposition reads and writes memory in short strides.
template <int N>
void remapBytes(const uint8_t* from, int32_t fromLine, uint8_t* to, int32_t toLine, int32_t newWidth,
                int32_t newHeight, const PixelMap& map)
{
    constexpr int32_t tile = 64;
    const int64_t columnStep = map.column.y * fromLine + map.column.x * N;
    const int64_t rowStep = map.row.y * fromLine + map.row.x * N;
    const int64_t origin = map.origin.y * fromLine + map.origin.x * N;
    for (int32_t ty0 = 0; ty0 < newHeight; ty0 += tile) {
        const int32_t tyEnd = std::min(newHeight, ty0 + tile);
        for (int32_t tx0 = 0; tx0 < newWidth; tx0 += tile) {
            const int32_t txEnd = std::min(newWidth, tx0 + tile);
            for (int32_t ty = ty0; ty < tyEnd; ++ty) {
                uint8_t* target = to + static_cast<size_t>(ty) * static_cast<size_t>(toLine) +
                                  static_cast<size_t>(tx0) * N;
                const uint8_t* source = from + (origin + ty * rowStep + tx0 * columnStep);
                for (int32_t tx = tx0; tx < txEnd; ++tx) {
                    std::memcpy(target, source, N);
                    target += N;
                    source += columnStep;
                }
            }
        }
    }
}

void remapSubBytes(const BitmapHandle* old, uint8_t* to, int32_t toLine, int32_t newWidth, int32_t newHeight,
                   const PixelMap& map)
{
    const int32_t bpp = old->bitsPerPixel;
    for (int32_t ty = 0; ty < newHeight; ++ty) {
        uint8_t* target = to + static_cast<size_t>(ty) * static_cast<size_t>(toLine);
        Point source{map.origin.x + ty * map.row.x, map.origin.y + ty * map.row.y};
        for (int32_t tx = 0; tx < newWidth; ++tx) {
            const uint8_t* sourceRow =
                old->pixels + static_cast<size_t>(source.y) * static_cast<size_t>(old->bytesPerLine);
            writeSubByte(target, tx, bpp, readSubByte(sourceRow, source.x, bpp));
            source.x += map.column.x;
            source.y += map.column.y;
        }
    }
}

void remap(const BitmapHandle* old, uint8_t* to, int32_t toLine, int32_t newWidth, int32_t newHeight,
           const PixelMap& map)
{
    const uint8_t* from = old->pixels;
    const int32_t fromLine = old->bytesPerLine;
    switch (old->bitsPerPixel) {
    case 8: remapBytes<1>(from, fromLine, to, toLine, newWidth, newHeight, map); break;
    case 16: remapBytes<2>(from, fromLine, to, toLine, newWidth, newHeight, map); break;
    case 24: remapBytes<3>(from, fromLine, to, toLine, newWidth, newHeight, map); break;
    case 32: remapBytes<4>(from, fromLine, to, toLine, newWidth, newHeight, map); break;
    case 48: remapBytes<6>(from, fromLine, to, toLine, newWidth, newHeight, map); break;
    default: remapSubBytes(old, to, toLine, newWidth, newHeight, map); break;
    }
}

// Mirrors the first `width` pixels of a row in place.
void mirrorRow(uint8_t* row, int32_t width, int32_t bitsPerPixel)
{
    if (bitsPerPixel < 8) {
        for (int32_t left = 0, right = width - 1; left < right; ++left, --right) {
            const uint32_t a = readSubByte(row, left, bitsPerPixel), b = readSubByte(row, right, bitsPerPixel);
            writeSubByte(row, left, bitsPerPixel, b);
            writeSubByte(row, right, bitsPerPixel, a);
        }
        return;
    }
    const size_t n = static_cast<size_t>(bitsPerPixel / 8);
    for (int32_t left = 0, right = width - 1; left < right; ++left, --right)
        std::swap_ranges(row + left * n, row + (left + 1) * n, row + right * n);
}

// Mirrors columns and/or rows of the storage in place.
void flipInPlace(BitmapHandle* bitmap, bool columns, bool rows)
{
    const size_t line = static_cast<size_t>(bitmap->bytesPerLine);
    if (rows)
        for (int32_t top = 0, bottom = bitmap->height - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(bitmap->pixels + top * line, bitmap->pixels + (top + 1) * line,
                             bitmap->pixels + bottom * line);
    if (columns)
        for (int32_t y = 0; y < bitmap->height; ++y)
            mirrorRow(bitmap->pixels + y * line, bitmap->width, bitmap->bitsPerPixel);
}

// Orientation as stored; 0, which a zeroed handle has, means 1.
int32_t storedOrientation(const BitmapHandle* bitmap)
{
    return bitmap->orientation == 0 ? 1 : bitmap->orientation;
}

}  // namespace

extern "C" {

int32_t krnBitmapReorient(BitmapHandle* destination, BitmapHandle* source, int32_t sizeTag, int32_t orientation)
{
    if (!destination || !source || sizeTag != FLT_BITMAP_SIZE_TAG || source->sizeTag != FLT_BITMAP_SIZE_TAG)
        return FLT_ERR_FORMAT;
    const int32_t from = storedOrientation(source);
    if (from < 1 || from > 8 || orientation < 1 || orientation > 8 || !krn::isSupportedDepth(source->bitsPerPixel) ||
        source->width < 0 || source->height < 0)
        return FLT_ERR_FORMAT;
    if (hasStorage(source)) {
        int32_t line = 0;
        size_t bytes = 0;
        if (!krn::bytesPerLineFor(source->width, source->bitsPerPixel, &line) || source->bytesPerLine < line ||
            !krn::storageBytes(source->bytesPerLine, source->height, &bytes))
            return FLT_ERR_FORMAT;  // storage too short for the shape it claims
    }
    if (destination != source) {
        // Into another bitmap: a copy of the source, then reoriented in place.
        BitmapHandle copy{};
        int32_t result = krnBitmapCopy(&copy, source, sizeTag);
        if (result != FLT_SUCCESS)
            return result;
        result = krnBitmapReorient(&copy, &copy, sizeTag, orientation);
        if (result != FLT_SUCCESS) {
            krnBitmapFree(&copy);
            return result;
        }
        krnBitmapFree(destination);
        *destination = copy;
        return FLT_SUCCESS;
    }

    BitmapHandle* bitmap = destination;
    if (from == orientation) {
        bitmap->orientation = orientation;
        return FLT_SUCCESS;
    }
    const bool exchange = transposed(from) != transposed(orientation);
    const int32_t newWidth = exchange ? bitmap->height : bitmap->width;
    const int32_t newHeight = exchange ? bitmap->width : bitmap->height;
    int32_t newLine = 0;
    size_t newBytes = 0;
    if (!krn::bytesPerLineFor(newWidth, bitmap->bitsPerPixel, &newLine) ||
        !krn::storageBytes(newLine, newHeight, &newBytes))
        return FLT_ERR_NO_MEMORY;

    const PixelMap map = pixelMap(from, orientation, bitmap->width, bitmap->height);
    if (hasStorage(bitmap)) {
        const bool pureFlip = map.column.y == 0 && map.row.x == 0;
        if (pureFlip) {
            flipInPlace(bitmap, map.column.x < 0, map.row.y < 0);
        } else {
            BitmapHandle fresh{};
            int32_t result = krnBitmapInit(&fresh, FLT_BITMAP_SIZE_TAG, newWidth, newHeight, bitmap->bitsPerPixel);
            if (result == FLT_SUCCESS)
                result = krnBitmapAllocate(&fresh, 1);
            if (result != FLT_SUCCESS) {
                krnBitmapFree(&fresh);
                return FLT_ERR_NO_MEMORY;
            }
            remap(bitmap, fresh.pixels, fresh.bytesPerLine, newWidth, newHeight, map);
            // Move the new storage in; the old goes back to the kernel.
            uint8_t* old = bitmap->pixels;
            bitmap->pixels = fresh.pixels;
            bitmap->bytesPerLine = fresh.bytesPerLine;
            krn::freeStorage(old);
        }
    }
    if (exchange) {
        bitmap->width = newWidth;
        bitmap->height = newHeight;
        bitmap->bytesPerLine = newLine;
        std::swap(bitmap->xResolution, bitmap->yResolution);
    }
    bitmap->orientation = orientation;
    return FLT_SUCCESS;
}

}  // extern "C"
