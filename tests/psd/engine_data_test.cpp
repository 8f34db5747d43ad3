// The text engine data parser: the tree a text layer stores, read back
// through the queries; strings with escapes and line ends; malformed, cut
// and too deeply nested data refused; failing allocations.
#include <gtest/gtest.h>

#include <string>

#include "psd/engine_data.h"
#include "testing/text_builder.h"
#include "tests/support/result_print.h"
#include "tests/support/kernel_sweep.h"

namespace {

using psd::EngineType;
using psd::EngineValue;

// The length is passed along with the pointer, so a zero byte inside a stored string does not end
// the input early.
psd::Result parse(const std::string& text, psd::EngineData* out)
{
    return psd::parseEngineData({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, out);
}

// The shape Photoshop writes: tabs and line ends, runs, a font set.
std::string styledText()
{
    // The tests below depend on details of this text: RunArray holds two runs, the second with an
    // empty StyleSheetData; numbers come with a bare leading point, a sign or an exponent; and the
    // last byte is the root's closing bracket.
    return "\n\n<<\n\t/EngineDict\n\t<<\n\t\t/Editor\n\t\t<<\n\t\t\t/Text " + fixture::engineString(u"Hi (there)\\\r\u00e9!\r") +
           "\n\t\t>>\n\t\t/StyleRun\n\t\t<<\n\t\t\t/RunArray [\n\t\t\t<<\n\t\t\t\t/StyleSheet << /StyleSheetData << "
           "/Font 1 /FontSize 30.0 /Tracking -15 /BaselineShift -.59346 /FauxBold true /FauxItalic false "
           "/FillColor << /Type 1 /Values [ 1.0 .5 0.0 .25 ] >> >> >>\n\t\t\t>>\n\t\t\t<< /StyleSheet << "
           "/StyleSheetData << >> >> >>\n\t\t\t]\n\t\t\t/RunLengthArray [ 3 9 ]\n\t\t\t/IsJoinable 1\n\t\t>>\n\t>>\n"
           "\t/ResourceDict << /FontSet [ << /Name " +
           fixture::engineString(u"ArialMT") + " /Script 0 >> << /Name " + fixture::engineString(u"Myriad-Bold") +
           " /Synthetic 0 >> ] /Plain (latin \xE9) /Hex <48 69 7> /Kind /Roman /Big 1e3 /Plus +2 >>\n>>";
}

TEST(EngineData, ReadsTheTreeATextLayerStores)
{
    psd::EngineData data;
    ASSERT_EQ(parse(styledText(), &data), psd::Result::Ok);
    const EngineValue root = data.root();
    ASSERT_TRUE(root.is(EngineType::Dictionary));
    EXPECT_EQ(root.size(), 2u);
    // The parentheses and the backslash come back without their escapes, and each \r stays a \r
    // instead of turning into \n.
    EXPECT_EQ(root.find("EngineDict/Editor/Text").text(), "Hi (there)\\\r\u00e9!\r");

    const EngineValue runs = root.find("EngineDict/StyleRun/RunArray");
    ASSERT_TRUE(runs.is(EngineType::Array));
    ASSERT_EQ(runs.size(), 2u);
    const EngineValue style = runs.at(0).find("StyleSheet/StyleSheetData");
    EXPECT_EQ(style["Font"].integer(), 1);
    EXPECT_EQ(style["FontSize"].number(), 30.0);
    EXPECT_EQ(style["Tracking"].integer(), -15);
    // This value has no exact binary form, so a few units of rounding are allowed; 30.0 and 0.25
    // are exact and are compared with plain equality.
    EXPECT_DOUBLE_EQ(style["BaselineShift"].number(), -0.59346);
    EXPECT_TRUE(style["FauxBold"].boolean());
    // The fallback is true here, so a false result can only come from the stored value.
    EXPECT_FALSE(style["FauxItalic"].boolean(true));
    EXPECT_EQ(style.find("FillColor/Values/3").number(), 0.25);
    EXPECT_EQ(runs.at(1).find("StyleSheet/StyleSheetData").size(), 0u);
    EXPECT_EQ(root.find("EngineDict/StyleRun/RunLengthArray/1").integer(), 9);
    EXPECT_TRUE(root.find("EngineDict/StyleRun/IsJoinable").boolean());

    const EngineValue resources = root["ResourceDict"];
    EXPECT_EQ(resources.find("FontSet/1/Name").text(), "Myriad-Bold");
    EXPECT_EQ(resources["Plain"].text(), "latin \u00e9");  // one byte a character
    // 48 is H, 69 is i, and the lone 7 is read as 70, which is p.
    EXPECT_EQ(resources["Hex"].text(), "Hip");           // an odd digit is the high half of a byte
    EXPECT_TRUE(resources["Kind"].is(EngineType::Name));
    EXPECT_EQ(resources["Kind"].text(), "Roman");
    // 1e3 is a whole number once its exponent is applied, so integer() accepts it.
    EXPECT_EQ(resources["Big"].integer(), 1000);
    EXPECT_EQ(resources["Plus"].integer(), 2);

    // Joining the keys checks that iteration follows the order in which they were stored, as well
    // as that none is missing.
    std::string keys;
    for (EngineValue item : resources)
        keys += std::string(item.key()) + ",";
    EXPECT_EQ(keys, "FontSet,Plain,Hex,Kind,Big,Plus,");
}

TEST(EngineData, GettersGiveTheirFallbackForValuesThatAreAbsentOrOfAnotherType)
{
    psd::EngineData data;
    ASSERT_EQ(parse(styledText(), &data), psd::Result::Ok);
    const EngineValue root = data.root();
    EXPECT_FALSE(root["Nothing"].present());
    // The three paths fail in different ways: index 7 is past the two runs, x is no array index,
    // and Text is a string with nothing below it.
    EXPECT_FALSE(root.find("EngineDict/StyleRun/RunArray/7").present());
    EXPECT_FALSE(root.find("EngineDict/StyleRun/RunArray/x").present());
    EXPECT_FALSE(root.find("EngineDict/Editor/Text/deeper").present());
    EXPECT_EQ(root["Nothing"].number(-1), -1);
    EXPECT_EQ(root.find("EngineDict/Editor/Text").number(-1), -1);
    EXPECT_EQ(root.find("EngineDict/Editor/Text").integer(-1), -1);
    EXPECT_EQ(root.find("ResourceDict/FontSet").text("-"), "-");
    // The stored -.59346 is a number but not a whole one, so integer() gives the fallback instead
    // of cutting it to 0.
    EXPECT_EQ(root.find("EngineDict/StyleRun/RunArray/0/StyleSheet/StyleSheetData/BaselineShift").integer(-1), -1);
    // An absent value is an empty range, so a loop over it runs no rounds and needs no check
    // first.
    EXPECT_TRUE(root["Nothing"].begin() == root["Nothing"].end());
}

// Arrays inside one another, `levels` deep below the root.
std::string nested(int levels)
{
    // nested(2) gives << /A [[ 1 ]] >>. A negative count would become a huge size in the cast, so
    // levels must be zero or more.
    return "<< /A " + std::string(static_cast<size_t>(levels), '[') + " 1 " + std::string(static_cast<size_t>(levels), ']') + " >>";
}

TEST(EngineData, MalformedDataIsRefused)
{
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"nothing", ""},
        {"white space only", " \n\t"},
        {"a dictionary not closed", "<< /A 1"},
        {"a close without an open", "<< /A 1 >> >>"},
        {"mismatched brackets", "<< /A [ 1 >> ]"},
        {"a key without a value", "<< /A >>"},
        {"a key that is not a name", "<< 1 2 >>"},
        {"an unterminated string", "<< /A (abc >>"},
        {"a backslash at the end", "<< /A (abc\\"},
        {"a bad number", "<< /A 1.2.3 >>"},
        {"a word it does not know", "<< /A maybe >>"},
        {"a hex string with another character", "<< /A <4g> >>"},
        {"data after the tree", "<< /A 1 >> 2"},
        {"nesting past the limit", nested(psd::kMaxEngineDepth)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        psd::EngineData data;
        EXPECT_EQ(parse(c.text, &data), psd::Result::Format);
        // A refusal leaves no partial tree behind, even where the error comes after values that
        // parsed well, as in the case with data after the tree.
        EXPECT_EQ(data.nodeCount(), 0u);
        EXPECT_FALSE(data.root().present());
    }
    psd::EngineData deepest;
    // The root dictionary takes one level itself, so one array fewer than the limit is the deepest
    // text accepted.
    ASSERT_EQ(parse(nested(psd::kMaxEngineDepth - 1), &deepest), psd::Result::Ok);
    EngineValue v = deepest.root()["A"];
    // The lookup of A already gives the outermost array, so the loop starts at 1. With a limit of
    // 4 there are three arrays, two steps reach the innermost, and its first item is the 1.
    for (int i = 1; i < psd::kMaxEngineDepth - 1; ++i)
        v = v.at(0);
    EXPECT_EQ(v.at(0).integer(), 1);
}

TEST(EngineData, EveryCutIsRefused)
{
    const std::string text = styledText();
    // Even the longest cut drops half of the final >>, leaving the root open. White space added at
    // the end of styledText() would make that cut a complete tree and fail this test.
    for (size_t cut = 0; cut < text.size(); ++cut) {
        SCOPED_TRACE(cut);
        psd::EngineData data;
        EXPECT_EQ(parse(text.substr(0, cut), &data), psd::Result::Format);
        EXPECT_EQ(data.nodeCount(), 0u);
    }
}

TEST(EngineData, EveryAllocationFailureEndsTheParseCleanly)
{
    const std::string text = styledText();
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    fixture::sweepFaults(
        KRN_FAULT_ALLOC,
        [&] {
            // The tree lives inside the callback, so it is destroyed before the live counts are
            // compared; declared outside, it could still hold memory at that point.
            psd::EngineData data;
            return parse(text, &data);
        },
        [&](psd::Result result, int64_t n) {
            EXPECT_EQ(result, psd::Result::NoMemory) << "allocation " << n;
            EXPECT_EQ(fixture::LiveCounts::now(), before) << "allocation " << n;
        });
}

}  // namespace
