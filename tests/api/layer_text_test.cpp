// psdfilter_get_layer_text: a text layer's content, runs and geometry
// through the public library; layers that are not text, settings that do not
// parse, bad arguments; failing allocations and reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/psdfilter.h"
#include "testing/psd_builder.h"
#include "testing/text_builder.h"
#include "tests/api/api_document.h"
#include "tests/support/kernel_sweep.h"

namespace {

using fixture::Bytes;

// A pixel layer at 0, a text layer at 1, a text layer whose engine data is
// damaged at 2.
Bytes textFile()
{
    // The 8 by 8 document only carries the layers; the order in which they are put into psd.layers
    // fixes the indices 0 to 2 that the tests pass.
    fixture::Psd psd = fixture::Psd::rgb(8, 8).flatPlanes(255);
    fixture::TextSpec good;
    // The carriage return parts the two paragraphs and counts as a character: 5 + 1 + 3 gives the
    // 9 the test expects. It comes back from the library as a newline.
    good.text = u"Title\rsub";
    good.fonts = {u"Futura-Bold", u"Futura"};
    // The run lengths 6 and 4 add up to 10, one more than the text has, so the reader has to cut
    // the last run to 3. The second number picks the font from the list above, and the first of
    // the four colour values is returned last.
    good.runs = {{6, 0, 36, {1, 0.25, 0.5, 0.75}, 50, true, false, true}, {4, 1, 12, {1, 0, 0, 0}, 0, false, true, false}};
    // Alignment code 2 has to arrive as centred and 0 as left; the lengths overrun the text by one
    // just as those of the runs do.
    good.paragraphs = {{6, 2}, {4, 0}};
    good.transform[4] = 2;
    good.transform[5] = 7;
    fixture::TextSpec damaged;
    // Both dictionaries are left open, so parsing has to run into the end of the data.
    damaged.engineData = "<< /EngineDict << /Editor ";
    fixture::Layer pixel = fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    fixture::Layer title = fixture::Layer::at(1, 1, 6, 7).flatChannel(0, 9).flatChannel(1, 9).flatChannel(2, 9);
    title.name = "Title";
    title.additional = fixture::typeToolBlock(good);
    fixture::Layer broken = fixture::Layer::at(1, 1, 6, 7).flatChannel(0, 9).flatChannel(1, 9).flatChannel(2, 9);
    broken.additional = fixture::typeToolBlock(damaged);
    psd.layers = {pixel, title, broken};
    return psd.build();
}

// Values are chosen to differ between the two runs and paragraphs, so a field taken from the wrong
// entry or a mixed-up order shows.
TEST(ApiText, ATextLayersContentRunsAndGeometry)
{
    fixture::ApiDocument doc(textFile());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    EXPECT_EQ(doc.layer(1).kind, PSDFILTER_LAYER_TEXT);
    const psdfilter_text* text = nullptr;
    ASSERT_EQ(psdfilter_get_layer_text(doc.get(), 1, &text), PSDFILTER_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text->content, text->content_length), "Title\nsub");
    EXPECT_EQ(text->characters, 9u);
    ASSERT_EQ(text->run_count, 2u);
    EXPECT_EQ(text->runs[0].start, 0u);
    EXPECT_EQ(text->runs[0].length, 6u);
    EXPECT_STREQ(text->runs[0].font, "Futura-Bold");
    EXPECT_EQ(text->runs[0].size, 36);
    EXPECT_EQ(text->runs[0].has_color, 1);
    EXPECT_EQ(text->runs[0].color[0], 0.25);
    EXPECT_EQ(text->runs[0].color[1], 0.5);
    EXPECT_EQ(text->runs[0].color[2], 0.75);
    EXPECT_EQ(text->runs[0].color[3], 1);
    EXPECT_EQ(text->runs[0].tracking, 50);
    EXPECT_EQ(text->runs[0].faux_bold, 1);
    EXPECT_EQ(text->runs[0].underline, 1);
    EXPECT_EQ(text->runs[1].start, 6u);
    // Stored as 4, but the run starts at 6 and the text has 9 characters, which leaves 3.
    EXPECT_EQ(text->runs[1].length, 3u);
    EXPECT_STREQ(text->runs[1].font, "Futura");
    EXPECT_EQ(text->runs[1].faux_italic, 1);
    ASSERT_EQ(text->paragraph_count, 2u);
    EXPECT_EQ(text->paragraphs[0].alignment, PSDFILTER_ALIGN_CENTER);
    EXPECT_EQ(text->paragraphs[1].start, 6u);
    EXPECT_EQ(text->paragraphs[1].alignment, PSDFILTER_ALIGN_LEFT);
    EXPECT_EQ(text->transform[4], 2);
    EXPECT_EQ(text->transform[5], 7);
    EXPECT_EQ(text->has_box, 1);
    EXPECT_STREQ(text->warp_style, "warpNone");
    EXPECT_STREQ(text->anti_alias, "antiAliasSharp");

