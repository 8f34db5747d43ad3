/*
 * Leaves a zeroed table in the output, appends rows behind it while their lengths collect in
 * memory, then patches the table in one write. The order is begin, one append for each row
 * announced, then finish, which refuses a table with rows missing.
 */
#include "psd/packed_row_writer.h"

#include <climits>
#include <span>

#include "psd/psd_layout.h"
#include "psd/result.h"

namespace psd {

Result PackedRowWriter::begin(FieldWriter& out, uint32_t rowCount, uint32_t countBytes)
{
    out_ = &out;
    tableAt_ = out.position();
    rowCount_ = rowCount;
    countBytes_ = countBytes == 4 ? 4 : 2;
    rowsWritten_ = 0;
    const uint64_t table = uint64_t{rowCount} * countBytes_;
    if (table > SIZE_MAX || !counts_.allocate(table == 0 ? 1 : static_cast<size_t>(table)))
        return Result::NoMemory;
    out.zeros(table);
    return out.result();
}

Result PackedRowWriter::append(const uint8_t* packed, size_t length)
{
    const uint64_t most = countBytes_ == 2 ? uint64_t{kMaxPackedRowLength} : uint64_t{INT32_MAX};
    if (length > most)
        return Result::TooWide;
    if (rowsWritten_ >= rowCount_)
        return Result::Write;
    out_->bytes(std::span<const uint8_t>(packed, length));
    if (out_->failed())
        return out_->result();
    // The count is stored only after the row's bytes went out, so a failed row takes no entry. The
    // high byte goes first: length 300 in a 2-byte count becomes 1, 44.
    uint8_t* count = counts_.get() + size_t{rowsWritten_} * countBytes_;
    for (uint32_t i = 0; i < countBytes_; ++i)
        count[i] = static_cast<uint8_t>(length >> (8 * (countBytes_ - 1 - i)));
    ++rowsWritten_;
    return Result::Ok;
}

Result PackedRowWriter::finish()
{
    if (rowsWritten_ != rowCount_)
        return Result::Write;
    if (rowCount_ > 0)
        static_cast<void>(out_->patch(tableAt_, std::span<const uint8_t>(counts_.get(), size_t{rowCount_} * countBytes_)));
    counts_.reset();
    return out_->result();
}

}  // namespace psd
