// The row prediction of ZIP-with-prediction image data (compression 3).
//
// Before deflating, each row is replaced by differences, so that smooth
// images give small, repetitive values:
//   - 8-bit samples: every byte after the first holds its sample minus the
//     one before it, modulo 256;
//   - 16-bit samples: likewise with the big-endian 16-bit values, modulo
//     65536;
//   - 32-bit samples: the row's 4 x width bytes are first regrouped into
//     four byte planes (every sample's first, most significant byte, then
//     every second byte, and so on), and that whole sequence of bytes is
//     then differenced as 8-bit samples are.
// Rows are independent: the first value of each row is stored as it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace psd {

// The depths whose rows carry prediction.
constexpr bool hasPrediction(uint16_t depth)
{
    return depth == 8 || depth == 16 || depth == 32;
}

// Restores one row of `width` samples of `depth` bits (hasPrediction) in
// place; the row then holds the samples as stored without prediction
// (big-endian). 32-bit rows use `scratch`, 4 x width bytes the caller owns.
void undoPrediction(uint8_t* row, size_t width, uint16_t depth, uint8_t* scratch);

// The writing direction: replaces one row of `width` samples as stored
// (big-endian) by its differences, in place. 32-bit rows use `scratch`,
// 4 x width bytes the caller owns.
void applyPrediction(uint8_t* row, size_t width, uint16_t depth, uint8_t* scratch);

}  // namespace psd
