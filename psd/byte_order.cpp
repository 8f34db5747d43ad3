/*
 * Encodes a 16- or 32-bit value big-endian in a stack buffer and writes it in one call; a short
 * count gives FLT_ERR_WRITE.
 */
#include "psd/byte_order.h"

#include "toolkit/toolkit.h"

namespace psd {

int32_t writeU16(int32_t file, uint16_t value)
{
    uint8_t bytes[2];
    putU16(bytes, value);
    return krnFileWrite(file, bytes, 2) == 2 ? FLT_SUCCESS : FLT_ERR_WRITE;
}

int32_t writeU32(int32_t file, uint32_t value)
{
    uint8_t bytes[4];
    putU32(bytes, value);
    return krnFileWrite(file, bytes, 4) == 4 ? FLT_SUCCESS : FLT_ERR_WRITE;
}

}  // namespace psd
