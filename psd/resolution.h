// The resolution resource of a PSD file: finding it among the image
// resources and turning its values into pixels per inch.
#pragma once

#include <cstdint>

#include "filter/filter.h"

namespace psd {

// The stored integer part of a resolution, in its unit, as pixels per inch.
// Unit 1 (pixels per inch) gives the value itself; unit 2 (pixels per
// centimetre) gives value x 2.54 truncated, with 2.54 taken as the float
// nearest to it and the product formed exactly, so 50 gives 126. Any other
// unit: false, and the caller keeps its value.
bool pixelsPerInch(uint16_t integerPart, uint16_t unit, int32_t* value);

// Walks the image-resource section, the file standing at its length field,
// and hands the first "8BIM" resource 1005 of at least 16 data bytes to
// psdReadResolution. Leaves the file at the end of the section.
// FLT_SUCCESS, or FLT_ERR_READ for a short read, a negative section length
// or a block that does not fit in what is left of the section.
int32_t readImageResources(int32_t file, FileInfo* fileInfo);

}  // namespace psd

// Reads a resolution resource's data, the file standing at its first byte;
// blockSize is the data size rounded up to even, at least 16. Sets
// xResolution and yResolution for units 1 and 2 and leaves the file at the
// end of the block. FLT_SUCCESS or FLT_ERR_READ.
int32_t psdReadResolution(int32_t file, FileInfo* fileInfo, int32_t blockSize);
