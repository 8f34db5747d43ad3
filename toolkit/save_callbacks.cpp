// The callbacks a host passes to fltSave: prepare a readable copy of a
// bitmap at the save depth, hand out its rows, release what was prepared.
#include "toolkit/kernel_internal.h"

extern "C" {

int32_t krnSavePrepare(BitmapHandle*, BitmapHandle**, int32_t, uint32_t*, uint8_t**, int32_t, uint32_t, uint32_t,
                       SavePalette**)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}

int32_t krnSaveRow(BitmapHandle*, BitmapHandle*, uint8_t*, int32_t, int32_t, uint32_t, uint32_t, uint32_t,
                   SavePalette*)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}

void krnSaveRelease(BitmapHandle*, BitmapHandle**, uint32_t*, uint8_t**, SavePalette**) {}

}  // extern "C"
