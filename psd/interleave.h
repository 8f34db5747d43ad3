// Interleaving channel rows into pixels: the last step of decoding the
// merged image and of composing a layer, after each channel's row has been
// unpacked on its own (contiguously, where PackBits and memcpy are fast).
//
// Two or four rows of 8-bit samples into pixels of as many bytes go through
// SSE2 (which every x86-64 processor has); three rows of 8-bit samples into
// 3-byte pixels, and of 16-bit samples into 6-byte pixels, through SSSE3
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

// Sample x of rows[c] (c < count, count 1..3) goes to out[x * (count + 1)
// + c], and `fill` to the byte after each pixel's samples: gray or RGB rows
// into pixels with an opaque (or any constant) alpha byte. One and three
// rows go through SSE2 on x86-64.
void interleave8WithFill(const uint8_t* const* rows, int count, size_t width, uint8_t fill, uint8_t* out);

// Big-endian 16-bit samples into native ones: sample x of rows[c] (c <
// count, count 1..4) goes to out[x * stride + c]; stride >= count, and the
// samples of a pixel past `count` keep what they held. Three rows into
// three samples (SSSE3) and four into four (SSE2) go through SIMD.
void interleaveBigEndian16(const uint8_t* const* rows, int count, size_t width, uint16_t* out, size_t stride);

// The plain loops of the three above, without SIMD on any processor: what
// the SIMD forms must equal.
void interleave8Plain(const uint8_t* const* rows, int count, size_t width, uint8_t* out, size_t stride);
void interleave8WithFillPlain(const uint8_t* const* rows, int count, size_t width, uint8_t fill, uint8_t* out);
void interleaveBigEndian16Plain(const uint8_t* const* rows, int count, size_t width, uint16_t* out,
                                size_t stride);

// Every byte of the row replaced by its complement, 255 - b.
void complementBytes(uint8_t* row, size_t length);

// Whether the SSSE3 paths are taken on this processor.
bool interleaveUsesSsse3();

}  // namespace psd
