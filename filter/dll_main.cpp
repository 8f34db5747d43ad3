#include "filter/filter.h"

// The shared-library loader's entry point. The filter keeps no state, so there
// is nothing to set up or tear down for any reason.
extern "C" int32_t DllMain(void*, uint32_t, void*)
{
    return 1;
}
