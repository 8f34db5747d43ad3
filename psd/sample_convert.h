// Conversions of samples as the file stores them (big-endian) to the 8- and
// 16-bit samples a bitmap holds, shared by every reader of pixels.
//
// Each takes `count` samples from `in` and writes sample i at out[i * stride]
// (16-bit output: two bytes, high byte first, at out[i * stride]); stride 1
// (2 for 16-bit output) is a contiguous row. No allocation. `in` and `out`
// may be the same row when the stride is at most the input sample's bytes
// (unpackBits: any stride): the conversion then runs in place.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace psd {

// One sample of each rule below, for readers that convert a sample at a
// time.
//
// A 16-bit sample to 8 bits: v * 255 / 65535 truncated, which is exactly
// v / 257 (65535 = 255 x 257).
constexpr uint8_t narrow16To8(uint16_t v)
{
    return static_cast<uint8_t>(v / 257u);
}

// A 32-bit sample as stored: big-endian IEEE single precision.
inline float floatSampleAt(const uint8_t* p)
{
    const uint32_t bits = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    return std::bit_cast<float>(bits);
}

// A float sample clamped to [0, 1], NaN as 0.
constexpr float clampUnit(float v)
{
    if (!(v > 0.0f))
        return 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// A float sample to 8 and to 16 bits: clamped, scaled and truncated.
constexpr uint8_t floatTo8(float v)
{
    return static_cast<uint8_t>(clampUnit(v) * 255.0f);
}
constexpr uint16_t floatTo16(float v)
{
    return static_cast<uint16_t>(clampUnit(v) * 65535.0f);
}

// Rows of samples.

// 16-bit samples to 8 bits: v * 255 / 65535 in integers (truncated).
void samples16To8(const uint8_t* in, size_t count, uint8_t* out, size_t stride);

// 32-bit samples (IEEE single precision, linear light, 0 to 1 the visible
// range) to 8 bits: value x 255, and to 16 bits: value x 65535, computed in
// single precision and truncated; values below 0 (and NaN) give 0, values
// above 1 the largest sample.
void samples32To8(const uint8_t* in, size_t count, uint8_t* out, size_t stride);
void samples32To16(const uint8_t* in, size_t count, uint8_t* out, size_t stride);

// A row of `count` 1-bit samples (most significant bit first) to one byte
// each: `zero` for a clear bit, `one` for a set bit. (Bitmap-mode files
// store black as 1.)
void unpackBits(const uint8_t* in, size_t count, uint8_t* out, size_t stride, uint8_t zero, uint8_t one);

}  // namespace psd
