// The colours of layer settings (fills, gradient stops) as working samples
// of the document's mode.
#pragma once

#include <cstdint>

#include "psd/descriptor_colour.h"

namespace render {

// The colour as working samples of the document's mode: RGB 0..1, gray and
// CMYK as 1 - ink (working CMYK and gray hold 1 for no ink and white).
// False for a colour the mode has no plain form of.
bool workingColour(const psd::DescriptorColour& c, uint16_t mode, float out[4]);

}  // namespace render
