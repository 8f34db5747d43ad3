/*
 * Turns a public format number into the facts the rest of the library works from: sample type,
 * colour kind, alpha and the counts derived from them. The size query goes through the same
 * description, so the two cannot disagree.
 */
#include "api/pixel_format.h"

#include "api/psdfilter.h"

namespace api {

bool describeFormat(int format, FormatShape* shape)
{
    // Starts as 8-bit gray without alpha, so each case sets just what differs from that and GRAY8
    // sets nothing.
    FormatShape s;
    switch (format) {
    case PSDFILTER_GRAY8:
        break;
    case PSDFILTER_GRAYA8:
        s.alpha = true;
        break;
    case PSDFILTER_RGB8:
        s.colour = ColourKind::Rgb;
        break;
    case PSDFILTER_RGBA8:
        s.colour = ColourKind::Rgb;
        s.alpha = true;
        break;
    case PSDFILTER_GRAY16:
        s.sample = SampleType::U16;
        break;
    case PSDFILTER_GRAYA16:
        s.sample = SampleType::U16;
        s.alpha = true;
        break;
    case PSDFILTER_RGB16:
        s.sample = SampleType::U16;
        s.colour = ColourKind::Rgb;
        break;
    case PSDFILTER_RGBA16:
        s.sample = SampleType::U16;
        s.colour = ColourKind::Rgb;
        s.alpha = true;
        break;
    case PSDFILTER_RGBA32F:
        s.sample = SampleType::F32;
        s.colour = ColourKind::Rgb;
        s.alpha = true;
        break;
    case PSDFILTER_INDEX8:
        s.colour = ColourKind::Index;
        break;
    default:
        return false;
    }
    // Derived once for every format: RGBA16 has 3 + 1 = 4 samples of 2 bytes, 8 bytes a pixel.
    s.colourSamples = s.colour == ColourKind::Rgb ? 3 : 1;
    s.samples = s.colourSamples + (s.alpha ? 1 : 0);
    s.sampleBytes = s.sample == SampleType::U8 ? 1 : s.sample == SampleType::U16 ? 2 : 4;
    *shape = s;
    return true;
}

}  // namespace api

extern "C" size_t psdfilter_format_bytes(int format)
{
    // A format still carrying PSDFILTER_WITH_MASK, such as 0x104, matches no case and gives 0.
    api::FormatShape shape;
    return api::describeFormat(format, &shape) ? shape.pixelBytes() : 0;
}
