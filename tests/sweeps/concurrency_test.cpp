// Sixteen threads at once, each loading (merged image and every layer) and
// saving different files: the library keeps no state between calls, so
// every result equals the one the same call gives on its own. Run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/exercise.h"
#include "fuzz/fixture_catalog.h"
#include "fuzz/save_request.h"
#include "fuzz/scratch_dir.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"

namespace {

using fixture::Bytes;

constexpr int kThreads = 16;
constexpr int kRounds = 8;

// Input of one thread, built before the threads start and only read afterwards, so it is shared
// without a lock.
struct Work {
    std::string name;
    Bytes psd;
    int32_t layers = 0;
    Bytes saveInput;
};

// Everything one load and one save produced, kept so that a concurrent run can be compared with
// the run made alone.
struct Result {
    robust::Exercise load;
    int32_t saveResult = 0;
    bool saveValid = false;
    Bytes saved;
    std::string roundTrip;  // what differs when the saved file is loaded back

    // saveValid is left out of the comparison; runConcurrently checks it against saveResult on the
    // runs made alone.
    bool operator==(const Result& o) const
    {
        return load == o.load && saveResult == o.saveResult && saved == o.saved && roundTrip == o.roundTrip;
    }
};

std::vector<Work> makeWork()
{
    const std::vector<robust::NamedFixture> catalog = robust::fixtureCatalog();
    std::vector<Work> work;
    for (int t = 0; t < kThreads; ++t) {
        // The remainder keeps the index inside the catalog whatever its size, and the step of 5
        // spreads the threads over it: thread 3 takes entry 15 of a longer catalog, or entry 3 of
        // one with 12.
        const robust::NamedFixture& f = catalog[static_cast<size_t>(t * 5) % catalog.size()];
        Work w;
        w.name = f.name;
        w.psd = f.psd.build();
        w.layers = static_cast<int32_t>(f.psd.layers.size());
        // Save inputs of every depth, palette kind and layer count.
        w.saveInput = {static_cast<uint8_t>(t % 6), static_cast<uint8_t>(3 + t), static_cast<uint8_t>(2 + t % 7),
                       static_cast<uint8_t>((t * 0x13) & 0x37)};
        // Fills the rest of the input with a pattern that depends on t, each value cut to a byte.
        // For t = 0, i = 16 gives 16 * 3 + 1 = 49, and for t = 1 it gives 65.
        for (int i = 0; i < 3000; ++i)
            w.saveInput.push_back(static_cast<uint8_t>(i * (t + 3) + (i >> 4)));
        work.push_back(std::move(w));
    }
    return work;
}

// Does one load and then one save, touching no state of the test beyond its arguments, so the same
// function serves for the runs made alone and for those in threads.
Result runWork(const Work& w, const std::string& outputPath)
{
    Result r;
    {
        robust::MemoryInput input(w.psd);
        r.load = robust::exerciseAll(input.name(), w.psd.data(), w.psd.size(), w.layers);
    }
    robust::SaveRequest request(w.saveInput.data(), w.saveInput.size());
    robust::SaveProbe probe;
    probe.keepPrepared = true;
    r.saveValid = request.valid();
    r.saveResult = request.save(probe, outputPath.c_str());
    // After a failed save, saved and roundTrip stay empty and the comparison rests on the result
    // code and the load.
    if (r.saveResult == FLT_SUCCESS) {
        r.saved = fixture::readFile(outputPath);
        r.roundTrip = request.verify(outputPath.c_str(), probe);
    }
    // The probe was told to keep the prepared bitmap, which verify may still need, so it is freed
    // only here. Left live, it would upset the live counts compared at the end.
    krnBitmapFree(&probe.prepared);
    std::remove(outputPath.c_str());
    return r;
}

// Process, thread and round are all in the name, so no two saves running at once write the same
// file. The runs made alone use round -1.
std::string outputPath(int thread, int round)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/psdconcurrent-" + std::to_string(::getpid()) + "-" +
           std::to_string(thread) + "-" + std::to_string(round) + ".psd";
}

