// PNG row filters: each row is stored as a filter-type byte and the
// differences of its bytes from a prediction made from the pixel to the
// left, the one above and the one above-left.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cli {

enum class PngFilter : uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

// How the writer picks each row's filter.
enum class FilterChoice {
    None,      // no filtering: palette images and depths below 8 bits
    Adaptive,  // the filter whose output has the smallest sum of magnitudes
};

// Writes the filter-type byte and the n filtered bytes of `row` to out[0..n].
// `above` is the unfiltered row above (null for the first row); `pixelBytes`
// the bytes of one pixel, at least 1.
void filterRow(FilterChoice choice, const uint8_t* row, const uint8_t* above, size_t n, size_t pixelBytes,
               uint8_t* out);

}  // namespace cli
