/*
 * Gathers separate channel rows into pixels, by SIMD where the shape allows it and by plain loops
 * otherwise. A public function picks a SIMD routine from the channel count and stride; that
 * routine handles whole blocks and returns how many pixels it finished. The plain loop then starts
 * at that pixel and does the rest, or the whole row when the result was 0. The Plain variants
 * start the same loops at pixel 0. The only state kept between calls is the cached SSSE3 answer.
 */
#include "psd/interleave.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define PSD_INTERLEAVE_X86 1
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace psd {

namespace {

// Walks the row once per channel, writing that channel's column of the pixels. `from` is the first
// pixel still to do, so pixels a SIMD routine has finished are not touched; with `from` equal to
// `width` nothing is written. Sample sizes other than 1 are copied as 2 bytes.
void interleavePlain(const uint8_t* const* rows, int count, size_t width, uint8_t* out, size_t stride,
                     size_t sampleBytes, size_t from)
{
    for (int c = 0; c < count; ++c) {
        const uint8_t* in = rows[c] + from * sampleBytes;
        // For channel 1 of 3-byte pixels with `from` 16 this is out + 49, the second byte of pixel
        // 16.
        uint8_t* place = out + from * stride + size_t(c) * sampleBytes;
        if (sampleBytes == 1) {
            for (size_t x = from; x < width; ++x, ++in, place += stride)
                *place = *in;
        } else {
            for (size_t x = from; x < width; ++x, in += 2, place += stride) {
                place[0] = in[0];
                place[1] = in[1];
            }
        }
    }
}

// The samples go in channel by channel, then a last pass writes the constant into the column after
// them, so pixels are always count + 1 bytes apart.
void fillPlain(const uint8_t* const* rows, int count, size_t width, uint8_t fill, uint8_t* out, size_t from)
{
    const size_t stride = size_t(count) + 1;
    for (int c = 0; c < count; ++c) {
        const uint8_t* in = rows[c] + from;
        uint8_t* place = out + from * stride + size_t(c);
        for (size_t x = from; x < width; ++x, ++in, place += stride)
            *place = *in;
    }
    uint8_t* place = out + from * stride + size_t(count);
    for (size_t x = from; x < width; ++x, place += stride)
        *place = fill;
}

// Here `stride` counts 16-bit samples, not bytes, while the input is still addressed in bytes:
// hence 2 * from on one side and from * stride on the other.
void bigEndian16Plain(const uint8_t* const* rows, int count, size_t width, uint16_t* out, size_t stride,
                      size_t from)
{
    for (int c = 0; c < count; ++c) {
        const uint8_t* in = rows[c] + 2 * from;
        uint16_t* place = out + from * stride + size_t(c);
        // Built by value, so the result is native whatever the processor's byte order: bytes 0x12,
        // 0x34 give 0x1234.
        for (size_t x = from; x < width; ++x, in += 2, place += stride)
            *place = static_cast<uint16_t>((unsigned{in[0]} << 8) | in[1]);
    }
}

#ifdef PSD_INTERLEAVE_X86

// The shuffle that puts the bytes of one channel's 16-byte block where they
// go in output block `block` of three interleaved channels (samples of
// `sampleBytes` bytes); 0x80 clears a byte.
constexpr std::array<uint8_t, 16> threeWayMask(int block, int channel, int sampleBytes, bool swapBytes)
{
    // `at` is the byte's place in the 48-byte group of three blocks. For block 1, channel 0,
    // 1-byte samples, j = 2 gives at = 18, pixel 6, within 0, so the mask takes byte 6 of the
    // channel. For 2-byte samples with swapping, block 0, channel 1, j = 2 and 3 take bytes 1 and
    // 0. Indices stay at 15 or below, so a real index never has the clearing bit set.
    std::array<uint8_t, 16> mask{};
    const int pixelBytes = 3 * sampleBytes;
    for (int j = 0; j < 16; ++j) {
        const int at = 16 * block + j;
        const int pixel = at / pixelBytes;
        const int within = at % pixelBytes;
        const int byte = swapBytes ? sampleBytes - 1 - within % sampleBytes : within % sampleBytes;
        mask[size_t(j)] = within / sampleBytes == channel ? uint8_t(pixel * sampleBytes + byte) : 0x80;
    }
    return mask;
}

template <int SampleBytes, bool SwapBytes>
struct ThreeWayMasks {
    // Worked out at compile time, indexed by output block and then by channel.
    static constexpr std::array<std::array<std::array<uint8_t, 16>, 3>, 3> masks = [] {
        std::array<std::array<std::array<uint8_t, 16>, 3>, 3> all{};
        for (int block = 0; block < 3; ++block)
            for (int channel = 0; channel < 3; ++channel)
                all[size_t(block)][size_t(channel)] = threeWayMask(block, channel, SampleBytes, SwapBytes);
        return all;
    }();
};

// Three channels, 16 bytes of each at a time: 16 pixels of 8-bit samples or
// 8 pixels of 16-bit ones (the bytes of each sample swapped with SwapBytes).
template <int SampleBytes, bool SwapBytes = false>
__attribute__((target("ssse3"))) size_t interleaveThreeSsse3(const uint8_t* const* rows, size_t width,
                                                               uint8_t* out)
{
    // The function may run only after interleaveUsesSsse3() has returned true, as its instructions
    // fault on a processor without them.
    constexpr size_t kPixels = 16 / SampleBytes;
    const auto& masks = ThreeWayMasks<SampleBytes, SwapBytes>::masks;
    __m128i m[3][3];
    for (int block = 0; block < 3; ++block)
        for (int c = 0; c < 3; ++c)
            m[block][c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[size_t(block)][size_t(c)].data()));
    size_t x = 0;
    // Only full blocks are taken, so no load passes the end of a row. A width of 20 with 8-bit
    // samples does 16 pixels here and leaves 4 to the caller's plain loop.
    for (; x + kPixels <= width; x += kPixels) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + x * SampleBytes));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + x * SampleBytes));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2] + x * SampleBytes));
        uint8_t* to = out + x * 3 * SampleBytes;
        for (int block = 0; block < 3; ++block) {
            // At an output byte one channel's mask holds an index and the other two clear the
            // byte, so OR merges them without mixing samples.
            const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m[block][0]), _mm_shuffle_epi8(b, m[block][1])),
                                           _mm_shuffle_epi8(c, m[block][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * block), v);
        }
    }
    return x;
}

