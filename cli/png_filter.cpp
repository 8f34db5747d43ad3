#include "cli/png_filter.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cli {
namespace {

inline uint8_t paethPredictor(int a, int b, int c)
{
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// The magnitude of a filtered byte taken as a signed difference.
inline uint32_t magnitude(uint8_t v)
{
    return v < 128 ? v : 256u - v;
}

inline uint8_t filtered(PngFilter filter, uint8_t x, uint8_t a, uint8_t b, uint8_t c)
{
    switch (filter) {
    case PngFilter::None: return x;
    case PngFilter::Sub: return static_cast<uint8_t>(x - a);
    case PngFilter::Up: return static_cast<uint8_t>(x - b);
    case PngFilter::Average: return static_cast<uint8_t>(x - ((a + b) >> 1));
    case PngFilter::Paeth: return static_cast<uint8_t>(x - paethPredictor(a, b, c));
    }
    return x;
}

// Bytes [from, n) one at a time: the row's ends, and every byte where no
// vector form is built. `a` is the byte a pixel to the left (0 in the first
// pixel), `b` the one above, `c` above-left.
uint64_t filterBytes(PngFilter filter, const uint8_t* row, const uint8_t* above, size_t from, size_t n, size_t bpp,
                     uint8_t* out)
{
    uint64_t sum = 0;
    for (size_t i = from; i < n; ++i) {
        const uint8_t a = i >= bpp ? row[i - bpp] : 0;
        const uint8_t b = above ? above[i] : 0;
        const uint8_t c = above && i >= bpp ? above[i - bpp] : 0;
        out[i] = filtered(filter, row[i], a, b, c);
        sum += magnitude(out[i]);
    }
    return sum;
}

#if defined(__SSE2__)

// Sixteen filtered bytes at a time, from the unfiltered bytes (the filters
// predict from the image, not from what they wrote, so every lane stands on
// its own), and the sum of their magnitudes by psadbw: the same bytes and
// the same sums as the loop above.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    auto half = [&](__m128i a8, __m128i b8, __m128i c8) {
        // pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|; a wins ties, then b.
        const __m128i bc = _mm_sub_epi16(b8, c8);
        const __m128i ac = _mm_sub_epi16(a8, c8);
        const __m128i sum = _mm_add_epi16(bc, ac);
        const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
        const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
        const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
        const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i notB = _mm_cmpgt_epi16(pb, pc);
        const __m128i bOrC = _mm_or_si128(_mm_and_si128(notB, c8), _mm_andnot_si128(notB, b8));
        return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a8));
    };
    const __m128i low = half(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i high = half(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_packus_epi16(low, high);
}

inline __m128i load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The sum of the magnitudes of 16 filtered bytes added to `total` (psadbw).
inline __m128i magnitudes(__m128i v, __m128i total)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi64(total, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
}

inline uint64_t lanesOf(__m128i total)
{
    return static_cast<uint64_t>(_mm_cvtsi128_si64(total)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
}

// The Average filter's prediction: the mean of a and b rounded down (pavgb
// rounds up).
inline __m128i meanDown(__m128i a, __m128i b)
{
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// Bytes [from, from + 16k) for the largest k that fits before n; `from` is at
// least bpp (or 0 for filters that look only above). Returns where it stopped.
size_t filterVectors(PngFilter filter, const uint8_t* row, const uint8_t* above, size_t from, size_t n, size_t bpp,
                     uint8_t* out, uint64_t* sum)
{
    __m128i total = _mm_setzero_si128();
    size_t i = from;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = load(row + i);
        __m128i v = x;
        switch (filter) {
        case PngFilter::None: break;
        case PngFilter::Sub: v = _mm_sub_epi8(x, load(row + i - bpp)); break;
        case PngFilter::Up: v = _mm_sub_epi8(x, load(above + i)); break;
        case PngFilter::Average: v = _mm_sub_epi8(x, meanDown(load(row + i - bpp), load(above + i))); break;
        case PngFilter::Paeth:
            v = _mm_sub_epi8(x, paeth16(load(row + i - bpp), load(above + i), load(above + i - bpp)));
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        total = magnitudes(v, total);
    }
    *sum += lanesOf(total);
    return i;
}

#endif

constexpr PngFilter kFilters[5] = {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Average,
                                   PngFilter::Paeth};

// The sums of magnitudes of all five filters of a row that has one above,
// in one pass over the row (nothing is written): bytes [from, n).
void sumBytes(const uint8_t* row, const uint8_t* above, size_t from, size_t n, size_t bpp, uint64_t sums[5])
{
    for (size_t i = from; i < n; ++i) {
        const uint8_t a = i >= bpp ? row[i - bpp] : 0;
        const uint8_t c = i >= bpp ? above[i - bpp] : 0;
        for (int f = 0; f < 5; ++f)
            sums[f] += magnitude(filtered(kFilters[f], row[i], a, above[i], c));
    }
}

#if defined(__SSE2__)

// Bytes [from, from + 16k) (from >= bpp); returns where it stopped.
size_t sumVectors(const uint8_t* row, const uint8_t* above, size_t from, size_t n, size_t bpp, uint64_t sums[5])
{
    __m128i none = _mm_setzero_si128(), sub = none, up = none, average = none, paeth = none;
    size_t i = from;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = load(row + i), a = load(row + i - bpp), b = load(above + i), c = load(above + i - bpp);
        none = magnitudes(x, none);
        sub = magnitudes(_mm_sub_epi8(x, a), sub);
        up = magnitudes(_mm_sub_epi8(x, b), up);
        average = magnitudes(_mm_sub_epi8(x, meanDown(a, b)), average);
        paeth = magnitudes(_mm_sub_epi8(x, paeth16(a, b, c)), paeth);
    }
    sums[0] += lanesOf(none);
    sums[1] += lanesOf(sub);
    sums[2] += lanesOf(up);
    sums[3] += lanesOf(average);
    sums[4] += lanesOf(paeth);
    return i;
}

#endif

// What each of the five filters would give a row with a row above it.
void sumsOfEveryFilter(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint64_t sums[5])
{
    for (int f = 0; f < 5; ++f)
        sums[f] = 0;
    const size_t head = bpp < n ? bpp : n;
    sumBytes(row, above, 0, head, bpp, sums);
    size_t done = head;
#if defined(__SSE2__)
    done = sumVectors(row, above, head, n, bpp, sums);
#endif
    sumBytes(row, above, done, n, bpp, sums);
}

// Filters the row into out (n bytes, no type byte) and returns the sum of
// the magnitudes of what it wrote.
uint64_t applyFilter(PngFilter filter, const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out)
{
    // The first pixel has nothing to its left: its bytes go one at a time.
    const bool looksLeft = filter == PngFilter::Sub || filter == PngFilter::Average || filter == PngFilter::Paeth;
    const size_t head = looksLeft ? (bpp < n ? bpp : n) : 0;
    uint64_t sum = filterBytes(filter, row, above, 0, head, bpp, out);
    size_t done = head;
#if defined(__SSE2__)
    done = filterVectors(filter, row, above, head, n, bpp, out, &sum);
#endif
    return sum + filterBytes(filter, row, above, done, n, bpp, out);
}

}  // namespace

void filterRow(FilterChoice choice, const uint8_t* row, const uint8_t* above, size_t n, size_t pixelBytes,
               uint8_t* out)
{
    const size_t bpp = pixelBytes == 0 ? 1 : pixelBytes;
    if (choice == FilterChoice::None) {
        out[0] = static_cast<uint8_t>(PngFilter::None);
        std::memcpy(out + 1, row, n);
        return;
    }
    if (!above) {
        // The first row has nothing above it: Up is None, Paeth is Sub.
        PngFilter best = PngFilter::Sub;
        const uint64_t plain = applyFilter(PngFilter::None, row, nullptr, n, bpp, out + 1);
        if (plain <= applyFilter(PngFilter::Sub, row, nullptr, n, bpp, out + 1))
            best = PngFilter::None;
        out[0] = static_cast<uint8_t>(best);
        applyFilter(best, row, nullptr, n, bpp, out + 1);
        return;
    }
    // Every candidate's sum in one pass over the row, the first of equal
    // sums kept; then only the best one is written.
    uint64_t sums[5];
    sumsOfEveryFilter(row, above, n, bpp, sums);
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (sums[f] < sums[best])
            best = f;
    applyFilter(kFilters[best], row, above, n, bpp, out + 1);
    out[0] = static_cast<uint8_t>(kFilters[best]);
}

}  // namespace cli
