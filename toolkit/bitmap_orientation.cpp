// Reorientation of bitmaps in place.
#include "toolkit/kernel_internal.h"

extern "C" {

int32_t krnBitmapReorient(BitmapHandle*, BitmapHandle*, int32_t, int32_t)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}

}  // extern "C"
