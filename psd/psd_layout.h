// Constants of the Photoshop file layout: signatures, colour modes,
// compression codes, resource ids and units, the palette's place. The
// records themselves are read and written through psd/record_layout.h, and
// the limits on sides and counts stand in psd/limits.h.
//
// A file is five sections back to back: the 26-byte header, colour-mode
// data, image resources, layer-and-mask information, image data. The three
// middle sections start with a big-endian length of what follows it (the
// layer-and-mask section's 8 bytes long in version 2).
#pragma once

#include <cstdint>

namespace psd {

inline constexpr char kSignature[4] = {'8', 'B', 'P', 'S'};
inline constexpr char kResourceSignature[4] = {'8', 'B', 'I', 'M'};

// An indexed file's palette: 256 red, 256 green, 256 blue values right after
// the header and the colour-mode data's length.
inline constexpr int32_t kPaletteOffset = 30;
inline constexpr int32_t kPaletteSize = 768;

enum ColourMode : uint16_t {
    kModeBitmap = 0,
    kModeGrayscale = 1,
    kModeIndexed = 2,
    kModeRgb = 3,
    kModeCmyk = 4,
    kModeMultichannel = 7,
    kModeDuotone = 8,
    kModeLab = 9,
};

// The colour channels of a mode's pixels, first in the file's channel
// order: 1 (bitmap, grayscale, indexed, multichannel, duotone), 3 (RGB,
// Lab), 4 (CMYK); 0 for a mode the format does not name.
constexpr int colourChannelsOf(uint16_t mode)
{
    switch (mode) {
    case kModeBitmap:
    case kModeGrayscale:
    case kModeIndexed:
    case kModeMultichannel:
    case kModeDuotone:
        return 1;
    case kModeRgb:
    case kModeLab:
        return 3;
    case kModeCmyk:
        return 4;
    default:
        return 0;
    }
}

enum Compression : uint16_t {
    kCompressionRaw = 0,
    kCompressionPackBits = 1,
    kCompressionZip = 2,            // one zlib stream
    kCompressionZipPrediction = 3,  // one zlib stream of rows stored as differences
};

// Image resources.
inline constexpr uint16_t kResolutionResourceId = 1005;  // 0x03ED
inline constexpr uint16_t kUnitPixelsPerInch = 1;
inline constexpr uint16_t kUnitPixelsPerCentimetre = 2;

// PackBits rows of a version 1 file: the byte count of a packed row is 16
// bits, which some readers take as signed, so a row is written packed to at
// most 32,767 bytes. (Rows of up to 32,511 bytes always pack so; the save
// path writes rows of at most 30,000.)
inline constexpr int32_t kMaxPackedRowLength = 32767;

}  // namespace psd
