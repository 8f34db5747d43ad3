/*
 * Sets up a colour library converter to RGB for CMYK and Lab documents and owns it until
 * destruction. create fills a parameter record that points to a general block and to one block for
 * the source kind.
 */
#include "filter/colour_converter.h"

#include "psd/psd_layout.h"

namespace filter {

static_assert(sizeof(ClrParameters) == 820, "the colour library takes an 820-byte parameter record");
static_assert(sizeof(ClrGeneralBlock) == 20 && sizeof(ClrCmykBlock) == 12 && sizeof(ClrLabBlock) == 32);

ColourConverter::~ColourConverter()
{
    if (converter_)
        clrConverterFree(converter_);
}

int32_t ColourConverter::create(uint16_t colourMode)
{
    // Other modes succeed without a converter, so success alone does not mean that one exists.
    if (colourMode != psd::kModeCmyk && colourMode != psd::kModeLab)
        return FLT_SUCCESS;
    const bool cmyk = colourMode == psd::kModeCmyk;
    // The blocks are members and outlive this call, unlike the parameter record, which is local.
    if (!general_.allocate(1))
        return FLT_ERR_NO_MEMORY;
    general_[0].version = 50;
    ClrParameters parameters{};
    parameters.size = sizeof parameters;
    parameters.sourceKind = cmyk ? CLR_KIND_CMYK : CLR_KIND_LAB;
    parameters.general = general_.get();
    if (cmyk) {
        if (!cmykBlock_.allocate(1))
            return FLT_ERR_NO_MEMORY;
        // The leading 12 here and 32 in the Lab block equal the struct sizes asserted above.
        cmykBlock_[0] = ClrCmykBlock{12, 250, 1};
        parameters.cmyk = cmykBlock_.get();
    } else {
        if (!labBlock_.allocate(1))
            return FLT_ERR_NO_MEMORY;
        labBlock_[0] = ClrLabBlock{32, 16, 0, 100, 130, 260, 130, 260};
        parameters.lab = labBlock_.get();
    }
    parameters.sourceKindAgain = parameters.sourceKind;
    parameters.bitsPerSample = 8;
    ClrConverter* made = nullptr;
    const int32_t result = clrConverterCreate(&made, cmyk ? CLR_SPACE_CMYK : CLR_SPACE_LAB, CLR_SPACE_RGB, &parameters);
    // A failed call may still have set the pointer, so it is freed here and converter_ stays
    // unchanged.
    if (result != FLT_SUCCESS) {
        if (made)
            clrConverterFree(made);
        return result;
    }
    converter_ = made;
    return FLT_SUCCESS;
}

}  // namespace filter
