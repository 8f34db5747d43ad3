// The filter's results: FLT_SUCCESS (1) or a negative FLT_ERR_* code, or a
// code of the kernel, a library or the host's callback passed up as it
// stands. The core's results become the filter's at the calls into it
// (fltCode); the two tables share their values for every failure the core
// reports, so a code the core gives reaches the host with its number.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "psd/result.h"

namespace filter {

// FLT_SUCCESS for Result::Ok; the filter's code of the same value otherwise.
int32_t fltCode(psd::Result result);

}  // namespace filter

// Ends the enclosing filter operation with a result that is not FLT_SUCCESS:
// the first failure goes up unchanged.
#define FLT_TRY(expression)                      \
    do {                                         \
        const int32_t tryResult_ = (expression); \
        if (tryResult_ != FLT_SUCCESS)           \
            return tryResult_;                   \
    } while (0)
