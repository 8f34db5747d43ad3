// Groups nested one in another, up to the deepest a file can hold: every
// command that walks the group tree takes them, and the renderer names the
// nesting it draws when a file goes deeper.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tool_run.h"
#include "testing/hostile_files.h"
#include "testing/psd_builder.h"

namespace {

using namespace tooltest;

TEST(CliDeepGroups, RenderDrawsSixtyFourLevelsAndNamesTheLimitBeyond)
{
    WorkDir dir;
    fixture::writeFile(dir / "deepest.psd", fixture::hostile::nestedGroups(64));
    fixture::writeFile(dir / "deeper.psd", fixture::hostile::nestedGroups(65));

    const ToolRun drawn = runTool({"render", dir / "deepest.psd", dir / "deepest.png"});
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_TRUE(fs::exists(dir / "deepest.png"));

    const ToolRun refused = runTool({"render", dir / "deeper.psd", dir / "deeper.png"});
    EXPECT_EQ(refused.status, 1);
    const auto lines = refused.errLines();
    ASSERT_EQ(lines.size(), 1u) << refused.err;
    EXPECT_NE(lines[0].find("groups nested 65 levels deep; the renderer draws at most 64"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("(FLT_ERR_UNSUPPORTED)"), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(dir / "deeper.png"));

    // The other commands read the file as it is.
    EXPECT_EQ(runTool({"info", "--layers", dir / "deeper.psd"}).status, 0);
    EXPECT_EQ(runTool({"decode", dir / "deeper.psd", dir / "merged.png"}).status, 0);
    const ToolRun extracted = runTool({"extract", dir / "deeper.psd", dir / "layers"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_TRUE(fs::exists(dir / "layers/layer-065.png"));
}

// The deepest tree a file holds: 16,383 groups one in another around one
// layer (32,767 records). Every walk of it is a loop, so no build type runs
// out of stack, and what the tool writes grows with the records, not with
// the square of the depth.
TEST(CliDeepGroups, TheDeepestTreeAFileHoldsIsListedExtractedAndNamed)
{
    constexpr int kLevels = 16383;
    constexpr size_t kRecords = 2 * kLevels + 1;
    WorkDir dir;
    fixture::writeFile(dir / "deepest.psd", fixture::hostile::nestedGroups(kLevels));

    const ToolRun table = runTool({"info", "--layers", dir / "deepest.psd"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_LT(table.out.size(), 200 * kRecords);
    EXPECT_NE(table.out.find("[16383] inside"), std::string::npos);
    const ToolRun json = runTool({"info", "--json", "--layers", dir / "deepest.psd"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_LT(json.out.size(), 400 * kRecords);

    const ToolRun extract = runTool({"extract", dir / "deepest.psd", dir / "layers"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_TRUE(extract.err.empty()) << extract.err;
    EXPECT_TRUE(fs::exists(dir / "layers/layer-16383.png"));
    EXPECT_LT(fs::file_size(dir / "layers/index.html"), 400 * kRecords);
    EXPECT_LT(fs::file_size(dir / "layers/manifest.json"), 400 * kRecords);
    EXPECT_LT(extract.peakKilobytes, peakBoundKilobytes(200));
    const std::string page = slurp(dir / "layers/index.html");
    EXPECT_EQ(page.compare(page.size() - 8, 8, "</html>\n"), 0) << "the page is whole";

    const ToolRun layer = runTool({"decode", dir / "deepest.psd", dir / "inside.png", "--layer", "16383"});
    EXPECT_EQ(layer.status, 0) << layer.err;
    const ToolRun render = runTool({"render", dir / "deepest.psd", dir / "render.png"});
    EXPECT_EQ(render.status, 1);
    EXPECT_NE(render.err.find("groups nested 16383 levels deep"), std::string::npos) << render.err;
}

}  // namespace

#endif
