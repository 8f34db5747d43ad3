// Ends the enclosing operation with the result of an expression that is not
// Result::Ok: the first failure goes up unchanged.
#pragma once

#include "psd/result.h"

#define PSD_TRY(expression)                            \
    do {                                               \
        const ::psd::Result tryResult_ = (expression); \
        if (tryResult_ != ::psd::Result::Ok)           \
            return tryResult_;                         \
    } while (0)
