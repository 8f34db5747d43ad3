// The group tree of a file's layers, from their section dividers.
#pragma once

#include <cstdint>
#include <span>

#include "psd/document.h"
#include "psd/result.h"

namespace psd {

// Sets each record's parent. Records are stored bottom layer first: a
// divider record (section type 3, kind GroupEnd) opens, in file order, the
// group that a later properties record (type 1 or 2, kind GroupStart) closes;
// everything between the two, the divider included, has that GroupStart as
// its parent. An unbalanced tree still gets parents where they are sound:
// records inside a divider that nothing closes, and a GroupStart without a
// divider, have no group around them that the file names (parent -1, unless
// an outer balanced group holds them). Result::Ok or Result::NoMemory.
Result linkGroups(std::span<LayerRecord> layers);

}  // namespace psd