    // Read once: the same record again.
    const psdfilter_text* again = nullptr;
    // Pointers are compared, not contents: a second call must hand out the record the document
    // already keeps, so that pointers from the first call stay usable.
    ASSERT_EQ(psdfilter_get_layer_text(doc.get(), 1, &again), PSDFILTER_OK);
    EXPECT_EQ(again, text);
}

TEST(ApiText, LayersWithoutTextDamagedSettingsAndBadArguments)
{
    fixture::ApiDocument doc(textFile());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    const psdfilter_text* text = nullptr;
    EXPECT_EQ(psdfilter_get_layer_text(doc.get(), 0, &text), PSDFILTER_ERR_NO_DATA);
    EXPECT_EQ(text, nullptr);
    // Asked twice so that the kept outcome of the failed first read is also an error, not an empty
    // record reported as success.
    EXPECT_EQ(psdfilter_get_layer_text(doc.get(), 2, &text), PSDFILTER_ERR_FORMAT);
    EXPECT_EQ(psdfilter_get_layer_text(doc.get(), 2, &text), PSDFILTER_ERR_FORMAT);
    EXPECT_EQ(text, nullptr);
    // The file has three layers, so 3 is the first index past the end.
    EXPECT_EQ(psdfilter_get_layer_text(doc.get(), 3, &text), PSDFILTER_ERR_INDEX);
    EXPECT_EQ(psdfilter_get_layer_text(doc.get(), -1, &text), PSDFILTER_ERR_INDEX);
    EXPECT_EQ(psdfilter_get_layer_text(nullptr, 1, &text), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_get_layer_text(doc.get(), 1, nullptr), PSDFILTER_ERR_ARGUMENT);
    EXPECT_STREQ(psdfilter_error_name(PSDFILTER_ERR_NO_DATA), "PSDFILTER_ERR_NO_DATA");
    // The damaged layer's pixels are still there.
    EXPECT_EQ(fixture::readLayer(doc.get(), 2, PSDFILTER_RGBA8).result, PSDFILTER_OK);
}

TEST(ApiText, EveryFailingAllocationAndReadEndsCleanly)
{
    const Bytes bytes = textFile();
    fixture::TempFile file(bytes);
    // One whole open, read and close, returning the first failure. The value -1000 marks a call
    // that reported success but delivered wrong text, which a plain library error would hide.
    auto run = [&]() -> int32_t {
        psdfilter_document* doc = nullptr;
        int rc = psdfilter_open(file.c_str(), &doc);
        const psdfilter_text* text = nullptr;
        if (rc == PSDFILTER_OK)
            rc = psdfilter_get_layer_text(doc, 1, &text);
        // The result is tested first because text is still null when the open or the read failed.
        if (rc == PSDFILTER_OK && (text->run_count != 2 || std::strcmp(text->runs[1].font, "Futura") != 0))
            rc = -1000;
        // Reached on success and failure alike, and after the last look at the text record, so the
        // live counts can be compared once run returns.
        psdfilter_close(doc);
        return rc;
    };
    // A run without faults comes before the baseline: it proves the sequence works, and whatever
    // it may leave set up for good is then already counted.
    ASSERT_EQ(run(), PSDFILTER_OK);
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ}) {
        fixture::sweepFaults(kind, run, [&](int32_t result, int64_t n) {
            // A swallowed fault would come back as PSDFILTER_OK. The marker is negative too and
            // would pass this check, hence the separate one for -1000.
            EXPECT_LT(result, 0) << fixture::faultKindName(kind) << " " << n << " failed unnoticed";
            EXPECT_NE(result, -1000) << fixture::faultKindName(kind) << " " << n;
            EXPECT_EQ(fixture::LiveCounts::now(), before) << fixture::faultKindName(kind) << " " << n;
        });
    }
}

}  // namespace
