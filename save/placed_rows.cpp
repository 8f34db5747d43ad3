#include "save/placed_rows.h"

#include "filter/filter.h"
#include "toolkit/toolkit.h"

int32_t psdWritePlacedRow(int32_t file, const uint8_t* packed, int32_t length, int32_t* dataPos,
                          int32_t* countPos, psd::PackedTotals* totals)
{
    if (krnFileSeek(file, *dataPos, KRN_SEEK_SET) != *dataPos)
        return FLT_ERR_SEEK;
    const int32_t result = psdWritePackedRow(file, packed, length, dataPos, countPos, totals);
    if (result != FLT_SUCCESS)
        return result;
    // The count table lies before the rows, so a count written anywhere but
    // at its entry leaves the file elsewhere.
    return krnFileSeek(file, 0, KRN_SEEK_CUR) == *countPos ? FLT_SUCCESS : FLT_ERR_SEEK;
}
