// Limits of the format and of what a reader accepts, in one place.
#pragma once

#include <cstdint>

namespace psd {

// The widest and tallest image each version of the format allows: PSD
// (version 1) 30,000, PSB (version 2) 300,000. A header beyond them is not
// a file Photoshop writes and is refused before anything is allocated.
inline constexpr uint32_t kMaxSideVersion1 = 30000;
inline constexpr uint32_t kMaxSideVersion2 = 300000;

constexpr uint32_t maxSide(uint16_t version)
{
    return version == 2 ? kMaxSideVersion2 : kMaxSideVersion1;
}

// Layer records a layer information part may hold: the count is a signed
// 16-bit field.
inline constexpr uint32_t kMaxLayerCount = 32768;

}  // namespace psd
