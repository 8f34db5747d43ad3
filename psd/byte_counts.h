// The byte-count tables of PackBits image data: the packed length of every
// row of a channel, in row order, in front of the packed rows; entries of 2
// bytes in PSD files (version 1), 4 bytes in PSB files (version 2),
// big-endian and unsigned.
//
// Also what a table may claim: a row of n bytes takes at least
// minPackedRowBytes(n) = 2 x ceil(n / 128) packed bytes (psd/limits.h). A
// row may end early (its missing bytes decode as zeros), but counts that add
// up to less than every row's least cannot be the image: a table of zeros
// would make a few bytes of file decode, at length, into a huge black image.
#pragma once

#include <cstdint>

#include "psd/byte_source.h"
#include "psd/limits.h"
#include "psd/memory.h"
#include "psd/result.h"

namespace psd {

constexpr uint32_t byteCountSize(uint16_t version)
{
    return version == 2 ? 4 : 2;
}

// Whether byte counts adding up to `total` can encode `rows` rows of
// `rowBytes` bytes (rows <= 300,000, so the product fits).
constexpr bool plausiblePackedTotal(uint64_t total, uint64_t rows, uint64_t rowBytes)
{
    return total >= rows * minPackedRowBytes(rowBytes);
}

// Adds up the `rows` entries (of `entrySize` bytes) of the table at `begin`,
// reading it 64 KiB at a time. When `index` is given, it gets the running
// sum before every `every`-th row (rows 0, every, 2 x every, ...: one entry
// per started group). Result::Ok; Result::Read when the table is not all
// in the source; the source's code for a failed read; Result::NoMemory.
Result sumByteCounts(ByteSource& source, uint64_t begin, uint32_t rows, uint32_t entrySize, uint64_t* total,
                      Array<uint64_t>* index = nullptr, uint32_t every = 0);

}  // namespace psd
