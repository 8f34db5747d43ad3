// Colour library: CMYK and Lab rows to RGB.
//
// Lab goes through Little CMS: the 8-bit rows use the ICC 8-bit Lab encoding
// (L 0..255 for 0..100, a and b offset by 128; D50, as Photoshop's Lab), and
// are transformed from lcms2's built-in Lab profile to its built-in sRGB
// profile with the relative colorimetric intent (sRGB is a matrix-shaper
// profile, so the perceptual intent would give the same transform). The
// transform runs lcms2's full floating-point pipeline: its optimised 8-bit
// tables are four times faster but miss white and black by one. A small
// cache of recent colours makes up much of the difference on real images.
//
// CMYK rows hold ink amounts (0 none, 255 full) and are turned into RGB with
// the plain multiplicative model R = (255 - C)(255 - K) / 255, likewise G from
// magenta and B from yellow. That is the model the image library's ink merge
// and the usual peers (Pillow, psd-tools) use, so a CMYK file reads the same
// through every path; no press profile is assumed.
//
// Each converter has an lcms2 context of its own, so converters can be made,
// used and freed on many threads at once; one converter serves one thread at
// a time.
#include <lcms2.h>

#include <cstring>
#include <new>

#include "toolkit/kernel_internal.h"
#include "toolkit/pixel_rows.h"

namespace {

// Direct-mapped cache of Lab to RGB results: entry = 1 << 24 | Lab bytes,
// result = RGB bytes. A zero entry is empty.
constexpr size_t kCacheEntries = 4096;
// Pixels handed to lcms2 at a time.
constexpr int32_t kBatch = 256;

}  // namespace

struct ClrConverter {
    int32_t sourceSpace;
    cmsContext context;
    cmsHTRANSFORM transform;  // Lab only
    uint32_t cacheKeys[kCacheEntries];
    uint32_t cacheColours[kCacheEntries];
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

size_t cacheSlot(uint32_t key)
{
    return (key * 2654435761u) >> 20;  // 12 bits
}
static_assert(kCacheEntries == 1u << 12);

void convertLab(ClrConverter* converter, const uint8_t* source, uint8_t* destination, int32_t pixels)
{
    uint8_t batch[kBatch * 3];
    uint8_t converted[kBatch * 3];
    int32_t missAt[kBatch];
    for (int32_t start = 0; start < pixels; start += kBatch) {
        const int32_t count = pixels - start < kBatch ? pixels - start : kBatch;
        int32_t misses = 0;
        for (int32_t i = start; i < start + count; ++i) {
            const uint8_t* lab = source + static_cast<size_t>(i) * 3;
            const uint32_t key = 1u << 24 | uint32_t{lab[0]} << 16 | uint32_t{lab[1]} << 8 | lab[2];
            const size_t slot = cacheSlot(key);
            if (converter->cacheKeys[slot] == key) {
                const uint32_t rgb = converter->cacheColours[slot];
                uint8_t* out = destination + static_cast<size_t>(i) * 3;
                out[0] = static_cast<uint8_t>(rgb >> 16);
                out[1] = static_cast<uint8_t>(rgb >> 8);
                out[2] = static_cast<uint8_t>(rgb);
                continue;
            }
            std::memcpy(batch + misses * 3, lab, 3);
            missAt[misses++] = i;
        }
        if (misses == 0)
            continue;
        cmsDoTransform(converter->transform, batch, converted, static_cast<cmsUInt32Number>(misses));
        for (int32_t m = 0; m < misses; ++m) {
            const uint8_t* lab = batch + m * 3;
            const uint8_t* rgb = converted + m * 3;
            std::memcpy(destination + static_cast<size_t>(missAt[m]) * 3, rgb, 3);
            const uint32_t key = 1u << 24 | uint32_t{lab[0]} << 16 | uint32_t{lab[1]} << 8 | lab[2];
            const size_t slot = cacheSlot(key);
            converter->cacheKeys[slot] = key;
            converter->cacheColours[slot] = uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2];
        }
    }
}

void release(ClrConverter* converter)
{
    if (converter->transform)
        cmsDeleteTransform(converter->transform);
    if (converter->context)
        cmsDeleteContext(converter->context);
    converter->~ClrConverter();
    krnMemFree(converter);
}

// The Lab to sRGB transform of a converter; false when lcms2 cannot make it
// (which only happens when it runs out of memory).
bool makeLabTransform(ClrConverter* converter)
{
    converter->context = cmsCreateContext(nullptr, nullptr);
    if (!converter->context)
        return false;
    cmsHPROFILE lab = cmsCreateLab4ProfileTHR(converter->context, nullptr);  // D50
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(converter->context);
    if (lab && srgb)
        converter->transform = cmsCreateTransformTHR(converter->context, lab, TYPE_Lab_8, srgb, TYPE_RGB_8,
                                                     INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    if (lab)
        cmsCloseProfile(lab);
    if (srgb)
        cmsCloseProfile(srgb);
    return converter->transform != nullptr;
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
    auto* made = new (block) ClrConverter{};  // the block is zeroed: an empty cache
    made->sourceSpace = sourceSpace;
    if (sourceSpace == CLR_SPACE_LAB && !makeLabTransform(made)) {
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

    if (converter->sourceSpace == CLR_SPACE_LAB) {
        convertLab(converter, source, destination, pixels);
        return FLT_SUCCESS;
    }
    // Forward, three bytes out for four in: the destination may be the source.
    for (int32_t i = 0; i < pixels; ++i, source += 4, destination += 3) {
        const uint32_t cyan = source[0], magenta = source[1], yellow = source[2], black = source[3];
        destination[0] = krn::inkToLight(cyan, black);
        destination[1] = krn::inkToLight(magenta, black);
        destination[2] = krn::inkToLight(yellow, black);
    }
    return FLT_SUCCESS;
}

void clrConverterFree(ClrConverter* converter)
{
    if (converter)
        release(converter);
}

}  // extern "C"
