// Small helpers for tests that make and read bitmaps: bitmaps that free
// their storage, made from sample lists, and read back as sample lists.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "toolkit/toolkit.h"

namespace fixture {

// A bitmap with zeroed storage; free it with krnBitmapFree (or own it with OwnedBitmap).
inline BitmapHandle makeBitmap(int32_t width, int32_t height, int32_t bitsPerPixel)
{
    BitmapHandle bitmap{};
    if (krnBitmapInit(&bitmap, FLT_BITMAP_SIZE_TAG, width, height, bitsPerPixel) != FLT_SUCCESS ||
        krnBitmapAllocate(&bitmap, 1) != FLT_SUCCESS)
        throw std::runtime_error("cannot make a bitmap");
    return bitmap;
}

// A BitmapHandle whose storage is freed when it goes out of scope: empty, or
// made with zeroed storage of the given shape.
struct OwnedBitmap {
    BitmapHandle bitmap{};

    OwnedBitmap() = default;
    OwnedBitmap(int32_t width, int32_t height, int32_t bitsPerPixel)
        : bitmap(makeBitmap(width, height, bitsPerPixel))
    {
    }
    OwnedBitmap(const OwnedBitmap&) = delete;
    OwnedBitmap& operator=(const OwnedBitmap&) = delete;
    ~OwnedBitmap() { krnBitmapFree(&bitmap); }

    BitmapHandle* operator->() { return &bitmap; }
    const BitmapHandle* operator->() const { return &bitmap; }
    BitmapHandle* get() { return &bitmap; }
    uint8_t* row(int32_t r) { return krnBitmapRow(&bitmap, r); }
};

// A bitmap of that shape whose storage rows hold `bytes` (row by row,
// `width * bitsPerPixel / 8` bytes a row, rounded up); true on success.
inline bool makeBitmap(OwnedBitmap& bitmap, int32_t width, int32_t height, int32_t bitsPerPixel,
                       const std::vector<uint8_t>& bytes = {})
{
    if (krnBitmapInit(&bitmap.bitmap, FLT_BITMAP_SIZE_TAG, width, height, bitsPerPixel) != FLT_SUCCESS ||
        krnBitmapAllocate(&bitmap.bitmap, 1) != FLT_SUCCESS)
        return false;
    const size_t rowBytes = (static_cast<size_t>(width) * bitsPerPixel + 7) / 8;
    if (!bytes.empty() && bytes.size() != rowBytes * static_cast<size_t>(height))
        return false;
    for (int32_t y = 0; y < height && !bytes.empty(); ++y)
        std::memcpy(krnBitmapRow(&bitmap.bitmap, y), bytes.data() + rowBytes * y, rowBytes);
    return true;
}

// An 8-bit plane with the gray palette.
inline bool makePlane(OwnedBitmap& plane, int32_t width, int32_t height, const std::vector<uint8_t>& samples)
{
    if (!makeBitmap(plane, width, height, 8, samples))
        return false;
    krnBitmapGrayPalette(plane.get());
    return true;
}

// The pixel bytes of every storage row (padding left out), row after row.
inline std::vector<uint8_t> pixelBytes(const BitmapHandle& bitmap)
{
    const size_t rowBytes = (static_cast<size_t>(bitmap.width) * bitmap.bitsPerPixel + 7) / 8;
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < bitmap.height; ++y) {
        const uint8_t* row = krnBitmapRow(&bitmap, y);
        if (!row)
            return {};
        out.insert(out.end(), row, row + rowBytes);
    }
    return out;
}

// Red, green, blue of palette entry `index`.
inline std::vector<uint8_t> paletteColour(const BitmapHandle& bitmap, uint32_t index)
{
    return {bitmap.palette[index][2], bitmap.palette[index][1], bitmap.palette[index][0]};
}

}  // namespace fixture
