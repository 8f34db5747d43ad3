// Renders a file with the library and compares the render with the file's
// merged image (testing/render_comparison.h), for scripts/compare-render.py.
// Prints one line:
//   ok LARGEST MEAN WITHIN_TWO SKIPPED COLOURS MERGED_ALPHA
//   skip REASON           (nothing to compare: no layers, a placeholder merged image, ...)
//   error CODE            (the render failed)
#include <cstdio>

#include "testing/render_comparison.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_compare FILE\n");
        return 2;
    }
    const fixture::RenderedFile file = fixture::renderBesideMerged(argv[1]);
    if (!file.skip.empty()) {
        std::printf("skip %s\n", file.skip.c_str());
        return 0;
    }
    if (file.result != 1) {
        std::printf("error %d\n", file.result);
        return 1;
    }
    const fixture::RenderDifference d = fixture::compareWithMerged(file);
    std::printf("ok %.1f %.4f %.4f %u %d %d\n", d.largest, d.mean, d.withinTwo, file.skipped, file.colours,
                file.mergedAlpha ? 1 : 0);
    return 0;
}
