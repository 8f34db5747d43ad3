// The file header as the filter's entry points judge it: the fields as
// stored (the channel count signed), the channel count clamped as the
// filter has always clamped it, and the colour-mode data's length.
#pragma once

#include <cstdint>

#include "psd/document.h"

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

// The header of located sections (SectionMap::headerRead), clamped.
FileHeader fileHeaderOf(const SectionMap& sections);

// The first 30 bytes of a file (the header and the colour-mode-data length),
// decoded and clamped; never fails.
FileHeader decodeHeader(const uint8_t (&bytes)[30]);

// Reads the 30 bytes at offset 0 of a kernel file. FLT_SUCCESS or FLT_ERR_READ.
int32_t readHeader(int32_t file, FileHeader* header);

bool hasSignature(const FileHeader& header);

}  // namespace psd
