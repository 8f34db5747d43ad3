// Working pixels of a render (render/blend_modes.h) turned into the pixel
// formats of the public library (PSDFILTER_GRAY8 ... PSDFILTER_RGBA32F).
//
// Formats with alpha get the colour as it is, with the render's alpha;
// formats without get the render laid over white, as Photoshop's own merged
// image is where the document is transparent. Gray renders widen to RGB by
// repeating the sample; RGB narrows to gray as psdfilter_read_merged does:
// the Rec. 601 luminance of the samples at the format's depth. CMYK renders
// are converted with the project's model of ink (colour/colour_models.h)
// for 8-bit formats, and with the same multiplicative model in floating
// point for 16-bit and float formats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "colour/colour_models.h"
#include "psd/result.h"

namespace render {

// Bytes of one pixel of a format the render can give, or 0.
size_t renderFormatBytes(int format);

class OutputRows {
public:
    OutputRows() = default;
    OutputRows(const OutputRows&) = delete;
    OutputRows& operator=(const OutputRows&) = delete;

    // For a render of `colours` colour samples (1, 3 or 4) into `format`:
    // psd::Result::Ok, psd::Result::Unsupported for a format the render cannot give,
    // psd::Result::NoMemory.
    psd::Result prepare(int colours, int format);

    // Converts one row of `width` working pixels into `out`.
    void convert(const float* pixels, uint32_t width, uint8_t* out);

private:
    int colours_ = 3;
    int format_ = 0;
    bool inks8Bit_ = false;  // CMYK into 8-bit formats, through the colour library's model of ink
    colour::RowConverter converter_;
    uint8_t inks_[4 * 256] = {};
    uint8_t rgb_[3 * 256] = {};
};

}  // namespace render
