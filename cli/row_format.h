// From the rows fltLoad delivers (the kernel's pixel layout, described by the
// target bitmap and its palette) to PNG rows: which PNG colour type and bit
// depth fit, and the per-row conversion. Allocation-free per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/filter.h"

namespace cli {

enum class PngColour { Gray, GrayAlpha, Palette, Rgb, Rgba };

struct PngLayout {
    int32_t width = 0;
    PngColour colour = PngColour::Rgb;
    int32_t bitDepth = 8;          // bits per sample: 1, 4, 8 or 16
    std::vector<uint8_t> palette;  // red, green, blue triples for PngColour::Palette
    size_t rowBytes() const;
};

// The output depths `decode --depth` offers, in the kernel's bits per pixel.
bool isOutputDepth(int32_t bitsPerPixel);

class RowConverter {
public:
    // `target` describes the delivered rows (depth and palette), `width` the
    // pixels of a row. `outputDepth` 0 keeps the delivered depth; otherwise
    // 1, 8, 16, 24, 32 or 48. With `withAlpha`, each row is joined with a
    // row of 8-bit transparency.
    RowConverter(const BitmapHandle& target, int32_t width, int32_t outputDepth, bool withAlpha);

    const PngLayout& layout() const { return layout_; }

    // Bytes of a delivered row this converter reads.
    size_t sourceBytes() const { return sourceBytes_; }

    // pngRow must hold layout().rowBytes() bytes; alphaRow, when given,
    // width bytes.
    void convert(const uint8_t* row, const uint8_t* alphaRow, uint8_t* pngRow) const;

private:
    struct Rgba16 {
        uint32_t r, g, b, a;
    };
    Rgba16 fetch(const uint8_t* row, size_t x) const;
    void convertGeneric(const uint8_t* row, const uint8_t* alphaRow, uint8_t* out) const;

    enum class Copy { Bits, Gray8Alpha, Gray16Alpha, RgbAlpha, RgbaAlpha, Rgb48Alpha, Generic };

    PngLayout layout_;
    int32_t sourceDepth_ = 0;
    size_t sourceBytes_ = 0;
    bool invertBits_ = false;
    bool withAlpha_ = false;
    Copy copy_ = Copy::Bits;
    int32_t paletteColours_ = 0;
    uint8_t palette_[256][3] = {};  // red, green, blue
};

}  // namespace cli
