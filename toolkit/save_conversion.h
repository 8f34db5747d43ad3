// Conversion of a bitmap of any depth to the 1, 8 or 24 bits per pixel a save
// writes.
#pragma once

#include <cstdint>

#include "toolkit/kernel_internal.h"

namespace krn {

// destination := source at bitsPerPixel 1, 8 or 24, with the source's
// storage shape (width, height, row order, orientation) and resolution.
// `destination` must be zeroed or freed; on failure it holds no storage.
//
// What each depth gets:
//   24: red, green, blue; gray sources give equal samples, 32-bit sources
//       lose their alpha, 16-bit samples are rounded to 8 bits.
//   8:  a gray image (every pixel has red = green = blue) gets the gray
//       palette, index = level, so that krnBitmapIsGray says so. Otherwise a
//       paletted source keeps its indices and palette; a direct-colour source
//       gets an exact palette of its colours when it has at most 256, else a
//       median-cut palette of 256 entries.
//   1:  a 1-bit source keeps its bits and its two entries (entry 0 white or
//       black, as it has them); any other source is thresholded at half
//       luminance into black (0) and white (1).
// A paletted source without palette entries (paletteColours 0) is read as
// gray levels, as krnBitmapGrayPalette would set them.
int32_t convertForSave(const BitmapHandle* source, BitmapHandle* destination, int32_t bitsPerPixel);

}  // namespace krn
