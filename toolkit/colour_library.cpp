// Colour library: CMYK and Lab rows to RGB.
#include "toolkit/kernel_internal.h"

extern "C" {

int32_t clrConverterCreate(ClrConverter**, int32_t, int32_t, const ClrParameters*)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}

int32_t clrConvert(ClrConverter*, const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}

void clrConverterFree(ClrConverter*) {}

}  // extern "C"
