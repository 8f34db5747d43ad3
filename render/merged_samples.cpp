/*
 * Turns a row of interleaved working pixels into separate big-endian channel rows. The depth picks
 * one instance of the converter, which lays each colour over white, writes the alpha last and
 * gathers whether the row has transparency.
 */
#include "render/merged_samples.h"

#include <cmath>
#include <cstring>

namespace render {

namespace {

inline float clamp01(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

template <int Bytes>
inline void put(uint8_t* out, float v)
{
    if constexpr (Bytes == 1) {
        *out = static_cast<uint8_t>(std::lrint(clamp01(v) * 255.0f));
    } else if constexpr (Bytes == 2) {
        const auto s = static_cast<uint16_t>(std::lrint(clamp01(v) * 65535.0f));
        out[0] = static_cast<uint8_t>(s >> 8);
        out[1] = static_cast<uint8_t>(s);
    } else {
        // Floats keep their bit pattern unclamped, so colours outside 0 to 1 survive here, unlike
        // in the integer forms.
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        out[0] = static_cast<uint8_t>(bits >> 24);
        out[1] = static_cast<uint8_t>(bits >> 16);
        out[2] = static_cast<uint8_t>(bits >> 8);
        out[3] = static_cast<uint8_t>(bits);
    }
}

template <int Bytes>
bool convert(const float* pixels, uint32_t width, int colours, uint8_t* const* out)
{
    const int stride = colours + 1;
    bool transparent = false;
    for (uint32_t x = 0; x < width; ++x, pixels += stride) {
        const float a = clamp01(pixels[colours]);
        // Colour 0.2 at alpha 0.5 becomes 0.1 + 0.5 = 0.6, stored as 153 in 8 bits.
        for (int c = 0; c < colours; ++c)
            put<Bytes>(out[c] + size_t{x} * Bytes, pixels[c] * a + (1.0f - a));
        uint8_t* alpha = out[colours] + size_t{x} * Bytes;
        put<Bytes>(alpha, a);
        // Integer depths test the stored alpha after rounding: 0.999 rounds to 255 and counts as
        // opaque in 8 bits, but gives 65469 in 16 bits and counts as transparent.
        if constexpr (Bytes == 4)
            transparent |= a < 1.0f;
        else
            transparent |= alpha[0] != 0xFF || alpha[Bytes - 1] != 0xFF;
    }
    return transparent;
}

}  // namespace

bool storedSamplesOf(const float* pixels, uint32_t width, int colours, uint16_t depth, uint8_t* const* out)
{
    switch (depth) {
    case 8:
        return convert<1>(pixels, width, colours, out);
    case 16:
        return convert<2>(pixels, width, colours, out);
    default:
        return convert<4>(pixels, width, colours, out);
    }
}

}  // namespace render
