// The colour library's converter of a CMYK or Lab file's rows to RGB, made
// with the parameters every reader of the filter uses, so that the merged
// image and the layers of a file get the same colours.
#pragma once

#include <cstdint>

#include "psd/memory.h"
#include "toolkit/toolkit.h"

namespace filter {

class ColourConverter {
public:
    ColourConverter() = default;
    ColourConverter(const ColourConverter&) = delete;
    ColourConverter& operator=(const ColourConverter&) = delete;
    ~ColourConverter();

    // Makes the converter to RGB for a CMYK or Lab file (colour mode 4 or
    // 9); for the other modes there is nothing to make. FLT_SUCCESS,
    // FLT_ERR_NO_MEMORY or the colour library's report as it stands.
    int32_t create(uint16_t colourMode);
    // The converter, or null when the file's mode needs none.
    ClrConverter* get() const { return converter_; }

private:
    // The converter is freed in the destructor's body, before these blocks.
    psd::Block<ClrGeneralBlock> general_;
    psd::Block<ClrCmykBlock> cmykBlock_;
    psd::Block<ClrLabBlock> labBlock_;
    ClrConverter* converter_ = nullptr;
};

}  // namespace filter
