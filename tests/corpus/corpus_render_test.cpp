// The compositor against the merged images of the sample corpus: the
// writing application's own rendering of the layers. The files are read by
// the library (testing/render_comparison.h renders them as psdfilter_render
// does); on each file listed here at least 99.5 % of the pixels are within 2
// levels of the merged image. scripts/compare-render.py prints the same
// figures for every file, beside psd-tools' composite().
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "testing/render_comparison.h"

namespace {

// Renders sample files from their layers and checks the result in two ways. The names listed here
// go through renderBesideMerged and compareWithMerged, which measure the composite against the
// merged image. The second test walks the whole catalogue through the public calls instead: open,
// read the info, render into a buffer, stream the same render through keepRows, compare the two,
// close. It holds no layered file against its merged image, so for colours an entry in this list
// is what counts.
const char* const kWithinBound[] = {
    "psd-tools/tests__psd_files__16bit5x5.psb",
    "psd-tools/tests__psd_files__16bit5x5.psd",
    "psd-tools/tests__psd_files__300dpi.psb",
    "psd-tools/tests__psd_files__300dpi.psd",
    "psd-tools/tests__psd_files__32bit5x5.psb",
    "psd-tools/tests__psd_files__32bit5x5.psd",
    "psd-tools/tests__psd_files__adjustments__adjustment_clipping.psd",
    "psd-tools/tests__psd_files__adjustments__curves_cmyk.psd",
    "psd-tools/tests__psd_files__adjustments__curves_grayscale.psd",
    "psd-tools/tests__psd_files__adjustments__curves_rgb.psd",
    "psd-tools/tests__psd_files__adjustments__exposure_rgb.psd",
    "psd-tools/tests__psd_files__adjustments__invert_grayscale.psd",
    "psd-tools/tests__psd_files__adjustments__invert_rgb.psd",
    "psd-tools/tests__psd_files__adjustments__posterize_16bits_grayscale.psd",
    "psd-tools/tests__psd_files__adjustments__posterize_grayscale.psd",
    "psd-tools/tests__psd_files__adjustments__posterize_rgb.psd",
    "psd-tools/tests__psd_files__adjustments__threshold_grayscale.psd",
    "psd-tools/tests__psd_files__adjustments__threshold_rgb.psd",
    "psd-tools/tests__psd_files__blend-modes__gray-blend-modes.psd",
    "psd-tools/tests__psd_files__blend-modes__rgb-blend-modes.psd",
    "psd-tools/tests__psd_files__colormodes__4x4_8bit_duotone.psd",
    "psd-tools/tests__psd_files__colormodes__4x4_8bit_grayscale.psd",
    "psd-tools/tests__psd_files__colormodes__4x4_8bit_rgb.psd",
    "psd-tools/tests__psd_files__colormodes__4x4_8bit_rgba.psd",
    "psd-tools/tests__psd_files__gray1.psb",
    "psd-tools/tests__psd_files__gray1.psd",
    "psd-tools/tests__psd_files__group-clipping__group-clipping.psd",
    "psd-tools/tests__psd_files__layers__invert.psd",
    "psd-tools/tests__psd_files__layers__solid-color-fill.psd",
    "psd-tools/tests__psd_files__mask-density-vectormask.psd",
    "psd-tools/tests__psd_files__opacity-fill.psd",
    "psd-tools/tests__psd_files__passthrough_blendmodes1.psd",
    "psd-tools/tests__psd_files__passthrough_blendmodes2.psd",
    "psd-tools/tests__psd_files__passthrough_clipping_mask_adjustment.psd",
    "psd-tools/tests__psd_files__transparency__clip-opacity.psd",
    "psd-tools/tests__psd_files__transparentbg-gimp.psb",
    "psd-tools/tests__psd_files__transparentbg-gimp.psd",
    "ag-psd/test__read-write__adjustments__src.psd",
    "ag-psd/test__read__adjustment-layers__src.psd",
    "PhotoshopAPI/PhotoshopExamples__ExtractImageData__ImageData.psb",
    "PhotoshopAPI/PhotoshopTest__documents__CMYK__CMYK_8.psb",
    "PhotoshopAPI/PhotoshopTest__documents__Compression__Compression_RAW_8bit.psb",
    "PhotoshopAPI/PhotoshopTest__documents__Compression__Compression_ZipPrediction_32bit.psb",
    "PhotoshopAPI/PhotoshopTest__documents__Compression__Compression_ZipPrediction_32bit.psd",
    "PhotoshopAPI/PhotoshopTest__documents__DPI__300dpi.psd",
    "PhotoshopAPI/PhotoshopTest__documents__DPI__700dpi.psd",
    "PhotoshopAPI/PhotoshopTest__documents__Grayscale__Grayscale_16.psb",
    "PhotoshopAPI/PhotoshopTest__documents__Grayscale__Grayscale_32.psb",
    "PhotoshopAPI/PhotoshopTest__documents__Grayscale__Grayscale_32.psd",
    "PhotoshopAPI/PhotoshopTest__documents__Grayscale__Grayscale_8.psb",
    "PhotoshopAPI/PhotoshopTest__documents__Groups__Groups_32bit.psb",
    "PhotoshopAPI/PhotoshopTest__documents__Groups__Groups_32bit.psd",
    "PhotoshopAPI/PhotoshopTest__documents__ICCProfiles__AppleRGB.psb",
    "PhotoshopAPI/PhotoshopTest__documents__Masks__SingleMask_White.psb",
    "PhotoshopAPI/PhotoshopTest__documents__SingleLayer__SingleLayer_16bit.psb",
    "PhotoshopAPI/PhotoshopTest__documents__SingleLayer__SingleLayer_16bit.psd",
};

// Each name is a path below the corpus directory. A listed file that cannot be rendered fails the
// test and is not passed over, so an entry has to go when its file leaves the corpus.
TEST(CorpusRender, MatchesTheMergedImageOnTheFilesWithinTheBound)
{
    PSD_REQUIRE_CORPUS(corpus);
    for (const char* name : kWithinBound) {
        SCOPED_TRACE(name);
        const fixture::RenderedFile file = fixture::renderBesideMerged(corpus + "/" + name);
        ASSERT_EQ(file.skip, "");
        // The difference is only worth computing for a render that succeeded. An ASSERT leaves the
        // whole test, so the names after a failing one are not compared in that run.
        ASSERT_EQ(file.result, FLT_SUCCESS);
        const fixture::RenderDifference d = fixture::compareWithMerged(file);
        // The share is a percentage, and small images leave no slack: in a 4 by 4 image one pixel
        // out of range gives 93.75 and fails, while 200 pixels allow exactly one (199 of 200 is
        // 99.5). Being an EXPECT, it lets the loop go on and report the other files that miss the
        // bound.
        EXPECT_GE(d.withinTwo, 99.5) << "largest " << d.largest << ", mean " << d.mean;
    }
}

// Row callback for psdfilter_stream_render that appends each band to the vector passed as `user`.
// The first row's index is ignored, so the result equals the image only when the bands arrive from
// top to bottom without gaps or repeats.
int keepRows(void* user, uint32_t, uint32_t count, const void* pixels, size_t stride)
{
    // The cast must match what the test passes, the address of a std::vector<uint8_t>.
    auto* image = static_cast<std::vector<uint8_t>*>(user);
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    // Whole strides are copied, padding included. The comparison with the rendered image therefore
    // needs streamed rows of width * 4 bytes, the stride used there.
    for (uint32_t r = 0; r < count; ++r)
        image->insert(image->end(), bytes + r * stride, bytes + (r + 1) * stride);
    return 0;
}

// Every file of the corpus the library opens renders through
// psdfilter_render: an image (the same streamed) for the colour modes the
// compositor blends in, the merged image's read for files without layers,
// a clear code for the others; nothing is left live.
TEST(CorpusRender, EveryFileRendersThroughTheLibraryOrSaysWhyNot)
{
    PSD_REQUIRE_CORPUS(corpus);
    // Taken before the first open, so the comparison at the end covers every document of the loop.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    int rendered = 0;
    for (const fixture::CatalogRow& row : fixture::readCatalog(corpus)) {
        const std::string& name = row.at("path");
        SCOPED_TRACE(name);
        psdfilter_document* doc = nullptr;
        // A refused open never reaches psdfilter_close, so the live counts at the end also show
        // whether it left something behind.
        if (psdfilter_open((corpus + "/" + name).c_str(), &doc) != PSDFILTER_OK)
            continue;  // files the reader refuses are the reader's tests' business
        psdfilter_info info{};
        ASSERT_EQ(psdfilter_get_info(doc, &info), PSDFILTER_OK);
        // The width is widened to size_t before the multiplication, so the byte counts are not
        // computed in 32 bits on a 64-bit build. An image of 100 by 50 gets a stride of 400 and a
        // buffer of 20000 bytes.
        const size_t stride = size_t{info.width} * 4;
        std::vector<uint8_t> image(stride * info.height);
        // The result is kept and not asserted here, because the code to expect depends on the
        // layers, mode and depth examined below.
        const int result = psdfilter_render(doc, PSDFILTER_RGBA8, image.data(), stride);
        const bool blended = info.mode == PSDFILTER_MODE_GRAYSCALE || info.mode == PSDFILTER_MODE_RGB ||
                             info.mode == PSDFILTER_MODE_CMYK || info.mode == PSDFILTER_MODE_DUOTONE;
        // This case comes first because it holds for any mode and depth: without layers the render
        // must return the same code as the read, even an error. Both buffers start zeroed, so they
        // also compare equal when neither call writes to them.
        if (info.layer_count == 0) {
            // The merged image is all such a file holds: the render is its read.
            std::vector<uint8_t> merged(image.size());
            EXPECT_EQ(result, psdfilter_read_merged(doc, PSDFILTER_RGBA8, merged.data(), stride));
            EXPECT_TRUE(merged == image);
        } else if (blended && info.depth != 1) {
            // Depth 1 is left out even in a blended mode, so a layered one-bit file is expected to
            // be unsupported.
            EXPECT_EQ(result, PSDFILTER_OK) << psdfilter_error_name(result);
        } else {
            EXPECT_EQ(result, PSDFILTER_ERR_UNSUPPORTED) << psdfilter_error_name(result);
        }
        // Files without layers take part here too when their merged image could be read.
        if (result == PSDFILTER_OK) {
            ++rendered;
            std::vector<uint8_t> streamed;
            EXPECT_EQ(psdfilter_stream_render(doc, PSDFILTER_RGBA8, keepRows, &streamed), PSDFILTER_OK);
            EXPECT_TRUE(streamed == image) << "the stream gives the image";
        }
        psdfilter_close(doc);
    }
    // Refused files are skipped silently, so without this check a library that opened nothing
    // would pass.
    EXPECT_GT(rendered, 0);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

}  // namespace
