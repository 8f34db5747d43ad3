// Image library: merging 8-bit planes into colour bitmaps, splitting them
// back, inverting samples.
#include "toolkit/kernel_internal.h"

extern "C" {

int32_t imgMergePlanes(BitmapHandle*, BitmapHandle* const*, int32_t, int32_t)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}

int32_t imgSplitPlanes(const BitmapHandle*, BitmapHandle*, int32_t, int32_t)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}

int32_t imgInvert(BitmapHandle*)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}

}  // extern "C"
