#include "psd/packbits.h"

#include <bit>
#include <cstring>

namespace psd {

namespace {

constexpr size_t kMaxLiteral = 127;     // bytes of one literal packet
constexpr size_t kMaxRunExtra = 126;    // equal bytes after the first one of a repeat packet
constexpr size_t kLongestPacket = 129;  // output bytes of header 128

// Contiguous output: literals are one memcpy, runs one memset. While at least
// a whole packet's worth of row and input is left, the copy is of a fixed
// size the compiler inlines; bytes it writes beyond the packet lie inside the
// row and are written again by the packets that follow (or the zero fill).
void unpackContiguous(const uint8_t* packed, size_t packedLength, uint8_t* out, size_t count)
{
    size_t in = 0;
    size_t written = 0;
    while (written < count && in < packedLength) {
        const size_t header = packed[in++];
        const size_t left = count - written;
        if (header >= 128) {
            if (in == packedLength)
                break;
            const uint8_t value = packed[in++];
            const size_t n = 257 - header;
            if (left >= kLongestPacket) {
                std::memset(out + written, value, kLongestPacket);
                written += n;
            } else {
                const size_t cut = n < left ? n : left;
                std::memset(out + written, value, cut);
                written += cut;
            }
        } else {
            const size_t n = header + 1;
            const size_t available = packedLength - in;
            if (left >= kMaxLiteral + 1 && available >= kMaxLiteral + 1) {
                std::memcpy(out + written, packed + in, kMaxLiteral + 1);
                in += n;
                written += n;
            } else {
                size_t cut = n < left ? n : left;
                if (cut > available)
                    cut = available;
                std::memcpy(out + written, packed + in, cut);
                in += cut;
                written += cut;
            }
        }
    }
    if (written < count)
        std::memset(out + written, 0, count - written);
}

void unpackStrided(const uint8_t* packed, size_t packedLength, uint8_t* out, size_t count, size_t stride)
{
    size_t in = 0;
    size_t written = 0;
    uint8_t* place = out;
    while (written < count && in < packedLength) {
        const size_t header = packed[in++];
        const size_t left = count - written;
        size_t n = 0;
        if (header >= 128) {
            if (in == packedLength)
                break;
            const uint8_t value = packed[in++];
            n = 257 - header;
            if (n > left)
                n = left;
            for (size_t k = 0; k < n; ++k, place += stride)
                *place = value;
        } else {
            n = header + 1;
            if (n > left)
                n = left;
            if (n > packedLength - in)
                n = packedLength - in;
            const uint8_t* source = packed + in;
            for (size_t k = 0; k < n; ++k, place += stride)
                *place = source[k];
            in += n;
        }
        written += n;
    }
    for (; written < count; ++written, place += stride)
        *place = 0;
}

// Eight bytes from p, the first in the low byte.
inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// The first position j >= i where a repeat packet starts: row[j], row[j + 1]
// and row[j + 2] are equal and all in the row. n when there is none.
size_t findRunStart(const uint8_t* row, size_t i, size_t n)
{
    constexpr uint64_t kLow = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    size_t j = i;
    // Eight candidate positions at a time: a zero byte of (a ^ b) | (a ^ c)
    // marks a position equal to its two successors. The lowest flagged byte
    // is always a real zero (borrows only run towards higher bytes).
    while (j + 10 <= n) {
        const uint64_t a = load64(row + j);
        const uint64_t v = (a ^ load64(row + j + 1)) | (a ^ load64(row + j + 2));
        const uint64_t zero = (v - kLow) & ~v & kHigh;
        if (zero != 0)
            return j + static_cast<size_t>(std::countr_zero(zero)) / 8;
        j += 8;
    }
    for (; j + 2 < n; ++j) {
        if (row[j] == row[j + 1] && row[j] == row[j + 2])
            return j;
    }
    return n;
}

// How many bytes after p[0] equal it, at most `limit` (at least 2, which the
// caller has seen). Eight bytes at a time; p[limit] is the last byte looked at.
size_t runExtent(const uint8_t* p, size_t limit)
{
    const uint64_t pattern = uint64_t{p[0]} * 0x0101010101010101ull;
    size_t r = 2;
    while (r + 8 <= limit) {
        const uint64_t differ = load64(p + r + 1) ^ pattern;
        if (differ != 0)
            return r + static_cast<size_t>(std::countr_zero(differ)) / 8;
        r += 8;
    }
    while (r < limit && p[r + 1] == p[0])
        ++r;
    return r;
}

// Literal packets for `length` bytes from `source`: as many of 127 bytes as
// fit, then the rest.
inline size_t emitLiterals(const uint8_t* source, size_t length, uint8_t* packed)
{
    size_t out = 0;
    while (length > 0) {
        const size_t m = length < kMaxLiteral ? length : kMaxLiteral;
        packed[out++] = static_cast<uint8_t>(m - 1);
        std::memcpy(packed + out, source, m);
        out += m;
        source += m;
        length -= m;
    }
    return out;
}

}  // namespace

void unpackRow(const uint8_t* packed, size_t packedLength, uint8_t* out, size_t count, size_t stride)
{
    if (stride == 1)
        unpackContiguous(packed, packedLength, out, count);
    else
        unpackStrided(packed, packedLength, out, count, stride);
}

// A position starts a repeat packet when it and the next two bytes are equal;
// every other byte joins the pending literal. The pending literal is always a
// stretch of the row itself, so it is copied straight from there.
size_t packRow(const uint8_t* row, size_t n, uint8_t* packed)
{
    size_t out = 0;
    size_t i = 0;
    while (i < n) {
        const size_t j = findRunStart(row, i, n);
        out += emitLiterals(row + i, j - i, packed + out);
        if (j == n)
            break;
        const uint8_t value = row[j];
        const size_t limit = n - 1 - j < kMaxRunExtra ? n - 1 - j : kMaxRunExtra;
        const size_t r = runExtent(row + j, limit);
        packed[out++] = static_cast<uint8_t>(256 - r);
        packed[out++] = value;
        i = j + r + 1;
    }
    return out;
}

}  // namespace psd
