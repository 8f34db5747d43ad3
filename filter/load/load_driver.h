// The load driver's own operations, beside the exported fltLoad.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "filter/filter.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "filter/header.h"
#include "toolkit/toolkit.h"

// The name buffer holds a path of the platform's longest length with its NUL;
// a longer fileName is refused with FLT_ERR_FILE_NAME_TOO_LONG.
#ifdef PATH_MAX
inline constexpr size_t kLoadNameCapacity = PATH_MAX;
#else
inline constexpr size_t kLoadNameCapacity = 4096;
#endif

// 1 when krnBitmapGetRowSegment moved the row's bytesPerLine bytes, else 0.
int32_t psdGetBitmapRow(BitmapHandle* bitmap, uint8_t* buffer, int32_t row);

// The steps fltLoad takes once the file is open, in the order it takes them.
// The merged-image tests run the decoder through these same steps.

// What a load knows of its file before it decodes anything.
struct LoadedFile {
    psd::SectionMap sections;
    filter::FileHeader header;     // channels clamped
    psd::MergedImage merged;    // the compression word, and the data after it to the end of the file
};

// Reads the header and locates the sections and the merged image's
// compression word through the file's byte source. FLT_SUCCESS;
// FLT_ERR_FORMAT for a width or height beyond what the header's version
// allows (before anything is sized from them); FLT_ERR_READ for a header, a
// section length or a compression word the file does not hold (a seek the
// kernel refuses counts as such).
int32_t psdLocateImageData(psd::ByteSource& source, LoadedFile* file);

// Sets the target's orientation, order, palette (indexed files: the 768 bytes
// at offset 30; bitmap files: white and black; gray and duotone below 16 bits:
// the gray ramp) and, at 16 bits, its range fields. FLT_SUCCESS, FLT_ERR_SEEK
// or FLT_ERR_READ (indexed palette); fltLoad frees the target on a failure.
int32_t psdPrepareTarget(psd::ByteSource& source, const filter::FileHeader& header, BitmapHandle* target);

// Bytes a pixel takes in the decoder's row: the target's bytes, plus one for
// CMYK, whose fourth ink the converter reads before writing three bytes.
int32_t psdLoadBytesPerPixel(int32_t targetBitsPerPixel, uint16_t colourMode);

// The threads one load may decode on: what the host allows through
// krnSetWorkerThreads (1, the calling thread alone, unless it says more).
uint32_t psdLoadThreads();

// The flags of row `row` of `rows` delivered rows: FLT_ROW_FLAGS, with
// FLT_ROW_FIRST on the first row and FLT_ROW_LAST on the last.
int32_t psdRowFlags(int32_t row, int32_t rows);

// fltLoad: checks the request, stages the file when it is not on a fixed
// disk, reads the header, prepares the target's palette and range fields,
// makes the colour converter for CMYK and Lab files (psd::ColourConverter),
// and then decodes the merged image or loads one layer and delivers its rows.
