// From the rows the public library gives to PNG rows: which library format
// to ask for and which PNG form to write, for the merged image, a layer or
// a render of a document, and the per-row packing (16-bit samples to the
// PNG's byte order, gray to one bit per pixel). Allocation-free per row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/psdfilter.h"
#include "cli/png_layout.h"

namespace cli {

// What is written: the stored merged image, one layer, or the layers
// composited by the library's renderer.
enum class Picture { Merged, Layer, Render };

// The output depths `decode --depth` offers, in bits per pixel.
bool isOutputDepth(int32_t bitsPerPixel);

struct PixelForm {
    int format = PSDFILTER_RGB8;  // asked of the library
    PngLayout layout;
    enum class Pack { Copy, Swap16, Bits1 } pack = Pack::Copy;
    // The samples are linear light (32-bit documents), said in the PNG so
    // that viewers show them right.
    bool linear = false;
};

// The form for `picture` of a document (`palette` and `paletteCount` from
// psdfilter_get_palette, for indexed files). `outputDepth` 0 keeps the
// document's form: gray, indexed and RGB stay so, 16- and 32-bit documents
// give 16-bit samples, bitmap documents 1 bit, CMYK and Lab RGB; the merged
// image has alpha when it has a transparency channel, layers and renders
// always. Otherwise 1, 8, 16, 24, 32 or 48 bits per pixel; layers and
// renders keep their alpha at every depth but 1.
PixelForm choosePixelForm(const psdfilter_info& info, Picture picture, int32_t outputDepth,
                          const uint8_t* palette, int paletteCount);

// One row of `form.layout.width` pixels in the library's format into the
// PNG row (layout.rowBytes() bytes).
void packRow(const PixelForm& form, const uint8_t* row, uint8_t* pngRow);

}  // namespace cli
