// A layer's name as the writer stores it: the Unicode name (luni: UTF-16
// code units) and, beside it, the Pascal name in Mac Roman that older
// readers show. Names come in as UTF-8.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace psd {

// The longest Pascal name the record holds.
inline constexpr size_t kMaxPascalName = 255;

// Whether `utf8` is a name the writer stores: well-formed UTF-8 (no
// overlong forms, surrogates or code points past U+10FFFF), no NUL.
bool isStorableName(std::string_view utf8);

// The UTF-16 code units of a storable name.
std::vector<uint16_t> utf16Of(std::string_view utf8);

// The Pascal name of a storable name: each character's Mac Roman byte ('?'
// for those Mac Roman lacks), at most kMaxPascalName bytes.
std::vector<uint8_t> pascalNameOf(std::string_view utf8);

// The data of a luni block for a storable name: the count of code units,
// the units, and zeros to a multiple of 4 bytes.
std::vector<uint8_t> unicodeNameBlock(std::string_view utf8);

}  // namespace psd
