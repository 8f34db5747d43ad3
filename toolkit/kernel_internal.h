// Shared inside the toolkit: fault injection, accounting and bitmap geometry
// and storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/toolkit.h"

namespace krn {

// Counts one operation of `kind` for the calling thread and tells whether a
// planned fault makes it fail.
bool faultHit(int kind);

// Bitmap pixel storage, counted as live bitmap storage and subject to the
// allocation limit and to allocation faults.
uint8_t* allocateStorage(size_t bytes);
void freeStorage(uint8_t* storage);

// Checked ((width * bitsPerPixel + 31) / 32) * 4; false when it does not fit.
bool bytesPerLineFor(int32_t width, int32_t bitsPerPixel, int32_t* bytesPerLine);

// The storage size of a bitmap's rows; false when it overflows.
bool storageBytes(int32_t bytesPerLine, int32_t height, size_t* bytes);

// The depths a bitmap may have: those fltLoad delivers rows at
// (fltIsLoadDepth), which are the bitmaps the toolkit makes and converts.
bool isSupportedDepth(int32_t bitsPerPixel);

// Whether the bitmap exists and holds pixel storage.
inline bool hasStorage(const BitmapHandle* bitmap)
{
    return bitmap && (bitmap->flags & FLT_BITMAP_HAS_STORAGE) && bitmap->pixels;
}

// Whether the name is a registered in-memory file (krnMemFileRegister).
bool isMemoryFile(const char* name);

}  // namespace krn
