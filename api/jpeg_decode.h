// Decoding of the JPEG data a thumbnail resource holds (libjpeg-turbo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace api {

struct JpegTarget {
    uint32_t width = 0;       // the size the resource declares; the JPEG must have it
    uint32_t height = 0;
    bool swapRedBlue = false; // the older thumbnail resource stores blue, green, red
    bool alpha = false;       // RGBA8 (alpha 255) rather than RGB8
    uint8_t* buffer = nullptr;
    size_t stride = 0;
};

// Decodes `jpeg` into the target's rows. FLT_SUCCESS; FLT_ERR_READ for data
// that are not a JPEG image of the declared size or end early;
// FLT_ERR_UNSUPPORTED for colour spaces other than gray and RGB / YCbCr;
// FLT_ERR_NO_MEMORY.
int32_t decodeJpeg(std::span<const uint8_t> jpeg, const JpegTarget& target);

// The size a JPEG image declares. FLT_SUCCESS; FLT_ERR_READ for data whose
// header cannot be read.
int32_t jpegSize(std::span<const uint8_t> jpeg, uint32_t* width, uint32_t* height);

}  // namespace api
