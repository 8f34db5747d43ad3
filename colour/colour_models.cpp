/*
 * Converts rows of CMYK or Lab pixels to RGB. CMYK is plain arithmetic per pixel, while Lab looks
 * each colour up in the converter's cache and sends only the misses through lcms2, in batches.
 * open must succeed before Lab rows are converted, since it makes the transform they use.
 */
#include "colour/colour_models.h"

#include <lcms2.h>

#include <cstring>

namespace colour {

namespace {

// Pixels handed to lcms2 at a time.
constexpr size_t kBatch = 256;

size_t cacheSlot(uint32_t key)
{
    // The product wraps at 32 bits and its top 12 bits are kept, giving a slot from 0 to 4095.
    return (key * 2654435761u) >> 20;  // 12 bits
}

uint32_t labKey(const uint8_t* lab)
{
    // Bit 24 keeps Lab 0, 0, 0 from having key 0, which marks an empty entry.
    return 1u << 24 | uint32_t{lab[0]} << 16 | uint32_t{lab[1]} << 8 | lab[2];
}

}  // namespace

RowConverter::~RowConverter()
{
    // The transform belongs to the context, so it goes first.
    if (transform_)
        cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
    if (context_)
        cmsDeleteContext(static_cast<cmsContext>(context_));
}

bool RowConverter::open(Source source)
{
    source_ = source;
    if (source != Source::Lab)
        return true;
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    // Stored at once, so the destructor frees it even when a later step fails.
    context_ = context;
    if (!context)
        return false;
    cmsHPROFILE lab = cmsCreateLab4ProfileTHR(context, nullptr);  // D50
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context);
    if (lab && srgb)
        transform_ = cmsCreateTransformTHR(context, lab, TYPE_Lab_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                           cmsFLAGS_NOOPTIMIZE);
    // The finished transform no longer needs the profiles, so they are closed whether or not it
    // was made.
    if (lab)
        cmsCloseProfile(lab);
    if (srgb)
        cmsCloseProfile(srgb);
    return transform_ != nullptr;
}

void RowConverter::convert(const uint8_t* in, uint8_t* rgb, size_t pixels)
{
    if (source_ == Source::Lab) {
        convertLab(in, rgb, pixels);
        return;
    }
    // In place, writing never overtakes reading: pixel 1 reads bytes 4 to 7 and writes bytes 3 to
    // 5. As a value, ink 51 under black 55 gives (204 * 200 + 127) / 255 = 160.
    for (size_t i = 0; i < pixels; ++i, in += 4, rgb += 3) {
        const uint32_t cyan = in[0], magenta = in[1], yellow = in[2], black = in[3];
        rgb[0] = inkToLight(cyan, black);
        rgb[1] = inkToLight(magenta, black);
        rgb[2] = inkToLight(yellow, black);
    }
}

void RowConverter::convertLab(const uint8_t* in, uint8_t* rgb, size_t pixels)
{
    static_assert(kCacheEntries == 1u << 12);
    uint8_t batch[kBatch * 3];
    uint8_t converted[kBatch * 3];
    size_t missAt[kBatch];
    for (size_t start = 0; start < pixels; start += kBatch) {
        const size_t count = pixels - start < kBatch ? pixels - start : kBatch;
        size_t misses = 0;
        for (size_t i = start; i < start + count; ++i) {
            const uint8_t* lab = in + i * 3;
            const uint32_t key = labKey(lab);
            const size_t slot = cacheSlot(key);
            if (cacheKeys_[slot] == key) {
                const uint32_t colour = cacheColours_[slot];
                uint8_t* out = rgb + i * 3;
                out[0] = static_cast<uint8_t>(colour >> 16);
                out[1] = static_cast<uint8_t>(colour >> 8);
                out[2] = static_cast<uint8_t>(colour);
                continue;
            }
            // Copied out before any result of this batch is written over it. A colour repeated
            // within the batch can miss each time, as the cache is filled only after the
            // transform.
            std::memcpy(batch + misses * 3, lab, 3);
            missAt[misses++] = i;
        }
        if (misses == 0)
            continue;
        cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), batch, converted, static_cast<cmsUInt32Number>(misses));
        for (size_t m = 0; m < misses; ++m) {
            const uint8_t* out = converted + m * 3;
            std::memcpy(rgb + missAt[m] * 3, out, 3);
            const size_t slot = cacheSlot(labKey(batch + m * 3));
            // The key comes from the batch copy, because for an in-place conversion the source
            // pixel has just been overwritten.
            cacheKeys_[slot] = labKey(batch + m * 3);
            cacheColours_[slot] = uint32_t{out[0]} << 16 | uint32_t{out[1]} << 8 | out[2];
        }
    }
}

}  // namespace colour
