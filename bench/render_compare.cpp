// Renders a layer listing (testing/render_listing.h; scripts/compare-render.py
// writes it) and compares the render with the listing's merged image. Prints
// one line: largest difference, mean absolute difference, percentage of
// pixels within 2 levels, and the skipped flags.
#include <cstdio>

#include "render/layer_stack.h"
#include "testing/render_listing.h"

int main(int argc, char** argv)
{
    fixture::RenderListing listing;
    if (argc != 2 || !fixture::readRenderListing(argv[1], &listing)) {
        std::fprintf(stderr, "usage: render_compare LISTING\n");
        return 2;
    }
    const int colours = render::colourSamplesOf(static_cast<uint16_t>(listing.mode));
    if (colours == 0 || static_cast<int>(listing.merged.size()) < colours) {
        std::printf("error no merged image to compare with\n");
        return 1;
    }
    std::vector<float> pixels;
    unsigned skipped = 0;
    const int32_t result = fixture::renderListing(listing, &pixels, &skipped);
    if (result != 1) {
        std::printf("error %d\n", result);
        return 1;
    }
    const fixture::RenderDifference d = fixture::compareWithMerged(listing, pixels, colours);
    std::printf("%.1f %.4f %.4f %u\n", d.largest, d.mean, d.withinTwo, skipped);
    return 0;
}
