// PackBits image data as it is written: the byte-count table (the packed
// length of every row, 2 bytes each in version 1, 4 in version 2), then the
// packed rows in the table's order. The rows go to the file one after
// another behind room left for the table; the counts are kept in memory and
// the table is written once, by finish(). Each row is written once, in file
// order, with no seek between rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psd/field_writer.h"
#include "psd/guards.h"
#include "psd/memory.h"
#include "psd/result.h"

namespace psd {

class PackedRowWriter {
public:
    PackedRowWriter() = default;
    PackedRowWriter(const PackedRowWriter&) = delete;
    PackedRowWriter& operator=(const PackedRowWriter&) = delete;

    // A table of rowCount counts of countBytes each (4, or else 2:
    // byteCountSize of the file's version) at the writer's position, its
    // room filled with zeros until finish(); the rows follow.
    // Result::NoMemory, or the writer's error.
    Result begin(FieldWriter& out, uint32_t rowCount, uint32_t countBytes);
    // The next row's packed bytes. Result::TooWide when `length` does not
    // fit the count (a 2-byte count is read as signed by some readers: at
    // most 32,767); Result::Write past the table's last row or on a failed write.
    Result append(const uint8_t* packed, size_t length);
    // Writes the table, every row having been appended, and leaves the
    // writer after the last row. The writer's error.
    Result finish();

private:
    FieldWriter* out_ = nullptr;
    uint64_t tableAt_ = 0;
    uint32_t rowCount_ = 0;
    uint32_t countBytes_ = 2;
    uint32_t rowsWritten_ = 0;
    Block<uint8_t> counts_;  // the table, big-endian, as it goes to the file
};

}  // namespace psd
