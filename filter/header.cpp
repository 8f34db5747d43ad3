/*
 * Turns a section map's stored header into the signed, clamped form the entry points judge, and
 * compares its signature with the format's.
 */
#include "filter/header.h"

#include <cstring>

#include "psd/psd_layout.h"

namespace filter {

FileHeader fileHeaderOf(const psd::SectionMap& sections)
{
    const psd::Header& stored = sections.header;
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
    // Six stored channels give 5 for CMYK and 4 for other modes; a stored 65535 is already -1 here
    // and stays -1.
    if (h.channels > 5 && h.colourMode == psd::kModeCmyk)
        h.channels = 5;
    else if (h.channels > 4)
        h.channels = 4;
    return h;
}

bool hasSignature(const FileHeader& header)
{
    return std::memcmp(header.signature, psd::kSignature, 4) == 0;
}

}  // namespace filter
