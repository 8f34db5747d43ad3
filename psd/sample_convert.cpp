#include "psd/sample_convert.h"

#include <bit>
#include <cstring>

namespace psd {

namespace {

// v * 255 / 65535 is exactly v / 257 (65535 = 255 x 257).
inline uint8_t scale16(const uint8_t* p)
{
    return static_cast<uint8_t>(((uint32_t{p[0]} << 8) | p[1]) / 257u);
}

inline float loadFloat(const uint8_t* p)
{
    const uint32_t bits = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    return std::bit_cast<float>(bits);
}

// The value clamped to [0, 1], NaN as 0.
inline float clampUnit(float v)
{
    if (!(v > 0.0f))
        return 0.0f;
    return v < 1.0f ? v : 1.0f;
}

}  // namespace

void samples16To8(const uint8_t* in, size_t count, uint8_t* out, size_t stride)
{
    if (stride == 1) {
        for (size_t i = 0; i < count; ++i)
            out[i] = scale16(in + 2 * i);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        out[i * stride] = scale16(in + 2 * i);
}

void samples32To8(const uint8_t* in, size_t count, uint8_t* out, size_t stride)
{
    for (size_t i = 0; i < count; ++i)
        out[i * stride] = static_cast<uint8_t>(clampUnit(loadFloat(in + 4 * i)) * 255.0f);
}

void samples32To16(const uint8_t* in, size_t count, uint8_t* out, size_t stride)
{
    for (size_t i = 0; i < count; ++i) {
        const auto v = static_cast<uint16_t>(clampUnit(loadFloat(in + 4 * i)) * 65535.0f);
        uint8_t* p = out + i * stride;
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }
}

void unpackBits(const uint8_t* in, size_t count, uint8_t* out, size_t stride, uint8_t zero, uint8_t one)
{
    // Backwards, so that a row unpacked in place (out == in, stride >= 1)
    // never overwrites bits it has yet to read.
    for (size_t i = count; i-- > 0;) {
        const bool set = (in[i >> 3] >> (7 - (i & 7))) & 1;
        out[i * stride] = set ? one : zero;
    }
}

}  // namespace psd
