/*
 * Converts rows of stored big-endian samples to bitmap samples through the header's one-sample
 * rules; `stride` counts output bytes, so results can be interleaved with other channels.
 */
#include "psd/sample_convert.h"

#include <cstring>

namespace psd {

namespace {

inline uint8_t scale16(const uint8_t* p)
{
    // Bytes 0x80 0x00 make 32768, and 32768 / 257 truncates to 127.
    return narrow16To8(static_cast<uint16_t>((p[0] << 8) | p[1]));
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
    // Forward order suits a row converted in place: with stride at most 4, sample i lands no later
    // than its own input.
    for (size_t i = 0; i < count; ++i)
        out[i * stride] = floatTo8(floatSampleAt(in + 4 * i));
}

void samples32To16(const uint8_t* in, size_t count, uint8_t* out, size_t stride)
{
    for (size_t i = 0; i < count; ++i) {
        // The sample is read whole before either output byte is written, as in place they overlap
        // it.
        const uint16_t v = floatTo16(floatSampleAt(in + 4 * i));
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
        // Sample 10 is bit 5 of byte 1.
        const bool set = (in[i >> 3] >> (7 - (i & 7))) & 1;
        out[i * stride] = set ? one : zero;
    }
}

}  // namespace psd
