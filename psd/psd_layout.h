// Constants of the Photoshop file layout: the header's offsets (the save
// path writes it so), colour modes, compression codes, resource ids. The
// records themselves are read and written through psd/record_layout.h.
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
inline constexpr uint16_t kVersion = 1;

// The header and the colour-mode-data length, read and written in one call.
inline constexpr int32_t kHeaderBlockSize = 30;
inline constexpr int32_t kOffsetVersion = 4;
inline constexpr int32_t kOffsetChannels = 12;
inline constexpr int32_t kOffsetHeight = 14;
inline constexpr int32_t kOffsetWidth = 18;
inline constexpr int32_t kOffsetDepth = 22;
inline constexpr int32_t kOffsetColourMode = 24;
inline constexpr int32_t kOffsetColourModeLength = 26;
// An indexed file's palette: 256 red, 256 green, 256 blue values at offset 30.
inline constexpr int32_t kPaletteOffset = 30;
inline constexpr int32_t kPaletteSize = 768;

// The widest and tallest image PSD version 1 allows.
inline constexpr int32_t kMaxDimension = 30000;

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

enum Compression : uint16_t {
    kCompressionRaw = 0,
    kCompressionPackBits = 1,
    kCompressionZip = 2,            // one zlib stream
    kCompressionZipPrediction = 3,  // one zlib stream of rows stored as differences
};

// Image resources.
inline constexpr uint16_t kResolutionResourceId = 1005;  // 0x03ED
inline constexpr int32_t kResolutionDataSize = 16;
inline constexpr uint16_t kUnitPixelsPerInch = 1;
inline constexpr uint16_t kUnitPixelsPerCentimetre = 2;

// PackBits rows of a version 1 file: the byte count of a packed row is 16
// bits, which some readers take as signed, so a row is written packed to at
// most 32,767 bytes. (Rows of up to 32,511 bytes always pack so; the save
// path writes rows of at most 30,000.)
inline constexpr int32_t kMaxPackedRowLength = 32767;

}  // namespace psd
