// Interleaving channel rows into pixels: the last step of decoding the
// merged image and of composing a layer, after each channel's row has been
// unpacked on its own (contiguously, where PackBits and memcpy are fast).
//
// Three or four rows of 8-bit samples into pixels of as many bytes, and
// three rows of 16-bit samples into 6-byte pixels, go through SSSE3
// shuffles when the processor has them (checked once, at the first call);
// every other shape, and every processor without them, through the plain
// loop. Both give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace psd {

// Sample x of rows[c] (c < count, count 1..4) goes to out[x * stride + c]
// for x < width; stride >= count. Bytes of a pixel past `count` keep what
// they held.
void interleave8(const uint8_t* const* rows, int count, size_t width, uint8_t* out, size_t stride);

// The same for 16-bit samples: the two bytes of sample x of rows[c], in
// their order, go to out[x * stride + 2c] and the byte after; stride >=
// 2 x count.
void interleave16(const uint8_t* const* rows, int count, size_t width, uint8_t* out, size_t stride);

// Every byte of the row replaced by its complement, 255 - b.
void complementBytes(uint8_t* row, size_t length);

// Whether the SSSE3 paths are taken on this processor.
bool interleaveUsesSsse3();

}  // namespace psd
