#include "psd/header.h"

#include <cstring>

#include "psd/byte_order.h"
#include "psd/psd_layout.h"
#include "toolkit/toolkit.h"

namespace psd {

FileHeader decodeHeader(const uint8_t (&bytes)[30])
{
    FileHeader h{};
    std::memcpy(h.signature, bytes, 4);
    h.version = getU16(bytes + kOffsetVersion);
    h.storedChannels = getI16(bytes + kOffsetChannels);
    h.height = getU32(bytes + kOffsetHeight);
    h.width = getU32(bytes + kOffsetWidth);
    h.depth = getU16(bytes + kOffsetDepth);
    h.colourMode = getU16(bytes + kOffsetColourMode);
    h.colourModeLength = getU32(bytes + kOffsetColourModeLength);
    h.channels = h.storedChannels;
    if (h.channels > 5 && h.colourMode == kModeCmyk)
        h.channels = 5;
    else if (h.channels > 4)
        h.channels = 4;
    return h;
}

int32_t readHeader(int32_t file, FileHeader* header)
{
    uint8_t bytes[kHeaderBlockSize];
    krnFileSeek(file, 0, KRN_SEEK_SET);
    if (krnFileRead(file, bytes, kHeaderBlockSize) != kHeaderBlockSize)
        return FLT_ERR_READ;
    *header = decodeHeader(bytes);
    return FLT_SUCCESS;
}

bool hasSignature(const FileHeader& header)
{
    return std::memcmp(header.signature, kSignature, 4) == 0;
}

}  // namespace psd
