// Colour objects of descriptors ('Clr ' items of fills, stops, effects and
// adjustments): the colour space, from the object's class, and its numbers.
#pragma once

#include <cstdint>

#include "psd/descriptor.h"

namespace psd {

enum class DescriptorColourSpace : uint8_t {
    Rgb,   // RGBC: Rd, Grn, Bl, 0..255
    Gray,  // Grsc: Gry, percent of ink
    Cmyk,  // CMYC: Cyn, Mgnt, Ylw, Blck, percent
    Hsb,   // HSBC: H (degrees), Strt, Brgh (percent)
    Lab,   // LbCl: Lmnc 0..100, A, B
};

struct DescriptorColour {
    DescriptorColourSpace space = DescriptorColourSpace::Rgb;
    double values[4] = {};  // by the space's keys, in the order above; 0 where a key is missing
};

// The colour an object holds. False for a value that is not an object, or
// of a class without a plain form here (book colours, ...).
bool readDescriptorColour(const DescriptorValue& object, DescriptorColour* colour);

}  // namespace psd
