// The load driver's own operations, beside the exported fltLoad.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "filter/filter.h"

// The name buffer holds a path of the platform's longest length with its NUL;
// a longer fileName is refused with FLT_ERR_FILE_NAME_TOO_LONG.
#ifdef PATH_MAX
inline constexpr size_t kLoadNameCapacity = PATH_MAX;
#else
inline constexpr size_t kLoadNameCapacity = 4096;
#endif

// 1 when krnBitmapGetRowSegment moved the row's bytesPerLine bytes, else 0.
int32_t psdGetBitmapRow(BitmapHandle* bitmap, uint8_t* buffer, int32_t row);
