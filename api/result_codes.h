// Result codes at the public library's boundary.
//
// Inside the library every operation returns an int32_t: FLT_SUCCESS (1) or
// a negative code, either one of the filter's FLT_ERR_* codes (the shared
// reader's failures) or one of the PSDFILTER_ERR_* codes only the library
// has (arguments, layer indexes, stopped streams); the two sets do not
// overlap. Each public function turns its result into the public form with
// publicResult, once, as it returns.
#pragma once

#include <cstdint>

namespace api {

// 0 for FLT_SUCCESS; the PSDFILTER_ERR_* code that means the same for a
// filter code; PSDFILTER_ERR_* codes unchanged.
int publicResult(int32_t code);

}  // namespace api
