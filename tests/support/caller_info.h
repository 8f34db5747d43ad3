// The record a caller hands fltInfo, with every field marked beforehand, so
// that a test sees which fields the call wrote and which it left alone.
#pragma once

#include <cstdint>
#include <cstring>

#include "filter/filter.h"

namespace fixture {

// The mark of a field the call did not write.
inline constexpr int32_t kUntouched = -77;
inline constexpr char kCallerCompression[] = "caller's own compression text";

inline FileInfo callerInfo()
{
    FileInfo info{};
    info.format = kUntouched;
    info.width = kUntouched;
    info.height = kUntouched;
    info.bitsPerPixel = kUntouched;
    info.imageSize = 0xDEADBEEFu;
    std::memset(info.compression, 0, sizeof info.compression);
    std::memcpy(info.compression, kCallerCompression, sizeof kCallerCompression);
    info.infoFlagA = kUntouched;
    info.sixteenBitMarker = kUntouched;
    info.infoFlagB = kUntouched;
    info.xResolution = kUntouched;
    info.yResolution = kUntouched;
    info.layers = kUntouched;
    info.colourSpace = kUntouched;
    return info;
}

}  // namespace fixture
