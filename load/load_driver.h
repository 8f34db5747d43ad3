// The load driver's own operations, beside the exported fltLoad.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "filter/filter.h"
#include "psd/guards.h"
#include "psd/header.h"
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

// Reads the header and walks past the colour-mode data, the resources and the
// layer section to the image data: `compression` is its first word and
// `imageDataPos` the position just after it. FLT_SUCCESS, FLT_ERR_FORMAT for
// a width or height beyond what the header's version allows (before anything
// is sized from them), or FLT_ERR_READ.
int32_t psdLocateImageData(int32_t file, psd::FileHeader* header, int32_t* imageDataPos, uint16_t* compression);

// Sets the target's orientation, order, palette (indexed files: the 768 bytes
// at offset 30; bitmap files: white and black; gray and duotone below 16 bits:
// the gray ramp) and, at 16 bits, its range fields. FLT_SUCCESS, FLT_ERR_SEEK
// or FLT_ERR_READ (indexed palette); fltLoad frees the target on a failure.
int32_t psdPrepareTarget(int32_t file, const psd::FileHeader& header, BitmapHandle* target);

// Bytes a pixel takes in the decoder's row: the target's bytes, plus one for
// CMYK, whose fourth ink the converter reads before writing three bytes.
int32_t psdLoadBytesPerPixel(int32_t targetBitsPerPixel, uint16_t colourMode);

// The colour converter of a CMYK or Lab file and its parameter blocks,
// released in that order when the owner ends.
class LoadConverter {
public:
    LoadConverter() = default;
    LoadConverter(const LoadConverter&) = delete;
    LoadConverter& operator=(const LoadConverter&) = delete;
    ~LoadConverter();

    // Makes the converter to RGB for a CMYK or Lab file; for the other modes
    // there is nothing to make. FLT_SUCCESS, FLT_ERR_NO_MEMORY or the colour
    // library's report.
    int32_t create(uint16_t colourMode);
    // The converter, or null when the file's mode needs none.
    ClrConverter* get() const { return converter_; }

private:
    // The converter is freed in the destructor's body, before these blocks.
    psd::KernelBlock<ClrGeneralBlock> general_;
    psd::KernelBlock<ClrCmykBlock> cmykBlock_;
    psd::KernelBlock<ClrLabBlock> labBlock_;
    ClrConverter* converter_ = nullptr;
};

// fltLoad: checks the request, stages the file when it is not on a fixed
// disk, reads the header, prepares the target's palette and range fields,
// makes the colour converter for CMYK and Lab files, and then decodes the
// merged image or loads one layer and delivers its rows.
