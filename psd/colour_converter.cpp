/*
 * Makes a converter to RGB for a file in CMYK or Lab mode and runs rows of pixels through it.
 * create fills a parameter record on the stack that points at blocks the object owns, and keeps
 * the converter it gets for convert to use. convert passes that converter on unchecked, so create
 * must have made one first; for the other modes create returns Ok and makes none.
 */
#include "psd/colour_converter.h"

#include "psd/psd_layout.h"

namespace psd {

static_assert(sizeof(ClrParameters) == 820, "the colour library takes an 820-byte parameter record");
static_assert(sizeof(ClrGeneralBlock) == 20 && sizeof(ClrCmykBlock) == 12 && sizeof(ClrLabBlock) == 32);

ColourConverter::~ColourConverter()
{
    if (converter_)
        clrConverterFree(converter_);
}

Result ColourConverter::create(uint16_t colourMode)
{
    if (colourMode != kModeCmyk && colourMode != kModeLab)
        return Result::Ok;
    const bool cmyk = colourMode == kModeCmyk;
    if (!general_.allocate(1))
        return Result::NoMemory;
    general_[0].version = 50;
    ClrParameters parameters{};
    parameters.size = sizeof parameters;
    parameters.sourceKind = cmyk ? CLR_KIND_CMYK : CLR_KIND_LAB;
    parameters.general = general_.get();
    if (cmyk) {
        if (!cmykBlock_.allocate(1))
            return Result::NoMemory;
        cmykBlock_[0] = ClrCmykBlock{12, 250, 1};
        parameters.cmyk = cmykBlock_.get();
    } else {
        if (!labBlock_.allocate(1))
            return Result::NoMemory;
        labBlock_[0] = ClrLabBlock{32, 16, 0, 100, 130, 260, 130, 260};
        parameters.lab = labBlock_.get();
    }
    parameters.sourceKindAgain = parameters.sourceKind;
    parameters.bitsPerSample = 8;
    ClrConverter* made = nullptr;
    const int32_t created =
        clrConverterCreate(&made, cmyk ? CLR_SPACE_CMYK : CLR_SPACE_LAB, CLR_SPACE_RGB, &parameters);
    // Success is 1 here, not 0. A converter handed back along with a failure code is freed, as
    // converter_ never takes it over.
    if (created != 1) {
        if (made)
            clrConverterFree(made);
        // The library's codes are the filter's, whose values the core's share.
        Result code = Result::Unsupported;
        // A code that has no mapping, or maps to Ok, becomes Unsupported, so a failed call is not
        // reported as a success.
        return resultOf(created, &code) && code != Result::Ok ? code : Result::Unsupported;
    }
    converter_ = made;
    return Result::Ok;
}

Result ColourConverter::convert(const uint8_t* in, uint8_t* rgb, int32_t pixels) const
{
    const int32_t converted = clrConvert(converter_, in, rgb, pixels, 1, 0, 0);
    if (converted == 1)
        return Result::Ok;
    Result code = Result::Unsupported;
    return resultOf(converted, &code) && code != Result::Ok ? code : Result::Unsupported;
}

}  // namespace psd
