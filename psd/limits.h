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

// The last byte offset a file of each version reaches when written: a PSD
// file ends within 2 GiB, the size Photoshop allows it (readers take its
// offsets as signed 32-bit numbers); a PSB file is as large as its lengths
// allow.
constexpr uint64_t lastFilePosition(uint16_t version)
{
    return version == 2 ? uint64_t{INT64_MAX} : uint64_t{INT32_MAX};
}

// Layer records a layer information part may hold: the count is a signed
// 16-bit field.
inline constexpr uint32_t kMaxLayerCount = 32768;

// The most pixels (width x height) of one image or layer the tool and the
// public library decode unless told otherwise: 2^28, a 16,384 x 16,384 image,
// 1 GiB as 8-bit RGBA. Larger than any camera or scan a person works on, and
// as much as one load's layer planes may take within the kernel's allocation
// limit; far fewer than the 900 M pixels a 30,000 x 30,000 header can claim
// in a few bytes, as a decompression bomb does.
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;

// The fewest bytes a PackBits encoding of a row of `rowBytes` bytes takes:
// each packet covers at most 128 bytes and takes at least two. Byte counts
// below this for every row mean data that cannot be the image.
constexpr uint64_t minPackedRowBytes(uint64_t rowBytes)
{
    return 2 * ((rowBytes + 127) / 128);
}

}  // namespace psd
