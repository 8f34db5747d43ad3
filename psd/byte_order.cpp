#include "psd/byte_order.h"

#include <climits>

#include "toolkit/toolkit.h"

namespace psd {

bool seekAbsolute(int32_t file, int64_t position)
{
    if (position < 0 || position > INT32_MAX)
        return false;
    return krnFileSeek(file, static_cast<int32_t>(position), KRN_SEEK_SET) == position;
}

bool skipForward(int32_t file, uint32_t count)
{
    if (count == 0)
        return true;
    if (count > static_cast<uint32_t>(INT32_MAX))
        return false;
    return krnFileSeek(file, static_cast<int32_t>(count), KRN_SEEK_CUR) >= 0;
}

int32_t readU16(int32_t file, uint16_t* value)
{
    uint8_t bytes[2];
    if (krnFileRead(file, bytes, 2) != 2)
        return FLT_ERR_READ;
    *value = getU16(bytes);
    return FLT_SUCCESS;
}

int32_t readU32(int32_t file, uint32_t* value)
{
    uint8_t bytes[4];
    if (krnFileRead(file, bytes, 4) != 4)
        return FLT_ERR_READ;
    *value = getU32(bytes);
    return FLT_SUCCESS;
}

int32_t readI16(int32_t file, int16_t* value)
{
    uint16_t raw = 0;
    const int32_t result = readU16(file, &raw);
    *value = static_cast<int16_t>(raw);
    return result;
}

int32_t readI32(int32_t file, int32_t* value)
{
    uint32_t raw = 0;
    const int32_t result = readU32(file, &raw);
    *value = static_cast<int32_t>(raw);
    return result;
}

}  // namespace psd
