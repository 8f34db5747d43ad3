// Text layers read from their type tool block: the content with its
// paragraphs, style runs in characters (characters of two UTF-16 units
// included), fonts by index and from the normal style sheet, colours,
// alignment, transform, box and warp; blocks whose engine data does not
// parse, cut blocks and failing allocations leave nothing.
#include <gtest/gtest.h>

#include <string>

#include "psd/byte_source.h"
#include "psd/text_layer.h"
#include "testing/text_builder.h"
#include "tests/support/result_print.h"
#include "tests/support/kernel_sweep.h"

namespace {

using fixture::Bytes;
using fixture::TextSpec;

// The block's data region inside `bytes` (a whole tagged block).
psd::TaggedBlock blockOf(const Bytes& bytes)
{
    // The key is the four bytes at offset 4 and the data starts at 12. The region's length comes
    // from the buffer's size and not from the length stored in the block, so a cut buffer gives a
    // region of just what is left. Needs at least 12 bytes, or the subtraction wraps round.
    psd::TaggedBlock block;
    std::memcpy(block.key, bytes.data() + 4, 4);
    block.data = {12, bytes.size() - 12};
    return block;
}

psd::Result read(const Bytes& bytes, psd::TextLayer* layer)
{
    // The source ends with this call, so whatever the tests look at afterwards must be held by the
    // layer itself.
    psd::MemorySource source(bytes.data(), bytes.size());
    return psd::readTextLayer(source, blockOf(bytes), layer);
}

std::string run(const psd::TextLayer& layer, size_t i)
{
    // Gives start, length and font in one string, such as "3+2 Myriad-Bold" for two characters
    // from the third on, so one comparison checks them together.
    const psd::TextStyleRun& r = layer.runs[i];
    return std::to_string(r.start) + "+" + std::to_string(r.length) + " " + std::string(layer.view(r.font));
}

TextSpec twoParagraphs()
{
    TextSpec spec;
    // "Hi 😀\rthere": the emoji is two UTF-16 units, one character.
    spec.text = u"Hi \U0001F600\rthere";
    spec.fonts = {u"ArialMT", u"Myriad-Bold", u"Courier"};
    // Run lengths are in UTF-16 units and include the engine's closing CR: 3 + 3 + 6 = 12 for a
    // text of 11. The second number is an index into fonts, and the colour has its alpha first;
    // empty braces store no colour.
    spec.runs = {{3, 0, 10, {1, 1, 0, 0}, 0, false, false, false},
                 {3, 1, 24.5, {0.5, 0, 0, 1}, -20, true, true, false},
                 {6, 2, 8, {}, 0, false, false, true}};
    // Unit counts again, 6 + 6 = 12, each with its alignment code: 2 is read back as Centre and 1
    // as Right.
    spec.paragraphs = {{6, 2}, {6, 1}};
    spec.transform[4] = 100.5;
    spec.transform[5] = 50;
    spec.warpStyle = "warpArc";
    spec.warpValue = 25;
    return spec;
}

TEST(TextLayer, ReadsTheContentRunsParagraphsAndGeometry)
{
    psd::TextLayer layer;
    ASSERT_EQ(read(fixture::typeToolBlock(twoParagraphs()), &layer), psd::Result::Ok);
    // The content is UTF-8: the emoji becomes four bytes and the CR a line feed.
    EXPECT_EQ(layer.view(layer.content), "Hi \xF0\x9F\x98\x80\nthere");
    // 12 units less one for the emoji's second unit and one for the closing CR.
    EXPECT_EQ(layer.characters, 10u);
    // Runs of 3, 3 and 6 units: "Hi ", the emoji and the CR, "there" (the
    // engine's closing CR is not content).
    ASSERT_EQ(layer.runs.size(), 3u);
    EXPECT_EQ(run(layer, 0), "0+3 ArialMT");
    EXPECT_EQ(run(layer, 1), "3+2 Myriad-Bold");
    EXPECT_EQ(run(layer, 2), "5+5 Courier");
    const psd::TextStyleRun& bold = layer.runs[1];
    EXPECT_EQ(bold.size, 24.5);
    ASSERT_TRUE(bold.hasColour);
    // Stored as 0.5, 0, 0, 1 with alpha first, read as red, green, blue and then alpha: blue is 1
    // at index 2 and the 0.5 moves to index 3.
    EXPECT_EQ(bold.colour[0], 0);
    EXPECT_EQ(bold.colour[2], 1);
    EXPECT_EQ(bold.colour[3], 0.5);
    EXPECT_EQ(bold.tracking, -20);
    EXPECT_TRUE(bold.fauxBold);
    EXPECT_TRUE(bold.fauxItalic);
    EXPECT_FALSE(bold.underline);
    EXPECT_TRUE(bold.autoLeading);
    EXPECT_TRUE(layer.runs[0].hasColour);
    EXPECT_EQ(layer.runs[0].colour[0], 1);
    EXPECT_FALSE(layer.runs[2].hasColour);
    EXPECT_TRUE(layer.runs[2].underline);

    ASSERT_EQ(layer.paragraphs.size(), 2u);
    EXPECT_EQ(layer.paragraphs[0].start, 0u);
    // The line break counts in the paragraph it ends: "Hi ", the emoji and the break make 5, so
    // the next paragraph starts at 5.
    EXPECT_EQ(layer.paragraphs[0].length, 5u);
    EXPECT_EQ(layer.paragraphs[0].alignment, psd::TextAlignment::Centre);
    EXPECT_EQ(layer.paragraphs[1].start, 5u);
    EXPECT_EQ(layer.paragraphs[1].length, 5u);
    EXPECT_EQ(layer.paragraphs[1].alignment, psd::TextAlignment::Right);

    EXPECT_EQ(layer.transform[4], 100.5);
    EXPECT_EQ(layer.transform[5], 50);
    ASSERT_TRUE(layer.hasBox);
    EXPECT_EQ(layer.box[1], -10);
    EXPECT_EQ(layer.box[2], 40);
    EXPECT_EQ(layer.view(layer.warpStyle), "warpArc");
    EXPECT_EQ(layer.warpValue, 25);
    EXPECT_FALSE(layer.vertical);
    EXPECT_EQ(layer.view(layer.antiAlias), "antiAliasSharp");
}

TEST(TextLayer, ARunWithoutAFontTakesTheNormalStyleSheets)
{
    TextSpec spec;
    spec.fonts = {u"ArialMT", u"Georgia"};
    spec.normalFont = 1;
    // Font -1 leaves the run without one, so normalFont picks index 1, Georgia; falling back to
    // the first font would give ArialMT. The 5 units include the closing CR, hence a length of 4.
    spec.runs = {{5, -1, 12, {1, 0, 0, 0}, 0, false, false, false}};
    psd::TextLayer layer;
    ASSERT_EQ(read(fixture::typeToolBlock(spec), &layer), psd::Result::Ok);
    ASSERT_EQ(layer.runs.size(), 1u);
    EXPECT_EQ(run(layer, 0), "0+4 Georgia");
}

TEST(TextLayer, BadEngineDataCutBlocksAndFailingAllocationsLeaveNothing)
{
    // A string whose parenthesis never closes, text with no dictionary at all, and an array ended
    // by a dictionary's closing mark.
    for (const char* engine : {"<< /EngineDict << /Editor << /Text (abc >> >> >>", "not engine data", "<< /A [ >>"}) {
        SCOPED_TRACE(engine);
        TextSpec spec;
        spec.engineData = engine;
        psd::TextLayer layer;
        EXPECT_EQ(read(fixture::typeToolBlock(spec), &layer), psd::Result::Format);
        EXPECT_EQ(layer.text.size(), 0u);
        EXPECT_EQ(layer.runs.size(), 0u);
    }

    const Bytes whole = fixture::typeToolBlock(twoParagraphs());
    // Starts at 12, the shortest buffer blockOf can take and one with no data. Cuts that would
    // lose 16 bytes or fewer are not tried.
    for (size_t cut = 12; cut < whole.size() - 16; cut += 7) {
        SCOPED_TRACE(cut);
        Bytes shorter(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        psd::TextLayer layer;
        const psd::Result result = read(shorter, &layer);
        // Where the cut falls decides which of the two codes comes back, so either will do, but
        // the layer must stay empty.
        EXPECT_TRUE(result == psd::Result::Read || result == psd::Result::Format) << result;
        EXPECT_EQ(layer.runs.size(), 0u);
        EXPECT_EQ(layer.characters, 0u);
    }

    // The block is already built and the layer lives inside the run, so the counts must come back
    // to this baseline after a failure.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    fixture::sweepFaults(
        KRN_FAULT_ALLOC,
        [&] {
            psd::TextLayer layer;
            return read(whole, &layer);
        },
        [&](psd::Result result, int64_t n) {
            EXPECT_EQ(result, psd::Result::NoMemory) << "allocation " << n;
            EXPECT_EQ(fixture::LiveCounts::now(), before) << "allocation " << n;
        });
}

}  // namespace
