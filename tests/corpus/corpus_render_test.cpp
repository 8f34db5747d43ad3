// The compositor against the merged images of the sample corpus: the
// writing application's own rendering of the layers. On each file listed
// here at least 99.5 % of the pixels are within 2 levels of it.
//
// The layer records and channels are listed by psd-tools
// (scripts/compare-render.py --listing) while the document reader is not
// there to read them; the render and the comparison are ours.
#include <gtest/gtest.h>

#include "render/layer_stack.h"
#include "tests/support/corpus.h"
#include "tests/support/peer_process.h"
#include "testing/psd_builder.h"
#include "testing/render_listing.h"

namespace {

const char* const kWithinBound[] = {
    "psd-tools/tests__psd_files__blend-modes__gray-blend-modes.psd",
    "psd-tools/tests__psd_files__colormodes__4x4_8bit_duotone.psd",
    "psd-tools/tests__psd_files__colormodes__4x4_8bit_grayscale.psd",
    "psd-tools/tests__psd_files__colormodes__4x4_8bit_rgb.psd",
    "psd-tools/tests__psd_files__colormodes__4x4_8bit_rgba.psd",
    "psd-tools/tests__psd_files__gray1.psb",
    "psd-tools/tests__psd_files__gray1.psd",
    "psd-tools/tests__psd_files__group-clipping__group-clipping.psd",
    "psd-tools/tests__psd_files__layers__solid-color-fill.psd",
    "psd-tools/tests__psd_files__opacity-fill.psd",
    "psd-tools/tests__psd_files__passthrough_blendmodes1.psd",
    "psd-tools/tests__psd_files__passthrough_blendmodes2.psd",
    "psd-tools/tests__psd_files__transparency__clip-opacity.psd",
    "psd-tools/tests__psd_files__transparentbg-gimp.psb",
    "psd-tools/tests__psd_files__transparentbg-gimp.psd",
    "PhotoshopAPI/PhotoshopExamples__ExtractImageData__ImageData.psb",
    "PhotoshopAPI/PhotoshopTest__documents__CMYK__CMYK_8.psb",
    "PhotoshopAPI/PhotoshopTest__documents__Compression__Compression_RAW_8bit.psb",
    "PhotoshopAPI/PhotoshopTest__documents__DPI__300dpi.psd",
    "PhotoshopAPI/PhotoshopTest__documents__DPI__700dpi.psd",
    "PhotoshopAPI/PhotoshopTest__documents__Grayscale__Grayscale_8.psb",
    "PhotoshopAPI/PhotoshopTest__documents__ICCProfiles__AppleRGB.psb",
    "PhotoshopAPI/PhotoshopTest__documents__Masks__SingleMask_White.psb",
};

TEST(CorpusRender, MatchesTheMergedImageOnTheFilesWithinTheBound)
{
    PSD_REQUIRE_CORPUS(corpus);
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools is not installed (it lists the layers for the render)";
    for (const char* name : kWithinBound) {
        SCOPED_TRACE(name);
        fixture::TempFile listingFile;
        int status = 0;
        fixture::runProgram({fixture::kPeerPython, PSDFILTER_SOURCE_DIR "/scripts/compare-render.py", "--listing",
                             corpus + "/" + name, listingFile.path()},
                            &status);
        ASSERT_EQ(status, 0);
        fixture::RenderListing listing;
        ASSERT_TRUE(fixture::readRenderListing(listingFile.path(), &listing));
        const int colours = render::colourSamplesOf(static_cast<uint16_t>(listing.mode));
        ASSERT_GE(static_cast<int>(listing.merged.size()), colours);
        std::vector<float> pixels;
        unsigned skipped = 0;
        ASSERT_EQ(fixture::renderListing(listing, &pixels, &skipped), FLT_SUCCESS);
        EXPECT_EQ(skipped, 0u);
        const fixture::RenderDifference d = fixture::compareWithMerged(listing, pixels, colours);
        EXPECT_GE(d.withinTwo, 99.5) << "largest " << d.largest << ", mean " << d.mean;
    }
}

}  // namespace
