// fltLoad: decodes the merged image or one layer, row by row.
#include "filter/filter.h"

extern "C" int32_t fltLoad(LoadCall*)
{
    return FLT_ERR_UNSUPPORTED;  // not built yet
}
