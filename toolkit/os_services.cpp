// Operating-system services for the loader's staging: is a file on a fixed
// local disk, and a private temporary file.
#include "toolkit/kernel_internal.h"

extern "C" {

int32_t osIsOnFixedDisk(const char*)
{
    return 1;  // not built yet
}

void osForceNotFixedDisk(int32_t) {}

int32_t osCreateTempFile(const char*, char*, size_t)
{
    return FLT_ERR_CREATE;  // not built yet
}

int32_t osRemoveFile(const char*)
{
    return FLT_ERR_OPEN;  // not built yet
}

}  // extern "C"
