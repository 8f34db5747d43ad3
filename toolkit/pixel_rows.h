// Sample arithmetic, and reading the pixels of one storage row of any
// supported depth as colours: shared by the bitmap, image and colour
// libraries, depth conversion and the conversion for saving.
#pragma once

#include <cstdint>

#include "colour/colour_models.h"
#include "toolkit/toolkit.h"

namespace krn {

// One pixel with 16-bit samples (8-bit samples v are widened to v * 257).
struct Rgba16 {
    uint16_t red, green, blue, alpha;
};

// The 8-bit value nearest to a 16-bit sample; the inverse of v * 257.
constexpr uint8_t narrow16(uint32_t v)
{
    return static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
}

// The project's colour arithmetic (luminance, ink), shared with the public
// library.
using colour::kLumaBlue;
using colour::kLumaGreen;
using colour::kLumaRed;
using colour::luminance16;
using colour::luminance8;
using colour::luminanceOf;

// Entry i of the gray palette with `levels` entries (2, 16 or 256): the
// levels spread evenly over 0..255, as krnBitmapGrayPalette sets them.
constexpr int32_t grayLevel(int32_t i, int32_t levels)
{
    return i * 255 / (levels - 1);
}

using colour::inkToLight;

// Palette index or sample of pixel x in a row of 1, 4 or 8 bits per pixel.
inline uint32_t packedSample(const uint8_t* row, int32_t x, int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1:
        return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4:
        return (x & 1) ? (row[x >> 1] & 0x0Fu) : (row[x >> 1] >> 4);
    default:
        return row[x];
    }
}

// Stores a 1-, 4- or 8-bit sample; the other bits of the byte are kept.
inline void putPackedSample(uint8_t* row, int32_t x, int32_t bitsPerPixel, uint32_t value)
{
    switch (bitsPerPixel) {
    case 1: {
        const auto mask = static_cast<uint8_t>(0x80u >> (x & 7));
        row[x >> 3] = value ? static_cast<uint8_t>(row[x >> 3] | mask) : static_cast<uint8_t>(row[x >> 3] & ~mask);
        break;
    }
    case 4: {
        uint8_t& byte = row[x >> 1];
        byte = (x & 1) ? static_cast<uint8_t>((byte & 0xF0u) | (value & 0x0Fu))
                       : static_cast<uint8_t>((byte & 0x0Fu) | ((value & 0x0Fu) << 4));
        break;
    }
    default:
        row[x] = static_cast<uint8_t>(value);
        break;
    }
}

// The colours a bitmap's samples stand for. At 8 bits and below that is its
// palette, or gray levels when it has none (paletteColours 0), as
// krnBitmapFill reads it.
struct PixelReader {
    int32_t bitsPerPixel = 0;
    int32_t width = 0;
    bool gray = false;        // every pixel has red = green = blue
    uint8_t colours[256][3];  // red, green, blue of each index (8 bits and below)

    explicit PixelReader(const BitmapHandle& bitmap) : bitsPerPixel(bitmap.bitsPerPixel), width(bitmap.width)
    {
        if (bitsPerPixel > 8) {
            gray = bitsPerPixel == 16;
            return;
        }
        const int32_t levels = 1 << bitsPerPixel;
        gray = true;
        for (int32_t i = 0; i < 256; ++i) {
            uint8_t red = 0, green = 0, blue = 0;
            if (i < levels) {
                if (bitmap.paletteColours == 0) {
                    red = green = blue = static_cast<uint8_t>(grayLevel(i, levels));
                } else {
                    blue = bitmap.palette[i][0];
                    green = bitmap.palette[i][1];
                    red = bitmap.palette[i][2];
                }
            }
            colours[i][0] = red;
            colours[i][1] = green;
            colours[i][2] = blue;
            if (i < levels && (red != green || green != blue))
                gray = false;
        }
    }

    // Whether the samples carry 16 bits of precision.
    bool wide() const { return bitsPerPixel == 16 || bitsPerPixel == 48; }

    // Pixels 0..width-1 of a storage row.
    void read(const uint8_t* row, Rgba16* out) const
    {
        switch (bitsPerPixel) {
        case 1:
        case 4:
        case 8:
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* c = colours[packedSample(row, x, bitsPerPixel)];
                out[x] = {uint16_t(c[0] * 257u), uint16_t(c[1] * 257u), uint16_t(c[2] * 257u), 65535};
            }
            break;
        case 16:
            for (int32_t x = 0; x < width; ++x) {
                const auto v = static_cast<uint16_t>((row[2 * x] << 8) | row[2 * x + 1]);
                out[x] = {v, v, v, 65535};
            }
            break;
        case 24:
            for (int32_t x = 0; x < width; ++x, row += 3)
                out[x] = {uint16_t(row[0] * 257u), uint16_t(row[1] * 257u), uint16_t(row[2] * 257u), 65535};
            break;
        case 32:
            for (int32_t x = 0; x < width; ++x, row += 4)
                out[x] = {uint16_t(row[0] * 257u), uint16_t(row[1] * 257u), uint16_t(row[2] * 257u),
                          uint16_t(row[3] * 257u)};
            break;
        case 48:
            for (int32_t x = 0; x < width; ++x, row += 6)
                out[x] = {uint16_t((row[0] << 8) | row[1]), uint16_t((row[2] << 8) | row[3]),
                          uint16_t((row[4] << 8) | row[5]), 65535};
            break;
        default:
            break;
        }
    }
};

}  // namespace krn
