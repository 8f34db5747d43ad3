// Ends the enclosing operation with the result of an expression that is not
// FLT_SUCCESS: the first failure goes up unchanged.
#pragma once

#include "filter/filter.h"

#define PSD_TRY(expression)                      \
    do {                                         \
        const int32_t tryResult_ = (expression); \
        if (tryResult_ != FLT_SUCCESS)           \
            return tryResult_;                   \
    } while (0)
