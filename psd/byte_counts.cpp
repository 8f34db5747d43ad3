/*
 * Adds up a table of packed row lengths block by block and can note the running sum at the start
 * of each group of rows. The table's extent is checked against the source before memory is
 * reserved for it.
 */
#include "psd/byte_counts.h"

#include <algorithm>

#include "psd/byte_order.h"
#include "psd/guards.h"
#include "psd/try_result.h"

namespace psd {

namespace {

constexpr size_t kTableBlock = 64 * 1024;

}  // namespace

int32_t sumByteCounts(ByteSource& source, uint64_t begin, uint32_t rows, uint32_t entrySize, uint64_t* total,
                      KernelArray<uint64_t>* index, uint32_t every)
{
    const uint64_t tableBytes = uint64_t{rows} * entrySize;
    if (!source.contains(begin, tableBytes))
        return FLT_ERR_READ;
    // Rounds up, so a last partial group gets its entry: 10 rows with `every` 4 need 3.
    if (index && every > 0 && !index->reserveMore((rows + every - 1) / every))
        return FLT_ERR_NO_MEMORY;
    KernelBlock<uint8_t> block;
    if (!block.allocate(static_cast<size_t>(std::min<uint64_t>(kTableBlock, std::max<uint64_t>(tableBytes, 1)))))
        return FLT_ERR_NO_MEMORY;
    const uint32_t perBlock = static_cast<uint32_t>(block.size() / entrySize);
    uint64_t sum = 0;
    for (uint32_t row = 0; row < rows;) {
        const uint32_t n = std::min(perBlock, rows - row);
        PSD_TRY(source.read(begin + uint64_t{row} * entrySize, {block.get(), size_t{n} * entrySize}));
        const uint8_t* p = block.get();
        for (uint32_t i = 0; i < n; ++i, p += entrySize) {
            // Pushed before the row is added, so an entry is the offset of its group's first row:
            // lengths 5, 7, 3 with `every` 2 give 0 and 12, total 15.
            if (index && every > 0 && (row + i) % every == 0 && !index->push(sum))
                return FLT_ERR_NO_MEMORY;
            sum += entrySize == 4 ? getU32(p) : getU16(p);
        }
        row += n;
    }
    *total = sum;
    return FLT_SUCCESS;
}

}  // namespace psd
