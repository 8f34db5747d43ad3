#include "psd/prediction.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace psd {

namespace {

// Running sums of bytes modulo 256, from `sum` on; returns the last sum.
uint8_t sumBytes(uint8_t* row, size_t count, uint8_t sum)
{
    for (size_t i = 0; i < count; ++i) {
        sum = static_cast<uint8_t>(sum + row[i]);
        row[i] = sum;
    }
    return sum;
}

// Running sums of big-endian 16-bit values modulo 65536, from `sum` on.
void sumWords(uint8_t* row, size_t count, uint16_t sum)
{
    for (size_t x = 0; x < count; ++x) {
        uint8_t* p = row + 2 * x;
        sum = static_cast<uint16_t>(sum + ((p[0] << 8) | p[1]));
        p[0] = static_cast<uint8_t>(sum >> 8);
        p[1] = static_cast<uint8_t>(sum);
    }
}

// After the byte differences of a 32-bit row are undone, byte k of sample
// x stands at k * width + x; samples [from, width) go back to 4 * x + k in
// scratch.
void interleaveSamples(const uint8_t* row, size_t width, uint8_t* scratch, size_t from)
{
    for (size_t x = from; x < width; ++x) {
        uint8_t* out = scratch + 4 * x;
        out[0] = row[x];
        out[1] = row[width + x];
        out[2] = row[2 * width + x];
        out[3] = row[3 * width + x];
    }
}

#if defined(__SSE2__)

// Sixteen bytes (or eight words) at a time: a prefix sum inside the
// register in log steps, plus the sum carried from the register before.
void undoBytes(uint8_t* row, size_t count)
{
    __m128i carry = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
        v = _mm_add_epi8(v, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), v);
        // The last byte in every lane.
        __m128i last = _mm_srli_si128(v, 15);
        last = _mm_unpacklo_epi8(last, last);
        last = _mm_shufflelo_epi16(last, 0);
        carry = _mm_unpacklo_epi64(last, last);
    }
    sumBytes(row + i, count - i, i > 0 ? row[i - 1] : 0);
}

inline __m128i swapBytesOfWords(__m128i v)
{
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

void undoWords(uint8_t* row, size_t width)
{
    __m128i carry = _mm_setzero_si128();
    size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        __m128i v = swapBytesOfWords(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * x)));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
        v = _mm_add_epi16(v, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * x), swapBytesOfWords(v));
        const __m128i last = _mm_shufflehi_epi16(v, 0xFF);
        carry = _mm_unpackhi_epi64(last, last);
    }
    const uint16_t sum = x > 0 ? static_cast<uint16_t>((row[2 * x - 2] << 8) | row[2 * x - 1]) : 0;
    sumWords(row + 2 * x, width - x, sum);
}

// Sixteen samples at a time: four registers of 16 bytes, one from each
// plane, interleaved by unpacking.
void interleavePlanes(uint8_t* row, size_t width, uint8_t* scratch)
{
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + width + x));
        const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * width + x));
        const __m128i p3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * width + x));
        const __m128i low01 = _mm_unpacklo_epi8(p0, p1), high01 = _mm_unpackhi_epi8(p0, p1);
        const __m128i low23 = _mm_unpacklo_epi8(p2, p3), high23 = _mm_unpackhi_epi8(p2, p3);
        __m128i* out = reinterpret_cast<__m128i*>(scratch + 4 * x);
        _mm_storeu_si128(out, _mm_unpacklo_epi16(low01, low23));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(low01, low23));
        _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(high01, high23));
        _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(high01, high23));
    }
    interleaveSamples(row, width, scratch, x);
    std::memcpy(row, scratch, 4 * width);
}

#else

void undoBytes(uint8_t* row, size_t count)
{
    sumBytes(row, count, 0);
}

void undoWords(uint8_t* row, size_t width)
{
    sumWords(row, width, 0);
}

void interleavePlanes(uint8_t* row, size_t width, uint8_t* scratch)
{
    interleaveSamples(row, width, scratch, 0);
    std::memcpy(row, scratch, 4 * width);
}

#endif

}  // namespace

void undoPrediction(uint8_t* row, size_t width, uint16_t depth, uint8_t* scratch)
{
    switch (depth) {
    case 8:
        undoBytes(row, width);
        break;
    case 16:
        undoWords(row, width);
        break;
    case 32:
        undoBytes(row, 4 * width);
        interleavePlanes(row, width, scratch);
        break;
    default:
        break;
    }
}

void applyPrediction(uint8_t* row, size_t width, uint16_t depth, uint8_t* scratch)
{
    if (width == 0)
        return;
    if (depth == 16) {
        // From the last sample back, each less the one before it.
        for (size_t x = width - 1; x > 0; --x) {
            uint8_t* p = row + 2 * x;
            const uint16_t difference =
                static_cast<uint16_t>(((p[0] << 8) | p[1]) - ((p[-2] << 8) | p[-1]));
            p[0] = static_cast<uint8_t>(difference >> 8);
            p[1] = static_cast<uint8_t>(difference);
        }
        return;
    }
    size_t count = width;
    if (depth == 32) {
        // Byte k of sample x to k * width + x, then the bytes differenced.
        for (size_t x = 0; x < width; ++x)
            for (size_t k = 0; k < 4; ++k)
                scratch[k * width + x] = row[4 * x + k];
        std::memcpy(row, scratch, 4 * width);
        count = 4 * width;
    }
    for (size_t i = count - 1; i > 0; --i)
        row[i] = static_cast<uint8_t>(row[i] - row[i - 1]);
}

}  // namespace psd
