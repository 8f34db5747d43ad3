// The colour library's converter of a CMYK or Lab file's rows to RGB, made
// with the parameters every reader of the filter uses, so that the merged
// image and the layers of a file get the same colours.
#pragma once

#include <cstdint>

#include "psd/guards.h"
#include "psd/result.h"
#include "toolkit/toolkit.h"

namespace psd {

class ColourConverter {
public:
    ColourConverter() = default;
    ColourConverter(const ColourConverter&) = delete;
    ColourConverter& operator=(const ColourConverter&) = delete;
    ~ColourConverter();

    // Makes the converter to RGB for a CMYK or Lab file (colour mode 4 or
    // 9); for the other modes there is nothing to make. Result::Ok,
    // Result::NoMemory or the colour library's report.
    Result create(uint16_t colourMode);
    // Converts `pixels` pixels of one row to RGB (see clrConvert). Result::Ok
    // or the library's failure.
    Result convert(const uint8_t* in, uint8_t* rgb, int32_t pixels) const;
    // The converter, or null when the file's mode needs none.
    ClrConverter* get() const { return converter_; }

private:
    // The converter is freed in the destructor's body, before these blocks.
    KernelBlock<ClrGeneralBlock> general_;
    KernelBlock<ClrCmykBlock> cmykBlock_;
    KernelBlock<ClrLabBlock> labBlock_;
    ClrConverter* converter_ = nullptr;
};

}  // namespace psd
