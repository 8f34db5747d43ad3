/*
 * Turns the first 30 bytes of a file into the FileHeader that the entry points judge. readHeader
 * fetches the bytes, decodeHeader runs the section parser over them in memory, and fileHeaderOf
 * copies the fields and clamps the channel count. Signature and version are not checked on the
 * way, so a caller must do that before relying on the rest.
 */
#include "psd/header.h"

#include <cstring>

#include "psd/psd_layout.h"
#include "toolkit/toolkit.h"

namespace psd {

namespace {

// The header and the colour-mode-data length.
constexpr int32_t kHeaderBlockBytes = 30;

}  // namespace

FileHeader fileHeaderOf(const SectionMap& sections)
{
    const Header& stored = sections.header;
    FileHeader h{};
    std::memcpy(h.signature, sections.signature, 4);
    h.version = stored.version;
    h.storedChannels = static_cast<int16_t>(stored.channels);
    h.height = stored.height;
    h.width = stored.width;
    h.depth = stored.depth;
    h.colourMode = stored.mode;
    h.colourModeLength = static_cast<uint32_t>(sections.colourModeData.length);
    h.channels = h.storedChannels;
    // The order of the tests matters: CMYK with 6 channels becomes 5, but CMYK with exactly 5
    // falls to the second test and becomes 4.
    if (h.channels > 5 && h.colourMode == kModeCmyk)
        h.channels = 5;
    else if (h.channels > 4)
        h.channels = 4;
    return h;
}

FileHeader decodeHeader(const uint8_t (&bytes)[30])
{
    ReadBytes source(bytes, sizeof bytes);
    SectionMap sections;
    // The 30 bytes hold everything up to the resources' length field, which
    // is not needed here.
    (void)readSectionMap(source, &sections);
    return fileHeaderOf(sections);
}

int32_t readHeader(int32_t file, FileHeader* header)
{
    uint8_t bytes[kHeaderBlockBytes];
    // A file shorter than 30 bytes fails here, and `header` is left unchanged.
    if (krnFileReadAt(file, 0, bytes, kHeaderBlockBytes) != kHeaderBlockBytes)
        return FLT_ERR_READ;
    *header = decodeHeader(bytes);
    return FLT_SUCCESS;
}

bool hasSignature(const FileHeader& header)
{
    return std::memcmp(header.signature, kSignature, 4) == 0;
}

}  // namespace psd
