// The file header as the filter's entry points judge it: the fields as
// stored (the channel count signed), the channel count clamped as the
// filter has always clamped it, and the colour-mode data's length.
#pragma once

#include <cstdint>

#include "psd/document.h"

namespace filter {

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
FileHeader fileHeaderOf(const psd::SectionMap& sections);

bool hasSignature(const FileHeader& header);

}  // namespace filter
