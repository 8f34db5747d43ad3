// Placeholder until the merged-image decoder lands.
#include "load/composite.h"

int32_t psdDecodeComposite(const CompositeRequest&)
{
    return FLT_ERR_UNSUPPORTED;
}