// Sixteen pixels of four 8-bit samples from a block of each channel.
inline void storeFourSse2(__m128i r, __m128i g, __m128i b, __m128i a, uint8_t* out)
{
    // First pairs, then pairs of pairs: rgLow holds r0 g0 r1 g1 and so on, baLow holds b0 a0 b1
    // a1.
    const __m128i rgLow = _mm_unpacklo_epi8(r, g);
    const __m128i rgHigh = _mm_unpackhi_epi8(r, g);
    const __m128i baLow = _mm_unpacklo_epi8(b, a);
    const __m128i baHigh = _mm_unpackhi_epi8(b, a);
    auto* to = reinterpret_cast<__m128i*>(out);
    // Interleaving the pairs as 16-bit units gives r0 g0 b0 a0 and onwards. The low halves must be
    // stored before the high ones in this order: pixels 0-3, 4-7, 8-11, 12-15.
    _mm_storeu_si128(to, _mm_unpacklo_epi16(rgLow, baLow));
    _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(rgLow, baLow));
    _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(rgHigh, baHigh));
    _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(rgHigh, baHigh));
}

inline __m128i load16Bytes(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// Four channels of 8-bit samples, 16 pixels at a time (SSE2, which every
// x86-64 processor has).
size_t interleaveFourSse2(const uint8_t* const* rows, size_t width, uint8_t* out)
{
    size_t x = 0;
    // Each round writes 64 bytes for 16 pixels, which fits only a stride of exactly 4; the caller
    // checks that.
    for (; x + 16 <= width; x += 16)
        storeFourSse2(load16Bytes(rows[0] + x), load16Bytes(rows[1] + x), load16Bytes(rows[2] + x),
                      load16Bytes(rows[3] + x), out + 4 * x);
    return x;
}

// Two channels of 8-bit samples, 16 pixels at a time.
size_t interleaveTwoSse2(const uint8_t* const* rows, size_t width, uint8_t* out)
{
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i a = load16Bytes(rows[0] + x);
        const __m128i b = load16Bytes(rows[1] + x);
        auto* to = reinterpret_cast<__m128i*>(out + 2 * x);
        _mm_storeu_si128(to, _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi8(a, b));
    }
    return x;
}

