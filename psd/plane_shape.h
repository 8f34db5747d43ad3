// The shape of one channel's pixels as stored: a plane of width x height
// samples of one depth, each row starting on a byte.
#pragma once

#include <cstdint>

namespace psd {

// The depths a sample may have: 1-bit (bitmap mode), 8, 16 and 32 bits.
constexpr bool validDepth(uint16_t depth)
{
    return depth == 1 || depth == 8 || depth == 16 || depth == 32;
}

struct PlaneShape {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t depth = 8;    // bits per sample (validDepth)
    uint16_t version = 1;  // of the file: 2 (PSB) stores PackBits byte counts in 4 bytes

    // Bytes of one row: (width x depth + 7) / 8.
    uint64_t rowBytes() const { return (uint64_t{width} * depth + 7) / 8; }
    // Bytes of the whole plane; at most 300,000 x 300,000 x 4, far inside 64 bits.
    uint64_t bytes() const { return rowBytes() * height; }
    bool empty() const { return width == 0 || height == 0; }
};

}  // namespace psd
