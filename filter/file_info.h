// What fltInfo reports about a file's merged image, derived from its header.
#pragma once

#include <cstdint>

#include "filter/header.h"

namespace filter {

// Bits per pixel of the merged image by colour mode, depth and clamped
// channel count. FLT_ERR_UNSUPPORTED for CMYK that is not 4 channels of 8 or
// 16 bits; FLT_SUCCESS otherwise. Products are of the signed 16-bit values,
// so a negative stored channel count gives a negative result, as stored.
int32_t bitsPerPixelOf(const FileHeader& header, int32_t* bitsPerPixel);

// Rows of bitsPerPixel x width bits padded to a multiple of 4 bytes, times
// height; unsigned 32-bit arithmetic throughout, so huge values wrap.
uint32_t paddedImageSize(int32_t bitsPerPixel, uint32_t width, uint32_t height);

}  // namespace filter
