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

}  // namespace

#endif
