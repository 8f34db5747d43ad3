// PackBits, the run-length code of PSD image rows.
//
// A packet is a header byte h and its data: h 0..127 is followed by h + 1
// literal bytes; h 128..255 by one byte repeated 257 - h times.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psd/guards.h"

namespace psd {

// Decodes packets from the packedLength bytes at `packed` and writes exactly
// `count` bytes, the k-th to out[k * stride]. A packet that runs past the row
// is cut; packed bytes left after the row is full are ignored. When the packed
// bytes run out first, the remaining places are set to zero. Never reads past
// packedLength; never writes outside the count places.
void unpackRow(const uint8_t* packed, size_t packedLength, uint8_t* out, size_t count, size_t stride);

// Encodes n bytes of `row` into `packed`, which holds at least 2n bytes (2 for
// n = 0), and returns the packed length, at most n + ceil(n / 127).
size_t packRow(const uint8_t* row, size_t n, uint8_t* packed);

// The two running totals the layer-section writer keeps.
struct PackedTotals {
    uint32_t channel = 0;  // packed bytes of the current channel
    uint32_t section = 0;  // bytes written after the section-length field
};

// Writes `length` packed bytes at dataPos and their 2-byte big-endian count at
// countPos; advances dataPos by length, countPos by 2 and the totals (when
// given) by length. Leaves the file just after the count. FLT_ERR_WRITE on a
// short write; FLT_ERR_SEEK when a seek does not reach its position (nothing
// is written there; a failed seek to the count leaves countPos as it was);
// FLT_ERR_TOO_WIDE when length does not fit the 16-bit count.
int32_t writePackedRow(int32_t file, const uint8_t* packed, int32_t length, int32_t* dataPos, int32_t* countPos,
                       PackedTotals* totals);

// Allocates a 2n-byte packing buffer, packs the n bytes of `row`, writes the
// packed row with writePackedRow and frees the buffer, on every path.
int32_t packAndWriteRow(int32_t file, const uint8_t* row, int32_t n, int32_t* dataPos, int32_t* countPos,
                        PackedTotals* totals);

// Packed rows written in file order: the rows go one after another behind
// the room left for their byte-count table, the counts are kept in memory,
// and the table is written once, by finish(). The file then holds what
// writePackedRow gives row by row, with a few large writes instead of two
// seeks and two small writes a row.
class PackedRowWriter {
public:
    PackedRowWriter() = default;
    PackedRowWriter(const PackedRowWriter&) = delete;
    PackedRowWriter& operator=(const PackedRowWriter&) = delete;

    // The table of rowCount entries starts at tablePos, the rows right after
    // it; the file is left at the first row. FLT_ERR_NO_MEMORY, FLT_ERR_WRITE
    // when the rows would start beyond a 32-bit position, FLT_ERR_SEEK.
    int32_t begin(int32_t file, int32_t tablePos, int32_t rowCount);
    // The next row's packed bytes. FLT_ERR_TOO_WIDE when length does not fit
    // the 16-bit count, FLT_ERR_WRITE on a short write or past the table.
    int32_t append(const uint8_t* packed, size_t length);
    // Writes the table and leaves the file just after the last row.
    int32_t finish();

    // Packed bytes appended so far.
    uint32_t dataBytes() const { return dataBytes_; }

private:
    int32_t file_ = -1;
    int32_t tablePos_ = 0;
    int32_t rowCount_ = 0;
    int32_t rowsWritten_ = 0;
    int64_t dataPos_ = 0;
    uint32_t dataBytes_ = 0;
    KernelBlock<uint8_t> counts_;  // the table, big-endian, as it goes to the file
};

}  // namespace psd
