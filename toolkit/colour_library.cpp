// Colour library: CMYK and Lab rows to RGB, with the project's one colour
// arithmetic (colour/colour_models.h: Lab through Little CMS's full
// floating-point pipeline, CMYK by the multiplicative model of ink the image
// library's merge uses too, so that a CMYK file reads the same through
// every path).
//
// Each converter has a converter of its own, so converters can be made, used
// and freed on many threads at once; one converter serves one thread at a
// time.
#include <cstring>
#include <new>

#include "colour/colour_models.h"
#include "toolkit/kernel_internal.h"

struct ClrConverter {
    int32_t sourceSpace;
    colour::RowConverter rows;
};

namespace {

// The parameter record as the load driver fills it (every field it does not
// name is zero and not looked at).
int32_t checkParameters(int32_t sourceSpace, const ClrParameters* parameters)
{
    static_assert(sizeof(ClrParameters) == 820, "the parameter record is 820 bytes");
    if (!parameters || parameters->size != static_cast<int32_t>(sizeof(ClrParameters)))
        return FLT_ERR_FORMAT;
    const int32_t kind = sourceSpace == CLR_SPACE_CMYK ? CLR_KIND_CMYK : CLR_KIND_LAB;
    if (parameters->sourceKind != kind || parameters->sourceKindAgain != kind)
        return FLT_ERR_FORMAT;
    if (parameters->bitsPerSample != 8)
        return FLT_ERR_UNSUPPORTED;
    if (!parameters->general || parameters->general->version != 50)
        return FLT_ERR_FORMAT;
    if (kind == CLR_KIND_CMYK) {
        // Ink limit and black generation concern separations into CMYK;
        // reading CMYK only checks that they are sane.
        const ClrCmykBlock* cmyk = parameters->cmyk;
        if (!cmyk || cmyk->size != static_cast<int32_t>(sizeof(ClrCmykBlock)))
            return FLT_ERR_FORMAT;
        if (cmyk->totalInkLimit < 0 || cmyk->totalInkLimit > 400 ||
            (cmyk->blackGeneration != 0 && cmyk->blackGeneration != 1))
            return FLT_ERR_FORMAT;
        return FLT_SUCCESS;
    }
    // The Lab block names the value ranges of the encoding: L 0..100, a and b
    // over 260 around 130. That is the only encoding there is for these rows.
    const ClrLabBlock* lab = parameters->lab;
    if (!lab || lab->size != static_cast<int32_t>(sizeof(ClrLabBlock)))
        return FLT_ERR_FORMAT;
    if (lab->bits != 16 || lab->lightnessMin != 0 || lab->lightnessMax != 100 || lab->aOffset != 130 ||
        lab->aRange != 260 || lab->bOffset != 130 || lab->bRange != 260)
        return FLT_ERR_UNSUPPORTED;
    return FLT_SUCCESS;
}

void release(ClrConverter* converter)
{
    converter->~ClrConverter();
    krnMemFree(converter);
}

}  // namespace

extern "C" {

int32_t clrConverterCreate(ClrConverter** converter, int32_t sourceSpace, int32_t targetSpace,
                           const ClrParameters* parameters)
{
    if (!converter)
        return FLT_ERR_FORMAT;
    *converter = nullptr;
    if ((sourceSpace != CLR_SPACE_CMYK && sourceSpace != CLR_SPACE_LAB) || targetSpace != CLR_SPACE_RGB)
        return FLT_ERR_UNSUPPORTED;
    const int32_t checked = checkParameters(sourceSpace, parameters);
    if (checked != FLT_SUCCESS)
        return checked;

    void* block = krnMemAlloc(sizeof(ClrConverter));
    if (!block)
        return FLT_ERR_NO_MEMORY;
    auto* made = new (block) ClrConverter{};
    made->sourceSpace = sourceSpace;
    if (!made->rows.open(sourceSpace == CLR_SPACE_LAB ? colour::RowConverter::Source::Lab
                                                     : colour::RowConverter::Source::Cmyk)) {
        release(made);
        return FLT_ERR_NO_MEMORY;
    }
    *converter = made;
    return FLT_SUCCESS;
}

int32_t clrConvert(ClrConverter* converter, const uint8_t* source, uint8_t* destination, int32_t pixelCount,
                   int32_t rows, int32_t, int32_t)
{
    if (!converter || pixelCount < 0 || rows < 0)
        return FLT_ERR_FORMAT;
    // Rows of pixelCount pixels follow one another, packed.
    int32_t pixels = 0;
    if (__builtin_mul_overflow(pixelCount, rows, &pixels) || pixels > INT32_MAX / 4)
        return FLT_ERR_FORMAT;
    if (pixels == 0)
        return FLT_SUCCESS;
    if (!source || !destination)
        return FLT_ERR_FORMAT;

    // Forward, three bytes out for three or four in: the destination may be the source.
    converter->rows.convert(source, destination, static_cast<size_t>(pixels));
    return FLT_SUCCESS;
}

void clrConverterFree(ClrConverter* converter)
{
    if (converter)
        release(converter);
}

}  // extern "C"
