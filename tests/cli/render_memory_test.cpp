// What a render holds of a file's layers: channels that read by rows are
// read a band at a time, and ZIP channels (which decode only from their
// first row) are held packed once their planes would be large, so that a
// small file of many ZIP layers renders in little memory.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "tests/support/tool_run.h"
#include "testing/hostile_files.h"
#include "testing/psd_builder.h"

namespace {

using namespace tooltest;

TEST(CliRenderMemory, ManyZipLayersRenderInLittleMemory)
{
    constexpr int kLayers = 6000;  // their planes on a 256 x 256 canvas: 1.57 GB
    WorkDir dir;
    const fixture::Bytes file = fixture::hostile::manyZipLayers(kLayers, 256);
    ASSERT_LT(file.size(), size_t{3} << 20);
    fixture::writeFile(dir / "zip-layers.psd", file);
    const ToolRun run = runTool({"-j", "4", "render", dir / "zip-layers.psd", dir / "render.png", "--depth", "8"});
    ASSERT_EQ(run.status, 0) << run.err;
    // 256 MiB of planes held as they are, the rest packed.
    EXPECT_LT(run.peakKilobytes, peakBoundKilobytes(400));
    // Every layer clipped to the first, all opaque: the top layer's gray
    // everywhere (the same render, read here through the library).
    psdfilter_document* doc = nullptr;
    ASSERT_EQ(psdfilter_open((dir / "zip-layers.psd").c_str(), &doc), PSDFILTER_OK);
    std::vector<uint8_t> image(size_t{256} * 256 * 4);
    EXPECT_EQ(psdfilter_render(doc, PSDFILTER_RGBA8, image.data(), 256 * 4), PSDFILTER_OK);
    psdfilter_close(doc);
    const uint8_t top = static_cast<uint8_t>((kLayers - 1) % 251);
    for (size_t i = 0; i < image.size(); i += 4)
        ASSERT_EQ(std::vector<uint8_t>(image.begin() + static_cast<long>(i), image.begin() + static_cast<long>(i) + 4),
                  (std::vector<uint8_t>{top, top, top, 255}))
            << "pixel " << i / 4;
}

// One budget for the whole run, shared by the files it works on at once:
// a file that needs more than the budget fails alone, with one line, and
// the others are written.
TEST(CliRenderMemory, AFileThatNeedsMoreThanTheRunsBudgetFailsAlone)
{
    WorkDir dir;
    // One layer of 7,000 x 7,000: four ZIP planes of 49 MB each.
    fixture::writeFile(dir / "large.psd", fixture::hostile::manyZipLayers(1, 7000));
    for (const char* name : {"small-1.psd", "small-2.psd"})
        fixture::writeFile(dir / name, fixture::hostile::manyZipLayers(3, 64));
    const ToolRun run = runTool({"-j", "3", "--memory-budget", "64M", "render", "-o", dir / "out", dir / "large.psd",
                                 dir / "small-1.psd", dir / "small-2.psd"});
    EXPECT_EQ(run.status, 1);
    const auto lines = run.errLines();
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind(dir / "large.psd" + ": error: render: more memory than one read may use", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("(FLT_ERR_TOO_LARGE)"), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(dir / "out/large.png"));
    EXPECT_TRUE(fs::exists(dir / "out/small-1.png"));
    EXPECT_TRUE(fs::exists(dir / "out/small-2.png"));
    // Alone, within a budget that holds it, the large file renders.
    EXPECT_EQ(runTool({"--memory-budget", "1G", "render", dir / "large.psd", dir / "large.png"}).status, 0);
}

}  // namespace

#endif
