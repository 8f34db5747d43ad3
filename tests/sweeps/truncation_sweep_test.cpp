// Every fixture and every sample file cut short at every byte offset (every
// 64th for big files) goes through fltInfo, the merged load and each layer
// load: each call ends with success or a negative code, keeps the calling
// conventions and leaves nothing live.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/exercise.h"
#include "fuzz/fixture_catalog.h"
#include "fuzz/scratch_dir.h"
#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"

namespace {

using fixture::Bytes;
using fixture::LiveCounts;

struct SweepReport {
    std::vector<std::string> failures;
    size_t cuts = 0;
};

// Cuts `bytes` at 0, stride, 2 * stride, ... (and at every offset of the
// last 64 bytes) and exercises each prefix.
void sweepTruncations(const std::string& label, const Bytes& bytes, size_t stride, int32_t layerLoads,
                      const robust::ScratchTmpdir& tmp, SweepReport& report)
{
    std::vector<size_t> cuts;
    for (size_t n = 0; n < bytes.size(); n += stride)
        cuts.push_back(n);
    for (size_t n = bytes.size() > 64 ? bytes.size() - 64 : 0; n < bytes.size(); ++n)
        cuts.push_back(n);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    for (size_t n : cuts) {
        const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        const LiveCounts before = LiveCounts::now();
        robust::Exercise run;
        {
            robust::MemoryInput input(prefix);
            run = robust::exerciseAll(input.name(), prefix.data(), prefix.size(), layerLoads);
        }
        const LiveCounts after = LiveCounts::now();
        ++report.cuts;
        const std::string where = label + " cut at " + std::to_string(n) + ": ";
        for (const std::string& p : run.problems)
            report.failures.push_back(where + p);
        if (after != before) {
            std::ostringstream text;
            text << where << "live counts " << before << " became " << after;
            report.failures.push_back(text.str());
        }
        if (tmp.clear() != 0)
            report.failures.push_back(where + "a temporary file was left behind");
        if (n < 30 && run.infoResult != FLT_ERR_READ)
            report.failures.push_back(where + "fltInfo of a file shorter than its header gives " +
                                      std::to_string(run.infoResult));
        if (report.failures.size() > 20)
            return;
    }
}

void expectClean(const SweepReport& report)
{
    EXPECT_GT(report.cuts, 0u);
    for (const std::string& f : report.failures)
        ADD_FAILURE() << f;
}

TEST(TruncationSweep, EveryFixtureAtEveryOffset)
{
    robust::ScratchTmpdir tmp;
    SweepReport report;
    for (const robust::NamedFixture& f : robust::fixtureCatalog()) {
        const Bytes bytes = f.psd.build();
        sweepTruncations(f.name, bytes, 1, static_cast<int32_t>(f.psd.layers.size()), tmp, report);
    }
    expectClean(report);
}

// The full fixtures themselves load: the sweep's baseline is no failure.
TEST(TruncationSweep, UncutFixturesLoad)
{
    robust::ScratchTmpdir tmp;
    for (const robust::NamedFixture& f : robust::fixtureCatalog()) {
        const Bytes bytes = f.psd.build();
        robust::MemoryInput input(bytes);
        const robust::Exercise run =
            robust::exerciseAll(input.name(), bytes.data(), bytes.size(), static_cast<int32_t>(f.psd.layers.size()));
        EXPECT_EQ(run.infoResult, FLT_SUCCESS) << f.name;
        EXPECT_EQ(run.mergedResult, FLT_SUCCESS) << f.name;
        EXPECT_TRUE(run.problems.empty()) << f.name << ": " << (run.problems.empty() ? "" : run.problems[0]);
    }
}

TEST(TruncationSweep, EverySampleFile)
{
    PSD_REQUIRE_CORPUS(corpus);
    robust::ScratchTmpdir tmp;
    SweepReport report;
    for (const fixture::CatalogRow& row : fixture::readCatalog(corpus)) {
        if (row.at("version") != "1")
            continue;
        const Bytes bytes = fixture::readFile(corpus + "/" + row.at("path"));
        // Every offset of small files, every 64th of files up to 64 KiB, and
        // about 256 offsets of bigger ones: each cut copies the prefix and
        // reads it through every entry point, so the cost of a cut grows with
        // the file.
        const size_t stride = bytes.size() <= 4096    ? 1
                              : bytes.size() <= 65536 ? 64
                                                      : std::max<size_t>(64, bytes.size() / 256);
        const int32_t layers = std::clamp(std::atoi(row.at("layer_count").c_str()), 0, 2);
        sweepTruncations(row.at("path"), bytes, stride, layers, tmp, report);
    }
    expectClean(report);
}

}  // namespace
