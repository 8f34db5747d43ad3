// Renders a file with the library and compares the render with the file's
// merged image (testing/render_comparison.h), for scripts/compare-render.py.
// Prints one line:
//   ok LARGEST MEAN WITHIN_TWO SKIPPED COLOURS MERGED_ALPHA
//   skip REASON           (nothing to compare: no layers, a placeholder merged image, ...)
//   error CODE            (the render failed)
// With --pixels, then one line per pixel more than 2 levels off:
//   x y  ours: SAMPLES  merged: SAMPLES     (0..255, the document's colour space)
#include <cmath>
#include <cstdio>
#include <cstring>

#include "testing/render_comparison.h"

namespace {

void printDifferentPixels(const fixture::RenderedFile& file)
{
    const int C = file.colours;
    const size_t S = static_cast<size_t>(C + 1);
    for (uint32_t y = 0; y < file.height; ++y)
        for (uint32_t x = 0; x < file.width; ++x) {
            const size_t i = size_t{y} * file.width + x;
            const float* px = &file.pixels[i * S];
            const double a = std::fmin(std::fmax(px[C], 0.0f), 1.0f);
            double ours[5], worst = 0;
            for (int c = 0; c < C; ++c) {
                ours[c] = std::round(std::fmin(std::fmax((px[c] * a + (1 - a)) * 255.0, 0.0), 255.0));
                worst = std::fmax(worst, std::fabs(ours[c] - file.merged[static_cast<size_t>(c)][i]));
            }
            if (worst <= 2.0)
                continue;
            std::printf("%u %u  ours:", x, y);
            for (int c = 0; c < C; ++c)
                std::printf(" %.0f", ours[c]);
            std::printf("  merged:");
            for (int c = 0; c < C; ++c)
                std::printf(" %.0f", file.merged[static_cast<size_t>(c)][i]);
            std::printf("\n");
        }
}

}  // namespace

int main(int argc, char** argv)
{
    const bool pixels = argc == 3 && std::strcmp(argv[1], "--pixels") == 0;
    if (argc != 2 && !pixels) {
        std::fprintf(stderr, "usage: render_compare [--pixels] FILE\n");
        return 2;
    }
    const fixture::RenderedFile file = fixture::renderBesideMerged(argv[argc - 1]);
    if (!file.skip.empty()) {
        std::printf("skip %s\n", file.skip.c_str());
        return 0;
    }
    if (file.result != psd::Result::Ok) {
        std::printf("error %d\n", static_cast<int>(file.result));
        return 1;
    }
    const fixture::RenderDifference d = fixture::compareWithMerged(file);
    std::printf("ok %.1f %.4f %.4f %u %d %d\n", d.largest, d.mean, d.withinTwo, file.skipped, file.colours,
                file.mergedAlpha ? 1 : 0);
    if (pixels)
        printDifferentPixels(file);
    return 0;
}
