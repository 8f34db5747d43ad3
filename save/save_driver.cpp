// fltSave: writes a bitmap, optionally with layers, as a PSD file.
#include "filter/filter.h"

extern "C" int32_t fltSave(SaveCall*)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}