// One or three channels and a constant byte, 16 pixels at a time.
size_t fillSse2(const uint8_t* const* rows, int count, size_t width, uint8_t fill, uint8_t* out)
{
    // The constant stands in for the missing last channel, so the ordinary two- and four-channel
    // interleaving serves here too.
    const __m128i constant = _mm_set1_epi8(static_cast<char>(fill));
    size_t x = 0;
    // Two channels match neither branch, so 0 is returned and fillPlain does the whole row.
    if (count == 3) {
        for (; x + 16 <= width; x += 16)
            storeFourSse2(load16Bytes(rows[0] + x), load16Bytes(rows[1] + x), load16Bytes(rows[2] + x), constant,
                          out + 4 * x);
    } else if (count == 1) {
        for (; x + 16 <= width; x += 16) {
            const __m128i v = load16Bytes(rows[0] + x);
            auto* to = reinterpret_cast<__m128i*>(out + 2 * x);
            _mm_storeu_si128(to, _mm_unpacklo_epi8(v, constant));
            _mm_storeu_si128(to + 1, _mm_unpackhi_epi8(v, constant));
        }
    }
    return x;
}

// Eight big-endian 16-bit samples with their bytes swapped.
inline __m128i swapBytes16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

// Four channels of big-endian 16-bit samples into native ones, 8 pixels at a
// time.
size_t bigEndianFourSse2(const uint8_t* const* rows, size_t width, uint16_t* out)
{
    size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i r = swapBytes16(load16Bytes(rows[0] + 2 * x));
        const __m128i g = swapBytes16(load16Bytes(rows[1] + 2 * x));
        const __m128i b = swapBytes16(load16Bytes(rows[2] + 2 * x));
        const __m128i a = swapBytes16(load16Bytes(rows[3] + 2 * x));
        // The same two steps as storeFourSse2 with units twice as wide: 16-bit samples into pairs,
        // then 32-bit pairs into pixels. Four stores of two pixels make up the 8.
        const __m128i rgLow = _mm_unpacklo_epi16(r, g);
        const __m128i rgHigh = _mm_unpackhi_epi16(r, g);
        const __m128i baLow = _mm_unpacklo_epi16(b, a);
        const __m128i baHigh = _mm_unpackhi_epi16(b, a);
        auto* to = reinterpret_cast<__m128i*>(out + 4 * x);
        _mm_storeu_si128(to, _mm_unpacklo_epi32(rgLow, baLow));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi32(rgLow, baLow));
        _mm_storeu_si128(to + 2, _mm_unpacklo_epi32(rgHigh, baHigh));
        _mm_storeu_si128(to + 3, _mm_unpackhi_epi32(rgHigh, baHigh));
    }
    return x;
}

bool detectSsse3()
{
    // Fills in the processor data the query reads, so the answer holds even for a call made before
    // static constructors have run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

#endif

}  // namespace

bool interleaveUsesSsse3()
{
#ifdef PSD_INTERLEAVE_X86
    // A local static is initialised once, even when several threads make the first call together.
    static const bool has = detectSsse3();
    return has;
#else
    return false;
#endif
}

