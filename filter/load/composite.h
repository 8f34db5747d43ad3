// Decoding of the merged (composite) image, row by row, into the caller's
// row callback. Called by the load driver once the file is open, the header
// read, the target prepared and, for CMYK and Lab, the converter made.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "filter/header.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "toolkit/toolkit.h"

struct CompositeRequest {
    psd::ByteSource* source = nullptr;
    filter::FileHeader header{};          // channels clamped
    psd::MergedImage merged;           // the compression word and the data after it
    int32_t bytesPerPixel = 0;         // (target bits + 7) / 8, plus 1 for CMYK
    BitmapHandle* target = nullptr;
    ClrConverter* converter = nullptr;  // CMYK and Lab files only
    const LoadCall* call = nullptr;     // rowCallback, callbackInfo, callbackData
    uint32_t threads = 1;               // threads that may decode, the calling thread among them
};

// Delivers every row of the target's height, in order, on the calling
// thread. Returns FLT_SUCCESS or the first failure (the rows before the
// failing one are delivered). Never frees the target; the driver does that
// on failure.
int32_t psdDecodeComposite(const CompositeRequest& request);
