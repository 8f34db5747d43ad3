// fltInfo: describes a PSD file without decoding pixels.
#include "filter/filter.h"

extern "C" int32_t fltInfo(FileInfoCall*)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}