void runConcurrently(bool staged, int32_t workerThreads = 1)
{
    const int32_t workersBefore = krnSetWorkerThreads(workerThreads);
    const std::vector<Work> work = makeWork();
    const robust::ScratchTmpdir tmp;
    // Set before the runs made alone, so that they and the threads work under the same setting.
    osForceNotFixedDisk(staged ? 1 : 0);
    std::vector<Result> alone;
    for (int t = 0; t < kThreads; ++t)
        alone.push_back(runWork(work[static_cast<size_t>(t)], outputPath(t, -1)));
    // Checks the runs made alone first, since a failure repeated identically in every thread would
    // pass the comparison below. These are EXPECTs, which do not return, so the settings are still
    // restored.
    for (int t = 0; t < kThreads; ++t) {
        const Result& r = alone[static_cast<size_t>(t)];
        const std::string& name = work[static_cast<size_t>(t)].name;
        EXPECT_TRUE(r.load.problems.empty()) << name;
        EXPECT_EQ(r.load.mergedResult, FLT_SUCCESS) << name;
        EXPECT_EQ(r.saveResult == FLT_SUCCESS, r.saveValid) << "save of thread " << t << ": " << r.saveResult;
        EXPECT_EQ(r.roundTrip, "") << name;
    }

    const fixture::LiveCounts before = fixture::LiveCounts::now();
    // All 16 elements exist before a thread starts, and each thread appends only to its own, so no
    // lock is needed. Resizing the outer vector while they run would break this.
    std::vector<std::vector<Result>> together(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            // Holds each thread until all 16 have arrived, so that their first rounds overlap.
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round)
                together[static_cast<size_t>(t)].push_back(runWork(work[static_cast<size_t>(t)], outputPath(t, round)));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Restored only after the joins, so the settings do not change under a running load or save.
    osForceNotFixedDisk(0);
    krnSetWorkerThreads(workersBefore);

    EXPECT_EQ(fixture::LiveCounts::now(), before);
    EXPECT_TRUE(tmp.entries().empty()) << "temporary files left: " << tmp.entries().size();
    for (int t = 0; t < kThreads; ++t)
        for (int round = 0; round < kRounds; ++round)
            EXPECT_TRUE(together[static_cast<size_t>(t)][static_cast<size_t>(round)] == alone[static_cast<size_t>(t)])
                << "thread " << t << " (" << work[static_cast<size_t>(t)].name << "), round " << round;
}

TEST(Concurrency, SixteenThreadsLoadAndSaveAsTheyWouldAlone)
{
    runConcurrently(false);
}

TEST(Concurrency, SixteenThreadsStagingTheirFilesAtOnce)
{
    runConcurrently(true);
}

// Each save packs its rows on worker threads of its own as well.
TEST(Concurrency, SixteenThreadsSavingWithWorkerThreadsEach)
{
    runConcurrently(false, 3);
}

// Images large enough for the decode to split: bands of merged rows (raw,
// PackBits) and channels (ZIP, layers) on worker threads of each load,
// eight loads at once.
TEST(Concurrency, EightLoadsDecodingOnWorkerThreadsOfTheirOwn)
{
    using fixture::Layer;
    using fixture::Psd;
    std::vector<std::pair<std::string, Psd>> files;
    Psd packed = Psd::rgb(300, 120);
    packed.compression = 1;
    robust::patternPlanes(packed);
    files.push_back({"packed RGB", packed});
    Psd raw16 = Psd::gray(200, 100, 16);
    robust::patternPlanes(raw16);
    files.push_back({"raw 16-bit gray", raw16});
    Psd zip = Psd::rgb(160, 90, 16);
    zip.compression = 3;
    robust::patternPlanes(zip);
    files.push_back({"ZIP 16-bit RGB", zip});
    Psd layered = Psd::withMode(4, 4, 120, 80);
    layered.compression = 1;
    robust::patternPlanes(layered);
    // One layer for each of the compression values 1, 2 and 3, so a single file takes the layer
    // decode through all three.
    for (uint16_t compression : {1, 2, 3})
        layered.layers.push_back(robust::patternLayer(0, 0, 80, 120, {-1, 0, 1, 2, 3}, compression, compression));
    files.push_back({"layered CMYK", layered});

    const int32_t workersBefore = krnSetWorkerThreads(4);
    std::vector<Bytes> bytes;
    std::vector<robust::Exercise> alone;
    for (const auto& [name, psd] : files) {
        bytes.push_back(psd.build());
        robust::MemoryInput input(bytes.back());
        // The threads below must pass the same last two arguments, or their results could not be
        // compared with this one.
        alone.push_back(robust::exerciseAll(input.name(), bytes.back().data(), bytes.back().size(),
                                            int32_t(psd.layers.size()), 1000));
        EXPECT_TRUE(alone.back().problems.empty()) << name;
        EXPECT_EQ(alone.back().mergedResult, FLT_SUCCESS) << name;
    }
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    constexpr int kLoads = 8;
    std::vector<std::vector<robust::Exercise>> together(kLoads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoads; ++t) {
        threads.emplace_back([&, t] {
            // With four files and eight threads, threads 0 and 4 load the same file at once, as do
            // 1 and 5, and so on.
            const size_t f = size_t(t) % files.size();
            for (int round = 0; round < 3; ++round) {
                robust::MemoryInput input(bytes[f]);
                together[size_t(t)].push_back(robust::exerciseAll(input.name(), bytes[f].data(), bytes[f].size(),
                                                                  int32_t(files[f].second.layers.size()), 1000));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    krnSetWorkerThreads(workersBefore);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
    for (int t = 0; t < kLoads; ++t)
        for (const robust::Exercise& e : together[size_t(t)])
            EXPECT_TRUE(e == alone[size_t(t) % files.size()]) << files[size_t(t) % files.size()].first;
}

}  // namespace
