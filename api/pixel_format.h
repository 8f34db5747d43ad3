// The pixel formats of the public library: what each one's pixels hold.
#pragma once

#include <cstddef>
#include <cstdint>

namespace api {

enum class SampleType : uint8_t { U8, U16, F32 };
enum class ColourKind : uint8_t { Gray, Rgb, Index };

struct FormatShape {
    SampleType sample = SampleType::U8;
    ColourKind colour = ColourKind::Gray;
    bool alpha = false;
    int colourSamples = 1;  // 1 gray or index, 3 RGB
    int samples = 1;        // colour samples, plus 1 with alpha
    size_t sampleBytes = 1;
    size_t pixelBytes() const { return sampleBytes * static_cast<size_t>(samples); }
};

// The shape of a PSDFILTER_* format (without PSDFILTER_WITH_MASK); false for
// an unknown one.
bool describeFormat(int format, FormatShape* shape);

}  // namespace api
