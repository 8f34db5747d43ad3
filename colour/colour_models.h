// The colour arithmetic every face of the project shares, written once: the
// Rec. 601 luminance of colour samples, the light CMYK ink leaves, and the
// conversion of CMYK and Lab rows to RGB. The toolkit's image and colour
// libraries and the public library's pixel conversion and compositor all
// take their values from here, so that a file reads with the same colours
// through every path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace colour {

// Rec. 601 luminance: the weights, in thousandths, every conversion of
// colour to gray uses.
inline constexpr uint32_t kLumaRed = 299, kLumaGreen = 587, kLumaBlue = 114;

// Rec. 601 luminance of 8-bit samples, rounded.
constexpr uint8_t luminance8(uint32_t red, uint32_t green, uint32_t blue)
{
    return static_cast<uint8_t>((red * kLumaRed + green * kLumaGreen + blue * kLumaBlue + 500u) / 1000u);
}

// Rec. 601 luminance of 16-bit samples, rounded.
constexpr uint16_t luminance16(uint32_t red, uint32_t green, uint32_t blue)
{
    return static_cast<uint16_t>(
        (uint64_t{red} * kLumaRed + uint64_t{green} * kLumaGreen + uint64_t{blue} * kLumaBlue + 500u) / 1000u);
}

// Rec. 601 luminance of samples on 0..1.
constexpr float luminanceOf(float red, float green, float blue)
{
    return (static_cast<float>(kLumaRed) * red + static_cast<float>(kLumaGreen) * green +
            static_cast<float>(kLumaBlue) * blue) /
           1000.0f;
}

// The light an amount of ink (0 none, 255 full) leaves under an amount of
// black ink: round((255 - ink) * (255 - black) / 255). The one model of ink:
// no press profile is assumed, as the usual peers (Pillow, psd-tools) read
// CMYK.
constexpr uint8_t inkToLight(uint32_t ink, uint32_t black)
{
    return static_cast<uint8_t>(((255u - ink) * (255u - black) + 127u) / 255u);
}

// Rows of CMYK ink (4 bytes a pixel) or 8-bit Lab (L 0..255 for 0..100, a
// and b offset by 128; D50, as Photoshop's Lab) to RGB, 3 bytes a pixel.
//
// Lab goes through Little CMS, from its built-in Lab profile to its built-in
// sRGB profile with the relative colorimetric intent (sRGB is a
// matrix-shaper profile, so the perceptual intent would give the same
// transform), on lcms2's full floating-point pipeline: its optimised 8-bit
// tables are four times faster but miss white and black by one. A small
// cache of recent colours makes up much of the difference on real images.
//
// Each converter has an lcms2 context of its own, so converters can be made,
// used and freed on many threads at once; one converter serves one thread at
// a time. It holds its cache itself (about 32 KB): whoever makes one decides
// where that memory comes from.
class RowConverter {
public:
    enum class Source { Cmyk, Lab };

    RowConverter() = default;
    ~RowConverter();
    RowConverter(const RowConverter&) = delete;
    RowConverter& operator=(const RowConverter&) = delete;

    // Prepares the conversion from `source`; false when lcms2 cannot make
    // its transform (which only happens when it runs out of memory).
    bool open(Source source);
    // Converts `pixels` pixels; the destination may be the source (it is
    // written forward, three bytes for every three or four read).
    void convert(const uint8_t* in, uint8_t* rgb, size_t pixels);

private:
    static constexpr size_t kCacheEntries = 4096;

    void convertLab(const uint8_t* in, uint8_t* rgb, size_t pixels);

    Source source_ = Source::Cmyk;
    void* context_ = nullptr;    // cmsContext
    void* transform_ = nullptr;  // cmsHTRANSFORM, Lab only
    // Direct-mapped cache of Lab to RGB results: entry = 1 << 24 | Lab bytes,
    // result = RGB bytes. A zero entry is empty.
    uint32_t cacheKeys_[kCacheEntries] = {};
    uint32_t cacheColours_[kCacheEntries] = {};
};

}  // namespace colour
