// How tests print the core's results: the code's key and value ("READ (-7)").
#pragma once

#include <ostream>

#include "psd/result.h"

namespace psd {

inline std::ostream& operator<<(std::ostream& out, Result code)
{
    const char* key = resultKey(code);
    return out << (key ? key : "?") << " (" << static_cast<int32_t>(code) << ")";
}

inline void PrintTo(Result code, std::ostream* out)
{
    *out << code;
}

}  // namespace psd
