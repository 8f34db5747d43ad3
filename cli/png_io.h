// PNG files: the writer (cli/png_writer.h), and a reader that brings a whole
// PNG into a kernel bitmap for an encode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/png_writer.h"
#include "filter/filter.h"

namespace cli {

// What a PNG holds, before it is read.
struct PngSummary {
    int32_t width = 0, height = 0;
    bool colour = false;     // not gray
    bool alpha = false;      // an alpha channel or a transparency chunk
    bool palette = false;    // stored with a palette
    int32_t bitDepth = 8;    // bits per sample as stored
    int32_t pixelsPerInch = 0;  // from the pHYs chunk, 0 when absent
};

// Reads the PNG's header and refuses the sizes readPng refuses (below), so
// that every input of an encode is checked before anything is made.
PngSummary inspectPng(const std::string& path, uint64_t maxPixels);

// How readPng brings a PNG into bitmaps.
enum class PngTarget {
    Gray8,     // 8-bit gray bitmap (colours by luminance), gray palette
    Indexed8,  // 8-bit paletted bitmap with the PNG's palette (PNGs with a palette and no transparency)
    Rgb24,     // 24-bit red, green, blue
    Bitmap1    // 1-bit: palette white then black, a set bit is a dark pixel
};

// Reads the whole PNG into `image` (made here, freed by the caller with
// krnBitmapFree). With `alpha`, its transparency goes into an 8-bit gray
// plane of the same size; without, transparent pixels are laid over white.
// A PNG wider or taller than 300,000 pixels (PSDFILTER_ERR_TOO_WIDE), or of more
// than maxPixels pixels (PSDFILTER_ERR_TOO_LARGE; 0: no limit), is refused before
// anything is allocated. Throws Failure.
void readPng(const std::string& path, PngTarget target, BitmapHandle& image, BitmapHandle* alpha,
             uint64_t maxPixels);

}  // namespace cli
