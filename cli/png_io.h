// PNG files: the writer (cli/png_writer.h), and a reader that brings a whole
// PNG into memory, as interleaved samples a writer of PSD files takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/document.h"
#include "cli/png_writer.h"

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

// Reads the PNG's header and refuses the sizes readPngImage refuses
// (below), so that every input of an encode is checked before anything is
// made.
PngSummary inspectPng(const InputFile& input, uint64_t maxPixels);

// The pixels a reader asks for.
enum class PngSamples {
    Gray,     // colours by their Rec. 601 luminance
    Rgb,      // gray repeated into red, green and blue
    Index,    // the palette's indices as they are (a PNG with a palette), with the palette
    Bits,     // 0 for light, 1 for dark (luminance below half): a bitmap's pixels
};

struct PngImage {
    uint32_t width = 0, height = 0;
    int samples = 1;             // a pixel's: 1, 2 (gray + alpha), 3 or 4 (RGB + alpha)
    int depth = 8;               // bits a sample: 8 or 16 (machine order)
    std::vector<uint8_t> pixels; // rows of width x samples samples, back to back
    uint8_t palette[256][3] = {};  // PngSamples::Index
    int32_t pixelsPerInch = 0;
    size_t stride() const { return size_t{width} * static_cast<size_t>(samples) * (depth / 8); }
};

// Reads the whole PNG: samples as stored (no gamma conversion), at `depth`
// bits (16-bit samples narrowed as v x 255 / 65535, 8-bit ones widened as
// v x 257), with an alpha sample when `alpha` (the PNG's transparency, or
// opaque), else transparent pixels laid over white. A PNG wider or taller
// than 300,000 pixels (FLT_ERR_TOO_WIDE), of more than maxPixels pixels
// (FLT_ERR_TOO_LARGE; 0: no limit), or whose file is too small to carry
// the pixels its header declares (FLT_ERR_FORMAT), is refused before
// anything is allocated. Throws Failure.
PngImage readPngImage(const InputFile& input, PngSamples colour, bool alpha, int depth, uint64_t maxPixels);

}  // namespace cli
