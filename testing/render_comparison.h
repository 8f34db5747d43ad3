// A document's render beside its stored merged image (the writing
// application's own rendering of the layers), for the corpus test and
// bench/render_compare: the file is opened by the public library, its
// layers rendered by the same adapter and compositor as psdfilter_render
// (as working pixels, in the document's colour space: CMYK compares in ink
// space) and its merged image decoded by the shared merged reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psd/result.h"

namespace fixture {

struct RenderedFile {
    // Empty when the file was rendered; else why it is not compared (no
    // layer records, a placeholder merged image, a colour mode the
    // compositor does not blend in, or the code a step failed with).
    std::string skip;
    psd::Result result = psd::Result::Ok;  // or the render's code
    uint32_t width = 0, height = 0;
    int depth = 8, mode = 3;
    int colours = 3;        // colour samples of the working pixels
    bool mergedAlpha = false;  // the merged image holds its transparency
    unsigned skipped = 0;   // PSDFILTER_SKIPPED_* of the render
    std::vector<float> pixels;                // working pixels: colours and alpha
    std::vector<std::vector<double>> merged;  // the merged image's planes on 0..255
};

// Renders the file and decodes its merged image. `threads` as
// psdfilter_set_threads.
RenderedFile renderBesideMerged(const std::string& path, int threads = 0);

// How the render compares with the merged image: the colour laid over white
// as the merged image stores it, and the transparency where the merged
// image has one, on the scale of 255 levels (8-bit renders rounded as an
// 8-bit render delivers them).
struct RenderDifference {
    double largest = 0;
    double mean = 0;       // over every colour sample
    double withinTwo = 0;  // percent of pixels within 2 levels on every channel
};
RenderDifference compareWithMerged(const RenderedFile& file);

}  // namespace fixture
