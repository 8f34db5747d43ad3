// What `info --json --layers` and extract's manifest tell of a layer's
// settings: a text layer's text, and an error object for one whose text
// engine data does not parse (its pixels still extracted); a placed
// layer's placement; extract --smart-objects writing each embedded file
// once, under a safe name whatever names the file stores.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/psd_builder.h"
#include "testing/smart_object_builder.h"
#include "testing/text_builder.h"
#include "tests/support/tool_run.h"

namespace {

using namespace tooltest;

// Builds three layers, bottom first: index 0 has plain pixels, 1 is a readable text layer and 2 a
// text layer with damaged settings. The tests rely on this order when they look for layer-002.png.
fixture::Bytes textFile()
{
    fixture::Psd psd = fixture::Psd::rgb(8, 8).flatPlanes(200);
    fixture::TextSpec spec;
    // Eight UTF-16 units, with the carriage return as the paragraph break.
    spec.text = u"Caf\u00e9\rnow";
    spec.fonts = {u"Helvetica-Bold"};
    // The run covers 9 units, one more than the text has, and the tool is expected to report 8.
    // The colour is given alpha first: {1, 1, 0, 0} is opaque red and comes back as [255, 0, 0,
    // 255].
    spec.runs = {{9, 0, 18, {1, 1, 0, 0}, 0, true, false, false}};
    // Lengths 5 and 4 again add up to 9: "Café" with its break, then "now" and the extra unit.
    // Alignment 2 is centred and 0 is left.
    spec.paragraphs = {{5, 2}, {4, 0}};
    fixture::TextSpec damaged;
    // The array opened by the bracket is still open when the dictionary closes, so the data cannot
    // be parsed.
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
    // The damaged layer must not fail the command: its error is reported inside the JSON while the
    // status stays 0.
    ASSERT_EQ(json.status, 0) << json.err;
    const std::string& out = json.out;
    // The carriage return comes out as a newline, which JSON escapes as a backslash and an n,
    // hence the doubled backslash here. Length counts UTF-16 units and not bytes: é takes two
    // bytes in UTF-8 but counts once, giving 8.
    EXPECT_NE(out.find("\"text\": {\"content\": \"Caf\u00e9\\nnow\", \"runs\": [{\"start\": 0, \"length\": 8, "
                       "\"font\": \"Helvetica-Bold\", \"size\": 18, \"color\": [255, 0, 0, 255]"),
              std::string::npos)
        << out;
    // The second paragraph starts at 5, just after the break, and its stored length of 4 is cut to
    // the 3 units the text still has.
    EXPECT_NE(out.find("\"paragraphs\": [{\"start\": 0, \"length\": 5, \"alignment\": \"center\"}, "
                       "{\"start\": 5, \"length\": 3, \"alignment\": \"left\"}]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"text\": {\"error\": \"its text settings cannot be read ("), std::string::npos) << out;
    EXPECT_NE(out.find("ERR_FORMAT\"}"), std::string::npos) << out;
    // A layer without text gives null, which a reader of the JSON can tell apart from the error
    // object of a text layer that failed to parse.
    EXPECT_NE(out.find("\"text\": null"), std::string::npos) << out;  // the pixel layer

    // The damaged layer's pixels are extracted as any layer's.
    const ToolRun extract = runTool({"extract", dir / "text.psd", dir / "layers"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    // Index 2 is the layer whose text settings are damaged.
    EXPECT_TRUE(fixture::fileExists(dir / "layers/layer-002.png"));
    EXPECT_NE(slurp(dir / "layers/manifest.json").find("\"content\": \"Caf\u00e9\\nnow\""), std::string::npos);
}

// Builds a document with two embedded files and two layers that both place the first one. The
// unique id ties them together: the layers' placement data and the file's entry must carry the
// same one.
fixture::Bytes placedFile(const std::string& uniqueId, const std::u16string& fileName, const fixture::Bytes& data)
{
    fixture::Psd psd = fixture::Psd::rgb(8, 8).flatPlanes(200);
    fixture::LinkedFileSpec file;
    file.uniqueId = uniqueId;
    file.fileName = fileName;
    file.data = data;
    // No layer places this second file, since the callers pass other ids. It has to be extracted
    // all the same, so extraction must go by the document's list of files and not by its layers.
    fixture::LinkedFileSpec other = file;
    other.uniqueId = "second";
    other.fileName = u"";
    other.fileType = "8BPS";
    // The embedded data is itself a complete small Photoshop document.
    other.data = fixture::Psd::rgb(2, 2).flatPlanes(1).build();
    psd.documentBlocks = fixture::linkedFilesBlock({file, other});
    fixture::PlacedSpec spec;
    spec.uniqueId = uniqueId;
    fixture::Layer a = fixture::Layer::at(0, 0, 4, 4).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    a.additional = fixture::smartObjectDataBlock(spec);
    fixture::Layer b = a;  // the same file placed twice
    psd.layers = {a, b};
    return psd.build();
}

TEST(CliLayerData, InfoJsonGivesAPlacedLayersPlacement)
{
    WorkDir dir;
    // The 8-byte PNG signature and 4 more bytes, 12 in all, which is the length expected below. It
    // is no complete picture, so the test also needs the tool to describe the file without
    // decoding it.
    const fixture::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3, 4};
    fixture::writeFile(dir / "placed.psd", placedFile("abc-123", u"duck.png", png));
    const ToolRun json = runTool({"info", "--json", "--layers", dir / "placed.psd"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The transform lists four corners as x, y pairs, clockwise from the top left: (0,0), (4,0),
    // (4,4), (0,4), which is the layer's own 4x4 rectangle.
    EXPECT_NE(json.out.find("\"smartObject\": {\"uniqueId\": \"abc-123\", \"fileName\": \"duck.png\", "
                            "\"fileType\": \"png\", \"embedded\": true, \"length\": 12, \"external\": false, "
                            "\"path\": null, \"transform\": [0, 0, 4, 0, 4, 4, 0, 4]"),
              std::string::npos)
        << json.out;
}

TEST(CliLayerData, ExtractWritesEachEmbeddedFileOnceUnderASafeName)
{
    WorkDir dir;
    const fixture::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 9, 8, 7};
    // Used unchanged, the id and the name would each climb two folders up from out/smart-objects
    // and land beside placed.psd.
    fixture::writeFile(dir / "placed.psd", placedFile("../../up", u"../../etc/\u00e9vil name.png", png));
    const ToolRun extract = runTool({"extract", "--smart-objects", dir / "placed.psd", dir / "out"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    // The whole tree is compared, so a stray or doubled file fails the test. The id "../../up"
    // becomes "_.._up": slashes turn into underscores and the leading dots go. In the file name
    // the space becomes one underscore and é two, one for each UTF-8 byte. The dots that remain
    // sit inside a single name, where they no longer mean a parent folder.
    const std::set<std::string> expected = {"out",
                                            "out/index.html",
                                            "out/layer-000.png",
                                            "out/layer-001.png",
                                            "out/manifest.json",
                                            "out/merged.png",
                                            "out/smart-objects",
                                            "out/smart-objects/_.._up-_.._etc___vil_name.png",
                                            "out/smart-objects/second-file.psd",
                                            "placed.psd"};
    EXPECT_EQ(dir.listing(), expected);
    // The embedded bytes are written out exactly as stored.
    EXPECT_EQ(fixture::readFile(dir / "out/smart-objects/_.._up-_.._etc___vil_name.png"), png);
    const std::string manifest = slurp(dir / "out/manifest.json");
    // The manifest keeps the id and name as the document stores them, while "file" gives the name
    // on disk, relative to the output folder. A reader can thus match the two.
    EXPECT_NE(manifest.find("\"smartObjects\": [\n    {\"uniqueId\": \"../../up\", \"fileName\": "
                            "\"../../etc/\u00e9vil name.png\", \"fileType\": \"png\", \"length\": 11, "
                            "\"file\": \"smart-objects/_.._up-_.._etc___vil_name.png\"}"),
              std::string::npos)
        << manifest;
    // Into an existing folder, file by file, the folder made there.
    const ToolRun again = runTool({"extract", "--smart-objects", dir / "placed.psd", dir / "out"});
    ASSERT_EQ(again.status, 0) << again.err;
    // The same listing again: the second run replaces the files under their old names and leaves
    // no extra copies or temporary files behind.
    EXPECT_EQ(dir.listing(), expected);
    // Without the option nothing of the kind is written or listed.
    const ToolRun plain = runTool({"extract", dir / "placed.psd", dir / "plain"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(fixture::fileExists(dir / "plain/smart-objects"));
    EXPECT_EQ(slurp(dir / "plain/manifest.json").find("smartObjects"), std::string::npos);
}

}  // namespace

#endif
