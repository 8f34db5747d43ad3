// What a run killed outright leaves behind: its hidden part files and part
// folders. No live run holds them (each run keeps its parts locked while it
// lives), and the next run that writes the same target removes them; parts
// of other targets, and parts a live run holds, stay.
#ifdef PSDFILTER_CLI

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/tool_run.h"
#include "testing/psd_builder.h"

namespace {

using namespace tooltest;

fixture::Bytes smallFile()
{
    fixture::Psd psd = fixture::Psd::rgb(4, 2).flatPlanes(90);
    psd.layers.push_back(
        fixture::Layer::at(0, 0, 2, 2).flatChannel(-1, 255).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3));
    return psd.build();
}

// A part as a killed run leaves it: full of bytes, and nobody's lock.
void leaveFile(const std::string& path)
{
    fixture::writeFile(path, fixture::Bytes(4096, 7));
}

// A part a live run holds: locked for as long as the returned descriptor is open.
int holdLocked(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
}

TEST(CliPartFiles, ARunRemovesTheStalePartsOfItsOwnTarget)
{
    WorkDir dir;
    fixture::writeFile(dir / "in.psd", smallFile());
    leaveFile(dir / ".out.png.part-Ab3dE9");     // a killed decode's
    leaveFile(dir / ".other.png.part-Ab3dE9");   // another target's
    leaveFile(dir / ".out.png.part-live01");     // a live run's
    ASSERT_EQ(::mkdir((dir / ".layers.part-X1y2Z3").c_str(), 0700), 0);  // a killed extract's
    leaveFile(dir / ".layers.part-X1y2Z3/layer-000.png");
    leaveFile(dir / ".layers.part-X1y2Z3/merged.png");
    ASSERT_EQ(::mkdir((dir / ".layers.part-live02").c_str(), 0700), 0);  // a live extract's
    const int liveFile = holdLocked(dir / ".out.png.part-live01");
    const int liveFolder = holdLocked(dir / ".layers.part-live02");

    const ToolRun decode = runTool({"decode", "in.psd", "out.png"}, dir.path().string());
    EXPECT_EQ(decode.status, 0) << decode.err;
    const ToolRun extract = runTool({"extract", "in.psd", "layers"}, dir.path().string());
    EXPECT_EQ(extract.status, 0) << extract.err;
    ::close(liveFile);
    ::close(liveFolder);

    std::set<std::string> hidden;
    for (const std::string& name : dir.listing())
        if (name[0] == '.')
            hidden.insert(name);
    EXPECT_EQ(hidden, (std::set<std::string>{".other.png.part-Ab3dE9", ".out.png.part-live01", ".layers.part-live02"}));
    EXPECT_TRUE(fs::exists(dir / "out.png"));
    EXPECT_TRUE(fs::exists(dir / "layers/layer-000.png"));

    // Into an existing folder, an extract's part folder is made inside it.
    ASSERT_EQ(::mkdir((dir / "layers/.psdfilter.part-Q9w8E7").c_str(), 0700), 0);
    leaveFile(dir / "layers/.psdfilter.part-Q9w8E7/layer-000.png");
    const ToolRun again = runTool({"extract", "in.psd", "layers"}, dir.path().string());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(fs::exists(dir / "layers/.psdfilter.part-Q9w8E7"));
}

}  // namespace

#endif
