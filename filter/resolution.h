// The resolution resource (1005) of a file turned into the pixels per inch
// fltInfo reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/filter.h"

// The stored integer part of a resolution, in its unit, as pixels per inch.
// Unit 1 (pixels per inch) gives the value itself; unit 2 (pixels per
// centimetre) gives value x 2.54 truncated, with 2.54 taken as the float
// nearest to it and the product formed exactly, so 50 gives 126. Any other
// unit: false, and the caller keeps its value.
bool psdPixelsPerInch(uint16_t integerPart, uint16_t unit, int32_t* value);

// Sets fileInfo's xResolution and yResolution from the first `available`
// bytes of a resolution resource's data: the horizontal resolution when its
// value and unit are among them, then the vertical one likewise, each only
// for units 1 and 2. FLT_SUCCESS when the 16 bytes of the resource were all
// there, FLT_ERR_READ otherwise (what was there is applied all the same).
int32_t psdApplyResolution(const uint8_t* data, size_t available, FileInfo* fileInfo);

// Reads a resolution resource's data from a kernel file standing at its
// first byte; blockSize is the data size rounded up to even, at least 16.
// Sets xResolution and yResolution for units 1 and 2 and leaves the file at
// the end of the block. FLT_SUCCESS or FLT_ERR_READ.
int32_t psdReadResolution(int32_t file, FileInfo* fileInfo, int32_t blockSize);