void interleave8(const uint8_t* const* rows, int count, size_t width, uint8_t* out, size_t stride)
{
    // One tightly packed channel is a straight copy. memcpy requires that `out` does not overlap
    // the row.
    if (count == 1 && stride == 1) {
        std::memcpy(out, rows[0], width);
        return;
    }
    size_t done = 0;
#ifdef PSD_INTERLEAVE_X86
    // The SIMD routines write whole pixels, so the stride must equal the channel count: with 3
    // channels at stride 4 they would misplace pixels and overwrite the fourth byte, which has to
    // be kept.
    if (count == 3 && stride == 3 && interleaveUsesSsse3())
        done = interleaveThreeSsse3<1>(rows, width, out);
    else if (count == 4 && stride == 4)
        done = interleaveFourSse2(rows, width, out);
    else if (count == 2 && stride == 2)
        done = interleaveTwoSse2(rows, width, out);
#endif
    interleavePlain(rows, count, width, out, stride, 1, done);
}

void interleave8WithFill(const uint8_t* const* rows, int count, size_t width, uint8_t fill, uint8_t* out)
{
    size_t done = 0;
#ifdef PSD_INTERLEAVE_X86
    done = fillSse2(rows, count, width, fill, out);
#endif
    // Finishes the last width % 16 pixels after SIMD, or the full row when `done` is 0.
    fillPlain(rows, count, width, fill, out, done);
}

void interleaveBigEndian16(const uint8_t* const* rows, int count, size_t width, uint16_t* out, size_t stride)
{
    size_t done = 0;
#ifdef PSD_INTERLEAVE_X86
    // The stride of 3 is in samples, so pixels are 6 bytes, as the shuffle expects. Swapping the
    // bytes yields native samples because x86 is little-endian.
    if (count == 3 && stride == 3 && interleaveUsesSsse3())
        done = interleaveThreeSsse3<2, true>(rows, width, reinterpret_cast<uint8_t*>(out));
    else if (count == 4 && stride == 4)
        done = bigEndianFourSse2(rows, width, out);
#endif
    bigEndian16Plain(rows, count, width, out, stride, done);
}

void interleave8Plain(const uint8_t* const* rows, int count, size_t width, uint8_t* out, size_t stride)
{
    interleavePlain(rows, count, width, out, stride, 1, 0);
}

void interleave8WithFillPlain(const uint8_t* const* rows, int count, size_t width, uint8_t fill, uint8_t* out)
{
    fillPlain(rows, count, width, fill, out, 0);
}

void interleaveBigEndian16Plain(const uint8_t* const* rows, int count, size_t width, uint16_t* out, size_t stride)
{
    bigEndian16Plain(rows, count, width, out, stride, 0);
}

// Sample bytes keep their stored order, and `stride` is in bytes, unlike in interleaveBigEndian16.
void interleave16(const uint8_t* const* rows, int count, size_t width, uint8_t* out, size_t stride)
{
    if (count == 1 && stride == 2) {
        std::memcpy(out, rows[0], 2 * width);
        return;
    }
    size_t done = 0;
#ifdef PSD_INTERLEAVE_X86
    // Three 2-byte samples make 6 bytes. Four 16-bit channels have no SIMD routine here and go
    // through the plain loop.
    if (count == 3 && stride == 6 && interleaveUsesSsse3())
        done = interleaveThreeSsse3<2>(rows, width, out);
#endif
    interleavePlain(rows, count, width, out, stride, 2, done);
}

void complementBytes(uint8_t* row, size_t length)
{
    // The complement is computed as an int, so the cast keeps its low byte: 15 becomes -16, stored
    // as 240. Applying the function twice restores the row.
    for (size_t i = 0; i < length; ++i)
        row[i] = static_cast<uint8_t>(~row[i]);
}

}  // namespace psd
