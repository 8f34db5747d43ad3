// Small fixtures with one byte set to 0x00, 0x7F, 0x80 and 0xFF in turn, at
// every byte of the structure: the header, the section lengths, the
// resources, the layer records and channel information, and the byte-count
// tables. Each damaged file goes through fltInfo, the merged load and each
// layer load: success or a negative code, the calling conventions kept, and
// nothing left live.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fuzz/exercise.h"
#include "fuzz/fixture_catalog.h"
#include "fuzz/scratch_dir.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"

namespace {

using fixture::Bytes;
using fixture::LiveCounts;

// The structural bytes of a built fixture: everything before the merged
// image's rows (header, colour-mode data, resources, the whole layer
// section with its records, channel compression words, count tables and
// channel data) and the merged image's compression word and byte-count table.
std::vector<size_t> structuralOffsets(const fixture::Psd& psd, size_t fileSize)
{
    const fixture::Psd::Offsets at = psd.offsets();
    size_t end = at.imageData + 2;
    if (psd.compression == 1)
        end += 2 * size_t(psd.height) * size_t(psd.channels > 0 ? psd.channels : 0);
    std::vector<size_t> offsets;
    for (size_t i = 0; i < std::min(end, fileSize); ++i)
        offsets.push_back(i);
    return offsets;
}

TEST(BitFlipSweep, StructuralBytesOfSmallFixtures)
{
    robust::ScratchTmpdir tmp;
    std::vector<std::string> failures;
    size_t runs = 0;
    for (const robust::NamedFixture& f : robust::fixtureCatalog()) {
        const Bytes original = f.psd.build();
        const int32_t layers = static_cast<int32_t>(f.psd.layers.size()) + 1;  // and one past the last
        for (size_t at : structuralOffsets(f.psd, original.size())) {
            for (uint8_t value : {0x00, 0x7F, 0x80, 0xFF}) {
                if (original[at] == value)
                    continue;
                Bytes damaged = original;
                damaged[at] = value;
                const LiveCounts before = LiveCounts::now();
                robust::Exercise run;
                {
                    robust::MemoryInput input(damaged);
                    run = robust::exerciseAll(input.name(), damaged.data(), damaged.size(), layers);
                }
                const LiveCounts after = LiveCounts::now();
                ++runs;
                std::ostringstream where;
                where << f.name << " byte " << at << " := 0x" << std::hex << int(value) << ": ";
                for (const std::string& p : run.problems)
                    failures.push_back(where.str() + p);
                if (after != before) {
                    std::ostringstream text;
                    text << where.str() << "live counts " << before << " became " << after;
                    failures.push_back(text.str());
                }
                if (tmp.clear() != 0)
                    failures.push_back(where.str() + "a temporary file was left behind");
            }
            if (failures.size() > 20)
                break;
        }
    }
    EXPECT_GT(runs, 1000u);
    for (const std::string& f : failures)
        ADD_FAILURE() << f;
}

// A damaged signature or version is refused by fltInfo whatever else the
// file holds.
TEST(BitFlipSweep, SignatureAndVersionAreRefused)
{
    const Bytes original = robust::fixtureCatalog().front().psd.build();
    for (size_t at : {0, 1, 2, 3, 4, 5}) {
        for (uint8_t value : {0x00, 0x7F, 0x80, 0xFF}) {
            Bytes damaged = original;
            damaged[at] = value;
            if (damaged == original)
                continue;
            robust::MemoryInput input(damaged);
            EXPECT_EQ(robust::infoOnName(input.name(), false, 0).result, FLT_ERR_FORMAT)
                << "byte " << at << " := " << int(value);
        }
    }
}

}  // namespace
