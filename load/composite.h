// Decoding of the merged (composite) image, row by row, into the caller's
// row callback. Called by the load driver once the file is open, the header
// read, the target prepared and, for CMYK and Lab, the converter made.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "psd/header.h"
#include "toolkit/toolkit.h"

struct CompositeRequest {
    int32_t file;
    psd::FileHeader header;     // channels clamped
    int32_t imageDataPos;       // just after the compression word
    uint16_t compression;       // 0 raw; anything else PackBits
    int32_t bytesPerPixel;      // (target bits + 7) / 8, plus 1 for CMYK
    BitmapHandle* target;
    ClrConverter* converter;    // CMYK and Lab files only
    const LoadCall* call;       // rowCallback, callbackInfo, callbackData
};

// Delivers every row of the target's height. Returns FLT_SUCCESS or the
// first failure. Never frees the target; the driver does that on failure.
int32_t psdDecodeComposite(const CompositeRequest& request);
