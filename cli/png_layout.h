// The shape of a PNG image the tool writes: colour type, bit depth, width
// and palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cli {

enum class PngColour { Gray, GrayAlpha, Palette, Rgb, Rgba };

struct PngLayout {
    int32_t width = 0;
    PngColour colour = PngColour::Rgb;
    int32_t bitDepth = 8;          // bits per sample: 1, 8 or 16
    std::vector<uint8_t> palette;  // red, green, blue triples for PngColour::Palette
    size_t rowBytes() const;
    size_t samples() const;        // per pixel
};

}  // namespace cli
