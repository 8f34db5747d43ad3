/*
 * Writes a table of packed row lengths and the rows behind it, though the lengths are known only
 * as rows arrive. begin() reserves zeroed room, append() writes a row and notes its length in
 * memory, and finish() patches the table in once the row count matches.
 */
#include "psd/packed_row_writer.h"

#include <climits>
#include <span>

#include "filter/filter.h"
#include "psd/psd_layout.h"

namespace psd {

int32_t PackedRowWriter::begin(FieldWriter& out, uint32_t rowCount, uint32_t countBytes)
{
    out_ = &out;
    tableAt_ = out.position();
    rowCount_ = rowCount;
    countBytes_ = countBytes == 4 ? 4 : 2;
    rowsWritten_ = 0;
    const uint64_t table = uint64_t{rowCount} * countBytes_;
    if (table > SIZE_MAX || !counts_.allocate(table == 0 ? 1 : static_cast<size_t>(table)))
        return FLT_ERR_NO_MEMORY;
    out.zeros(table);
    return out.result();
}

int32_t PackedRowWriter::append(const uint8_t* packed, size_t length)
{
    const uint64_t most = countBytes_ == 2 ? uint64_t{kMaxPackedRowLength} : uint64_t{INT32_MAX};
    if (length > most)
        return FLT_ERR_TOO_WIDE;
    if (rowsWritten_ >= rowCount_)
        return FLT_ERR_WRITE;
    out_->bytes(std::span<const uint8_t>(packed, length));
    if (out_->failed())
        return out_->result();
    // Most significant byte first: a length of 300 in a 2-byte count is stored as 1, 44.
    uint8_t* count = counts_.get() + size_t{rowsWritten_} * countBytes_;
    for (uint32_t i = 0; i < countBytes_; ++i)
        count[i] = static_cast<uint8_t>(length >> (8 * (countBytes_ - 1 - i)));
    // Counted only after the bytes went out, so a failed row takes no place in the table.
    ++rowsWritten_;
    return FLT_SUCCESS;
}

int32_t PackedRowWriter::finish()
{
    if (rowsWritten_ != rowCount_)
        return FLT_ERR_WRITE;
    if (rowCount_ > 0)
        out_->patch(tableAt_, std::span<const uint8_t>(counts_.get(), size_t{rowCount_} * countBytes_));
    counts_.reset();
    return out_->result();
}

}  // namespace psd
