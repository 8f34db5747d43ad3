#include "psd/resolution.h"

#include <cstring>

#include "psd/byte_order.h"
#include "psd/psd_layout.h"
#include "toolkit/toolkit.h"

namespace psd {

namespace {

// 2.54 as the nearest float, 2.5399999618530273: the factor files have
// always been converted with, so that 50 pixels per centimetre reads as 126.
constexpr double kCentimetresPerInch = static_cast<double>(2.54f);

// Signature, id, name length byte and data-size field of a resource block.
constexpr int64_t kBlockFixedBytes = 4 + 2 + 1 + 4;

}  // namespace

bool pixelsPerInch(uint16_t integerPart, uint16_t unit, int32_t* value)
{
    switch (unit) {
    case kUnitPixelsPerInch:
        *value = integerPart;
        return true;
    case kUnitPixelsPerCentimetre:
        // A 16-bit integer times a 24-bit mantissa is exact in a double, and
        // at most 166,458, so the truncation is always in range.
        *value = static_cast<int32_t>(static_cast<double>(integerPart) * kCentimetresPerInch);
        return true;
    default:
        return false;
    }
}

int32_t readImageResources(int32_t file, FileInfo* fileInfo)
{
    uint32_t sectionLength = 0;
    if (readU32(file, &sectionLength) != FLT_SUCCESS)
        return FLT_ERR_READ;
    if (static_cast<int32_t>(sectionLength) < 0)
        return FLT_ERR_READ;
    int64_t remaining = sectionLength;
    while (remaining > 0) {
        if (remaining < kMinResourceBlock)
            return FLT_ERR_READ;
        uint8_t signature[4];
        uint16_t id = 0;
        uint8_t nameLength = 0;
        if (krnFileRead(file, signature, 4) != 4 || readU16(file, &id) != FLT_SUCCESS ||
            krnFileRead(file, &nameLength, 1) != 1)
            return FLT_ERR_READ;
        // The length byte and the name together take an even number of bytes.
        const uint32_t nameSkip = nameLength % 2 == 1 ? nameLength : nameLength + 1u;
        remaining -= kBlockFixedBytes + nameSkip;
        if (remaining < 0)
            return FLT_ERR_READ;
        if (!skipForward(file, nameSkip))
            return FLT_ERR_READ;
        uint32_t storedSize = 0;
        if (readU32(file, &storedSize) != FLT_SUCCESS)
            return FLT_ERR_READ;
        const int64_t dataSize = int64_t{storedSize} + (storedSize & 1u);
        if (dataSize > remaining)
            return FLT_ERR_READ;
        remaining -= dataSize;
        if (std::memcmp(signature, kResourceSignature, 4) == 0 && id == kResolutionResourceId &&
            dataSize >= kResolutionDataSize) {
            if (const int32_t result = psdReadResolution(file, fileInfo, static_cast<int32_t>(dataSize));
                result != FLT_SUCCESS)
                return result;
            // Later blocks are not looked at.
            return skipForward(file, static_cast<uint32_t>(remaining)) ? FLT_SUCCESS : FLT_ERR_READ;
        }
        if (!skipForward(file, static_cast<uint32_t>(dataSize)))
            return FLT_ERR_READ;
    }
    return FLT_SUCCESS;
}

}  // namespace psd

int32_t psdReadResolution(int32_t file, FileInfo* fileInfo, int32_t blockSize)
{
    // Horizontal resolution (16.16 fixed point), its unit, the width unit;
    // then the same three for the vertical resolution. Only the integer
    // parts are kept; the display units are not used.
    int32_t* const targets[2] = {&fileInfo->xResolution, &fileInfo->yResolution};
    for (int32_t* target : targets) {
        uint32_t fixed = 0;
        uint16_t unit = 0;
        uint16_t displayUnit = 0;
        if (psd::readU32(file, &fixed) != FLT_SUCCESS || psd::readU16(file, &unit) != FLT_SUCCESS)
            return FLT_ERR_READ;
        int32_t value = 0;
        if (psd::pixelsPerInch(static_cast<uint16_t>(fixed >> 16), unit, &value))
            *target = value;
        if (psd::readU16(file, &displayUnit) != FLT_SUCCESS)
            return FLT_ERR_READ;
    }
    if (blockSize > psd::kResolutionDataSize &&
        !psd::skipForward(file, static_cast<uint32_t>(blockSize - psd::kResolutionDataSize)))
        return FLT_ERR_READ;
    return FLT_SUCCESS;
}
