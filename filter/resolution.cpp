#include "filter/resolution.h"

#include <algorithm>

#include "psd/byte_source.h"
#include "psd/field_reader.h"
#include "psd/psd_layout.h"
#include "psd/record_layout.h"
#include "toolkit/toolkit.h"
#include "psd/try_result.h"

namespace {

// 2.54 as the nearest float, 2.5399999618530273: the factor files have
// always been converted with, so that 50 pixels per centimetre reads as 126.
constexpr double kCentimetresPerInch = static_cast<double>(2.54f);

// The bytes of each half of the resource that set its resolution: the
// 16.16 value and its unit (the display unit after them is not used).
constexpr size_t kHorizontalBytes = 6;
constexpr size_t kVerticalBytes = 8 + 6;

}  // namespace

bool psdPixelsPerInch(uint16_t integerPart, uint16_t unit, int32_t* value)
{
    switch (unit) {
    case psd::kUnitPixelsPerInch:
        *value = integerPart;
        return true;
    case psd::kUnitPixelsPerCentimetre:
        // A 16-bit integer times a 24-bit mantissa is exact in a double, and
        // at most 166,458, so the truncation is always in range.
        *value = static_cast<int32_t>(static_cast<double>(integerPart) * kCentimetresPerInch);
        return true;
    default:
        return false;
    }
}

int32_t psdApplyResolution(const uint8_t* data, size_t available, FileInfo* fileInfo)
{
    uint8_t bytes[psd::kResolutionBytes] = {};
    std::copy_n(data, std::min<size_t>(available, sizeof bytes), bytes);
    psd::ReadBytes source(bytes, sizeof bytes);
    psd::FieldReader in(source, psd::Region{0, sizeof bytes});
    psd::ResolutionFields fields;
    psd::readResolutionFields(in, &fields);
    // Only the integer parts are kept; the fractions and display units are not used.
    int32_t value = 0;
    if (available >= kHorizontalBytes &&
        psdPixelsPerInch(static_cast<uint16_t>(fields.horizontal >> 16), fields.horizontalUnit, &value))
        fileInfo->xResolution = value;
    if (available >= kVerticalBytes &&
        psdPixelsPerInch(static_cast<uint16_t>(fields.vertical >> 16), fields.verticalUnit, &value))
        fileInfo->yResolution = value;
    return available >= sizeof bytes ? FLT_SUCCESS : FLT_ERR_READ;
}

int32_t psdReadResolution(int32_t file, FileInfo* fileInfo, int32_t blockSize)
{
    const int64_t start = krnFileSeek64(file, 0, KRN_SEEK_CUR);
    if (start < 0)
        return FLT_ERR_READ;
    uint8_t bytes[psd::kResolutionBytes] = {};
    const int32_t got = krnFileReadAt(file, start, bytes, static_cast<int32_t>(sizeof bytes));
    if (got < 0)
        return FLT_ERR_READ;
    PSD_TRY(psdApplyResolution(bytes, static_cast<size_t>(got), fileInfo));
    const int64_t end = start + std::max<int32_t>(blockSize, static_cast<int32_t>(sizeof bytes));
    return krnFileSeek64(file, end, KRN_SEEK_SET) == end ? FLT_SUCCESS : FLT_ERR_READ;
}
