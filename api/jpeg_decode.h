// Decoding of the JPEG data a thumbnail resource holds (libjpeg-turbo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psd/result.h"

namespace api {

struct JpegTarget {
    uint32_t width = 0;       // the size the resource declares; the JPEG must have it
    uint32_t height = 0;
    bool swapRedBlue = false; // the older thumbnail resource stores blue, green, red
    bool alpha = false;       // RGBA8 (alpha 255) rather than RGB8
    uint8_t* buffer = nullptr;
    size_t stride = 0;
};

// Decodes `jpeg` into the target's rows. psd::Result::Ok; psd::Result::Read for data
// that are not a JPEG image of the declared size or end early;
// psd::Result::Unsupported for colour spaces other than gray and RGB / YCbCr;
// psd::Result::NoMemory.
psd::Result decodeJpeg(std::span<const uint8_t> jpeg, const JpegTarget& target);

// The size a JPEG image declares. psd::Result::Ok; psd::Result::Read for data whose
// header cannot be read.
psd::Result jpegSize(std::span<const uint8_t> jpeg, uint32_t* width, uint32_t* height);

}  // namespace api
