// The first 30 bytes of a PSD file: the file header and the colour-mode-data
// length, decoded from big-endian.
#pragma once

#include <cstdint>

namespace psd {

struct FileHeader {
    uint8_t signature[4];
    uint16_t version;
    int16_t storedChannels;   // as stored, signed
    int16_t channels;         // clamped: above 5 with CMYK becomes 5, otherwise above 4 becomes 4
    uint32_t height;
    uint32_t width;
    uint16_t depth;           // bits per channel sample
    uint16_t colourMode;
    uint32_t colourModeLength;
};

// Decodes and clamps; never fails.
FileHeader decodeHeader(const uint8_t (&bytes)[30]);

// Seeks to offset 0 and reads the 30 bytes. FLT_SUCCESS or FLT_ERR_READ.
int32_t readHeader(int32_t file, FileHeader* header);

bool hasSignature(const FileHeader& header);

}  // namespace psd
