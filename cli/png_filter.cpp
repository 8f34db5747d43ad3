#include "cli/png_filter.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// Filters the row into out (n bytes, no type byte) and returns the sum of
// the magnitudes of what it wrote.
uint64_t applyFilter(PngFilter filter, const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out)
{
    uint64_t sum = 0;
    const size_t head = bpp < n ? bpp : n;
    switch (filter) {
    case PngFilter::None:
        std::memcpy(out, row, n);
        for (size_t i = 0; i < n; ++i)
            sum += magnitude(row[i]);
        break;
    case PngFilter::Sub:
        for (size_t i = 0; i < head; ++i)
            out[i] = row[i];
        for (size_t i = head; i < n; ++i)
            out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
        for (size_t i = 0; i < n; ++i)
            sum += magnitude(out[i]);
        break;
    case PngFilter::Up:
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<uint8_t>(row[i] - above[i]);
        for (size_t i = 0; i < n; ++i)
            sum += magnitude(out[i]);
        break;
    case PngFilter::Average:
        for (size_t i = 0; i < head; ++i)
            out[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
        for (size_t i = head; i < n; ++i)
            out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
        for (size_t i = 0; i < n; ++i)
            sum += magnitude(out[i]);
        break;
    case PngFilter::Paeth:
        for (size_t i = 0; i < head; ++i)
            out[i] = static_cast<uint8_t>(row[i] - above[i]);
        for (size_t i = head; i < n; ++i)
            out[i] = static_cast<uint8_t>(row[i] - paethPredictor(row[i - bpp], above[i], above[i - bpp]));
        for (size_t i = 0; i < n; ++i)
            sum += magnitude(out[i]);
        break;
    }
    return sum;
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
    // Each candidate is written into out and kept when it is the best so far;
    // the best one is written again at the end unless it was the last tried.
    PngFilter best = PngFilter::None;
    uint64_t bestSum = UINT64_MAX;
    for (PngFilter filter : {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Average, PngFilter::Paeth}) {
        const uint64_t sum = applyFilter(filter, row, above, n, bpp, out + 1);
        if (sum < bestSum) {
            bestSum = sum;
            best = filter;
        }
    }
    if (best != PngFilter::Paeth)
        applyFilter(best, row, above, n, bpp, out + 1);
    out[0] = static_cast<uint8_t>(best);
}

}  // namespace cli
