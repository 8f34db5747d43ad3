// What `info --json --layers` and extract's manifest tell of a layer's
// settings: a text layer's text, and an error object for one whose text
// engine data does not parse (its pixels still extracted).
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <string>

#include "testing/psd_builder.h"
#include "testing/text_builder.h"
#include "tests/support/tool_run.h"

namespace {

using namespace tooltest;

fixture::Bytes textFile()
{
    fixture::Psd psd = fixture::Psd::rgb(8, 8).flatPlanes(200);
    fixture::TextSpec spec;
    spec.text = u"Caf\u00e9\rnow";
    spec.fonts = {u"Helvetica-Bold"};
    spec.runs = {{9, 0, 18, {1, 1, 0, 0}, 0, true, false, false}};
    spec.paragraphs = {{5, 2}, {4, 0}};
    fixture::TextSpec damaged;
    damaged.engineData = "<< /EngineDict [ >>";
    fixture::Layer text = fixture::Layer::at(0, 0, 4, 4).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    text.name = "Caption";
    text.additional = fixture::typeToolBlock(spec);
    fixture::Layer broken = fixture::Layer::at(0, 0, 4, 4).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    broken.name = "Broken";
    broken.additional = fixture::typeToolBlock(damaged);
    fixture::Layer pixel = fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 5).flatChannel(1, 5).flatChannel(2, 5);
    psd.layers = {pixel, text, broken};
    return psd.build();
}

TEST(CliLayerData, InfoJsonGivesATextLayersTextAndAnErrorForDamagedOnes)
{
    WorkDir dir;
    fixture::writeFile(dir / "text.psd", textFile());
    const ToolRun json = runTool({"info", "--json", "--layers", dir / "text.psd"});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::string& out = json.out;
    EXPECT_NE(out.find("\"text\": {\"content\": \"Caf\u00e9\\nnow\", \"runs\": [{\"start\": 0, \"length\": 8, "
                       "\"font\": \"Helvetica-Bold\", \"size\": 18, \"color\": [255, 0, 0, 255]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"paragraphs\": [{\"start\": 0, \"length\": 5, \"alignment\": \"center\"}, "
                       "{\"start\": 5, \"length\": 3, \"alignment\": \"left\"}]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"text\": {\"error\": \"its text settings cannot be read ("), std::string::npos) << out;
    EXPECT_NE(out.find("ERR_FORMAT\"}"), std::string::npos) << out;
    EXPECT_NE(out.find("\"text\": null"), std::string::npos) << out;  // the pixel layer

    // The damaged layer's pixels are extracted as any layer's.
    const ToolRun extract = runTool({"extract", dir / "text.psd", dir / "layers"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_TRUE(fixture::fileExists(dir / "layers/layer-002.png"));
    EXPECT_NE(slurp(dir / "layers/manifest.json").find("\"content\": \"Caf\u00e9\\nnow\""), std::string::npos);
}

}  // namespace

#endif
