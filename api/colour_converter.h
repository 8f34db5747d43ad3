// The colour library's converter of CMYK or Lab rows to RGB, made with the
// parameters the filter's load uses, so that the library and the filter give
// the same colours.
#pragma once

#include <cstdint>

#include "psd/guards.h"
#include "toolkit/toolkit.h"

namespace api {

class ColourConverter {
public:
    ColourConverter() = default;
    ColourConverter(const ColourConverter&) = delete;
    ColourConverter& operator=(const ColourConverter&) = delete;
    ~ColourConverter();

    // A converter from CMYK (cmyk true) or Lab to RGB. FLT_SUCCESS, or the
    // colour library's or the kernel's failure.
    int32_t create(bool cmyk);
    ClrConverter* get() const { return converter_; }

private:
    // The converter is freed in the destructor's body, before these blocks.
    psd::KernelBlock<ClrGeneralBlock> general_;
    psd::KernelBlock<ClrCmykBlock> cmykBlock_;
    psd::KernelBlock<ClrLabBlock> labBlock_;
    ClrConverter* converter_ = nullptr;
};

}  // namespace api
