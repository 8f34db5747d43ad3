// What the tool says on standard error and whether it says it: failures
// and notices told apart by their prefix, the progress line kept apart
// from them on a terminal, and a standard output that cannot be written
// failing the run.
#ifdef PSDFILTER_CLI

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tool_run.h"
#include "testing/psd_builder.h"

namespace {

using namespace tooltest;

// A file saved without a composite whose two layers have effects: its
// extract renders the layers and says what the render leaves out.
fixture::Bytes placeholderWithEffects()
{
    fixture::Psd psd = fixture::Psd::rgb(4, 2).flatPlanes(255);
    psd.resources.push_back(fixture::versionInfoResource(false));
    for (uint8_t value : {10, 20}) {
        fixture::Layer layer = fixture::Layer::at(0, 0, 2, 4)
                                   .flatChannel(-1, 255)
                                   .flatChannel(0, value)
                                   .flatChannel(1, value)
                                   .flatChannel(2, value)
                                   .named("shadowed");
        layer.additional = fixture::taggedBlock("lfx2", fixture::Bytes(8, 0));
        psd.layers.push_back(layer);
    }
    return psd.build();
}

bool startsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

TEST(CliMessages, FailuresSayErrorAndNoticesSayNote)
{
    WorkDir dir;
    fixture::writeFile(dir / "effects.psd", placeholderWithEffects());
    fixture::writeFile(dir / "bad.psd", {1, 2, 3});  // too short to be anything
    const ToolRun render = runTool({"render", "effects.psd", "out.png"}, dir.path().string());
    ASSERT_EQ(render.status, 0) << render.err;
    EXPECT_EQ(render.errLines(), std::vector<std::string>{"effects.psd: note: the render leaves out layer effects"});
    const ToolRun bad = runTool({"info", "bad.psd"}, dir.path().string());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.errLines(), std::vector<std::string>{"bad.psd: error: not a Photoshop file (FLT_ERR_READ)"});
    const ToolRun usage = runTool({"info", "--json=no", "bad.psd"});
    EXPECT_EQ(usage.status, 2);
    ASSERT_EQ(usage.errLines().size(), 1u) << usage.err;
    EXPECT_TRUE(startsWith(usage.err, "psdfilter info: error: option '--json' takes no value")) << usage.err;
}

TEST(CliMessages, TheProgressLineIsClearedBeforeEachMessage)
{
    if (::access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/script to give the tool a terminal";
    WorkDir dir;
    fixture::writeFile(dir / "effects.psd", placeholderWithEffects());
    fixture::writeFile(dir / "bad.psd", {1, 2, 3});  // too short to be anything
    // One job, so that the render's notice comes while the progress line
    // shows the merged image's step.
    const ToolRun run = runToolInShell(
        "exec 2>&1; exec /usr/bin/script -qec \"$0 -j 1 extract effects.psd bad.psd layers\" /dev/null", {},
        dir.path().string());
    EXPECT_EQ(run.status, 1) << run.out;
    const std::string erase = "\r\x1b[K";
    std::vector<std::string> messages;
    size_t from = 0;
    for (size_t end; (end = run.out.find('\n', from)) != std::string::npos; from = end + 1) {
        std::string line = run.out.substr(from, end - from);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // What is left after the last erase is what stays on the terminal.
        const size_t erased = line.rfind(erase);
        messages.push_back(erased == std::string::npos ? line : line.substr(erased + erase.size()));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"effects.psd: note: the render leaves out layer effects",
                                                  "bad.psd: error: not a Photoshop file (FLT_ERR_READ)"}))
        << run.out;
    EXPECT_NE(run.out.find("extracting ["), std::string::npos) << "the progress line was shown: " << run.out;
}

TEST(CliMessages, AStandardOutputThatCannotBeWrittenFailsTheRun)
{
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    ToolIo full;
    full.stdoutPath = "/dev/full";
    const std::string poster = sample("poster.psd");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info", poster}, {"info", "--json", "--layers", poster}, {"--help"}, {"--version"}}) {
        const ToolRun run = runTool(args, full);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.errLines(),
                  std::vector<std::string>{"standard output: error: cannot write: No space left on device (FLT_ERR_WRITE)"})
            << args[0];
    }
}

}  // namespace

#endif
