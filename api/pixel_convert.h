// Conversion of rows as the file stores them into the pixels of a public
// format.
//
// A stored row is one row of each channel, as decoded from the file: samples
// of the document's depth, big-endian (16-bit integers, 32-bit floats), or
// packed bits at depth 1 (leftmost pixel in the high bit). The converter
// takes the colour channels in the mode's order, and optionally the
// transparency and a user mask over the same pixels, and writes one row of
// the format:
//   - bitmap (and any depth-1 gray): a set bit is black; INDEX8 gives the bit
//     (palette entry 0 white, 1 black);
//   - grayscale, duotone and multichannel: the first channel as gray;
//   - indexed: the palette's colour, or the index for INDEX8;
//   - RGB as it stands;
//   - CMYK and Lab through the colour library, from 8-bit samples (16- and
//     32-bit samples are narrowed first), as the filter converts them;
//   - gray formats from colour take the Rec. 601 luminance, as the toolkit's
//     depth conversion does.
// Samples change width as the filter's load does: 16 to 8 bits v * 255 /
// 65535 (truncated), 8 to 16 bits v * 257, floats to integers clamped to 0..1
// and truncated, NaN as 0; integers to floats v / 255 or v / 65535, and
// 32-bit documents' floats as stored.
//
// Where the stored channels map straight onto the format's samples (8-bit RGB
// or gray into RGB8, RGBA8, GRAY8, GRAYA8; 16-bit RGB or gray into the
// 16-bit formats of the same colour), the rows are interleaved with SIMD
// rather than converted sample by sample; the bytes are the same.
//
// Nothing is allocated per row: prepare() makes the scratch rows once. A
// converter serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/pixel_format.h"
#include "colour/colour_models.h"
#include "psd/result.h"
#include "psd/guards.h"
#include "psd/memory.h"

namespace api {

// One row of stored samples over the same pixels.
struct StoredRow {
    const uint8_t* colour[4] = {};  // the mode's colour channels
    const uint8_t* alpha = nullptr; // transparency; null: opaque
    const uint8_t* mask = nullptr;  // a user mask over these pixels; null: none
};

struct ConversionOptions {
    // The colours are stored matted against white (a merged image with
    // transparency): formats with alpha get the colours back from the matte.
    bool unmatte = false;
    // Indexed documents: 256 entries of red, green, blue.
    const uint8_t (*palette)[3] = nullptr;
    // The user mask's density: 255 the mask as stored, lower values weaken
    // it towards showing everything.
    uint8_t maskDensity = 255;
    // Converts sample by sample even where the channels could be interleaved
    // directly: what the direct forms are checked against.
    bool sampleBySample = false;
};

class RowConverter {
public:
    RowConverter() = default;
    RowConverter(const RowConverter&) = delete;
    RowConverter& operator=(const RowConverter&) = delete;

    // Prepares rows of `width` pixels of a document of that colour mode and
    // depth into `format`. psd::Result::Ok; psd::Result::Unsupported when the mode and
    // depth cannot go into the format (INDEX8 from a document without a
    // palette, an unknown mode, a depth the mode does not have); the kernel's
    // or colour library's failure.
    psd::Result prepare(uint16_t mode, uint16_t depth, const FormatShape& format, uint32_t width,
                    const ConversionOptions& options);

    // Converts one row into `out` (width pixels of the format). psd::Result::Ok, or
    // the colour library's failure.
    psd::Result convert(const StoredRow& row, void* out);

private:
    enum class Source : uint8_t { Bits, Gray, Indexed, Rgb, Converted };
    // The stored channels interleaved as they are: 8-bit samples into 8-bit
    // formats, or big-endian 16-bit ones into 16-bit formats.
    enum class Direct : uint8_t { None, Samples8, Samples16 };

    // The colour and the transparency (stored or opaque) of a direct case.
    void directStage(const StoredRow& row, void* out);
    template <typename T>
    psd::Result colourStage(const StoredRow& row, T* out);
    template <typename T>
    void alphaStage(const StoredRow& row, T* out);
    template <typename T>
    void maskStage(const StoredRow& row, T* out);

    Source source_ = Source::Gray;
    Direct direct_ = Direct::None;
    uint16_t mode_ = 0;
    uint16_t depth_ = 8;
    FormatShape format_;
    size_t width_ = 0;
    ConversionOptions options_;
    uint8_t palette_[256][3] = {};
    uint8_t paletteGray_[256] = {};
    colour::RowConverter converter_;
    psd::Block<uint8_t> converterIn_;   // CMYK or Lab, 8 bits a sample, interleaved
    psd::Block<uint8_t> converterOut_;  // RGB, 8 bits a sample
    psd::Block<uint8_t> opaqueRow_;     // 16-bit samples of full scale: alpha where none is stored
};

}  // namespace api
