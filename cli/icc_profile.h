// What the tool says of an embedded ICC profile: its description, read by
// Little CMS, and the colour space its header names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace cli {

// The profile's description (its 'desc' tag) in UTF-8; empty when the
// profile cannot be parsed or has none.
std::string iccDescription(std::span<const uint8_t> profile);

// The four-character data colour space of the profile's header ("RGB ",
// "GRAY", "CMYK", "Lab "), or an empty string for a profile too short to
// have one.
std::string iccColourSpace(std::span<const uint8_t> profile);

}  // namespace cli
