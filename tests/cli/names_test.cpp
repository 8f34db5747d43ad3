// Names as files and file systems give them: layer names with NUL
// characters, and file names that are not UTF-8, written so that a script
// reading the JSON gets every character and the file's bytes back.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <string>

#include "tests/support/peer_process.h"
#include "tests/support/tool_run.h"
#include "testing/psd_builder.h"

namespace {

using namespace tooltest;

fixture::Bytes fileWithLayerNamed(const std::string& name)
{
    fixture::Psd psd = fixture::Psd::rgb(4, 4).flatPlanes(7);
    psd.layers.push_back(
        fixture::Layer::at(0, 0, 2, 2).flatChannel(-1, 255).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3).named(
            name));
    return psd.build();
}

TEST(CliNames, ANulInsideALayerNameKeepsTheRestOfTheName)
{
    WorkDir dir;
    fixture::writeFile(dir / "nul.psd", fileWithLayerNamed(std::string("before\0after", 12)));
    const ToolRun json = runTool({"info", "--json", "--layers", dir / "nul.psd"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"name\": \"before\\u0000after\""), std::string::npos) << json.out;
    const ToolRun table = runTool({"info", "--layers", dir / "nul.psd"});
    EXPECT_NE(table.out.find("before?after"), std::string::npos) << table.out;
    const ToolRun extract = runTool({"extract", dir / "nul.psd", dir / "layers"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_NE(slurp(dir / "layers/manifest.json").find("\"name\": \"before\\u0000after\""), std::string::npos);
}

// A Unicode name of no characters, and no other name: an empty name (the
// library once copied it from a null pointer, which the sanitizer build
// reports).
TEST(CliNames, AUnicodeNameOfNoCharactersIsEmpty)
{
    WorkDir dir;
    fixture::Psd psd = fixture::Psd::rgb(4, 4).flatPlanes(7);
    fixture::Layer layer =
        fixture::Layer::at(0, 0, 2, 2).flatChannel(-1, 255).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    layer.additional = fixture::unicodeNameBlock(u"");
    psd.layers.push_back(layer);
    fixture::writeFile(dir / "unnamed.psd", psd.build());
    const ToolRun json = runTool({"info", "--json", "--layers", dir / "unnamed.psd"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(json.err.empty()) << json.err;
    EXPECT_NE(json.out.find("\"name\": \"\""), std::string::npos) << json.out;
}

TEST(CliNames, AFileNameThatIsNotUtf8ComesBackFromTheJson)
{
    WorkDir dir;
    const std::string name = "\xff\xfe-caf\xe9.psd";  // Latin-1 bytes, not UTF-8
    fixture::writeFile(dir / name, fileWithLayerNamed("layer"));
    const ToolRun json = runTool({"info", "--json", name}, dir.path().string());
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"file\": \"\\udcff\\udcfe-caf\\udce9.psd\""), std::string::npos) << json.out;

    const ToolRun table = runTool({"info", name}, dir.path().string());
    EXPECT_EQ(table.out.rfind("\\xFF\\xFE-caf\\xE9.psd\n", 0), 0u) << table.out;
    fixture::writeFile(dir / ("bad-\xff.psd"), {1, 2, 3});
    const ToolRun failed = runTool({"info", "bad-\xff.psd"}, dir.path().string());
    EXPECT_EQ(failed.err.rfind("bad-\\xFF.psd: ", 0), 0u) << failed.err;

    // A script opens the file by the name the JSON gives.
    if (!fixture::executable(fixture::kPeerPython))
        GTEST_SKIP() << "no " << fixture::kPeerPython;
    fixture::writeFile(dir / "info.json", fixture::Bytes(json.out.begin(), json.out.end()));
    int status = -1;
    const std::string opened = fixture::runProgram(
        {fixture::kPeerPython, "-c",
         "import json, os, sys\n"
         "os.chdir(sys.argv[1])\n"
         "entry = json.load(open('info.json'))[0]\n"
         "print(len(open(entry['file'], 'rb').read()), os.fsencode(entry['file']).hex())\n",
         dir.path().string()},
        &status, {"LC_ALL=C.UTF-8", "PYTHONUTF8=1"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(opened, std::to_string(fixture::readFile(dir / name).size()) + " fffe2d636166e92e707364\n");
}

}  // namespace

#endif
