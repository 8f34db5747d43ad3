// Packed rows that are known to have landed where they belong.
//
// The packed-row writer seeks to the row's place and to its count's place
// without looking at either seek's result, so a failed seek would put bytes
// in the wrong place of a save that then reports success. This wrapper puts
// the file at the row's place first and checks, after the writer ran, that the
// file stands just behind the count entry; FLT_ERR_SEEK otherwise.
#pragma once

#include <cstdint>

#include "psd/packbits.h"

// psdWritePackedRow, checked.
int32_t psdWritePlacedRow(int32_t file, const uint8_t* packed, int32_t length, int32_t* dataPos,
                          int32_t* countPos, psd::PackedTotals* totals);
