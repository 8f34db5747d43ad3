// Layer comps in the tool: info lists them, render --comp draws the layers
// as a comp has them, and a comp the file does not have is one line.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tool_run.h"
#include "testing/comp_blocks.h"
#include "testing/psd_builder.h"

namespace {

using namespace tooltest;

TEST(CliComps, InfoListsTheCompsAndRenderDrawsTheChosenOne)
{
    WorkDir dir;
    fixture::writeFile(dir / "comps.psd", fixture::layerCompsDocument().build());
    // What the comp "Moved" shows: the green layer two pixels right.
    fixture::writeFile(dir / "moved.psd", fixture::layerCompsDocument(2, false).build());

    const ToolRun table = runTool({"info", dir / "comps.psd"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("  layer comps   Hidden\n                Moved\n"), std::string::npos) << table.out;
    const ToolRun json = runTool({"info", "--json", dir / "comps.psd"});
    EXPECT_NE(json.out.find("\"comps\": [{\"id\": 1, \"name\": \"Hidden\", \"visibility\": true, \"position\": false, "
                            "\"appearance\": false}, {\"id\": 2, \"name\": \"Moved\""),
              std::string::npos)
        << json.out;

    const ToolRun rendered = runTool({"render", dir / "comps.psd", dir / "comp.png", "--comp", "Moved"});
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    const ToolRun reference = runTool({"render", dir / "moved.psd", dir / "moved.png"});
    EXPECT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(slurp(dir / "comp.png"), slurp(dir / "moved.png"));

    const ToolRun missing = runTool({"render", dir / "comps.psd", dir / "missing.png", "--comp", "Nowhere"});
    EXPECT_EQ(missing.status, 1);
    ASSERT_EQ(missing.errLines().size(), 1u) << missing.err;
    EXPECT_NE(missing.err.find("no layer comp is named \"Nowhere\""), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(dir / "missing.png"));
    const ToolRun none = runTool({"render", dir / "moved.psd", dir / "none.png", "--comp", "Moved"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("the file has no layer comps"), std::string::npos) << none.err;
}

}  // namespace

#endif
