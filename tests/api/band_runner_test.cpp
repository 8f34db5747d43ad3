// Bands decoded on several threads and delivered in order on the caller's
// thread; the first failure ends the run; no more bands decoded ahead of
// delivery than there are slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "api/band_runner.h"
#include "filter/filter.h"
#include "toolkit/toolkit.h"

namespace {

// What a delivery that asks to stop returns in this test.
constexpr int32_t PSDFILTER_TEST_STOPPED = -43;

// What the decode and deliver callbacks saw during a run. The mutex guards the vectors, which
// several threads reach; the two counters are atomic and are updated by decode outside the lock.
struct Recorder {
    std::mutex mutex;
    std::vector<uint32_t> delivered;
    std::vector<std::thread::id> deliveredOn;
    std::atomic<int> ahead{0};  // decoded, not yet delivered
    std::atomic<int> mostAhead{0};
    std::vector<uint32_t> slotBand;  // which band each slot holds
};

// Builds work whose callbacks record into r and can be told to fail at one band; -1 matches no
// band. The callbacks hold r by reference, so the recorder must outlive the run.
api::BandWork makeWork(Recorder& r, uint32_t bands, int threads, size_t slots, int32_t failDecodeAt = -1,
                       int32_t failDeliverAt = -1)
{
    // No band has this number, so delivering a slot that was never decoded into shows up as a
    // mismatch.
    r.slotBand.assign(slots, UINT32_MAX);
    api::BandWork work;
    work.bands = bands;
    work.threads = threads;
    work.slots = slots;
    work.decode = [&r, failDecodeAt](int, uint32_t band, size_t slot) -> int32_t {
        // Gives other threads a chance to run here, so that bands finish out of order more often.
        std::this_thread::yield();
        // Fails before anything is recorded, so a failed band neither fills a slot nor counts as
        // decoded ahead.
        if (static_cast<int32_t>(band) == failDecodeAt)
            return FLT_ERR_READ;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.slotBand[slot] = band;
        }
        const int now = ++r.ahead;
        int seen = r.mostAhead.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with now at 5 and
        // seen at 3, another thread storing 4 means one more try, while storing 6 ends the loop.
        while (now > seen && !r.mostAhead.compare_exchange_weak(seen, now)) {
        }
        return FLT_SUCCESS;
    };
    work.deliver = [&r, failDeliverAt](uint32_t band, size_t slot) -> int32_t {
        std::lock_guard<std::mutex> lock(r.mutex);
        --r.ahead;
        if (r.slotBand[slot] != band)
            return FLT_ERR_WRITE;  // the slot was overwritten before delivery
        // The band is recorded before the stop code is returned, so a delivery that fails still
        // appears in the list.
        r.delivered.push_back(band);
        r.deliveredOn.push_back(std::this_thread::get_id());
        return static_cast<int32_t>(band) == failDeliverAt ? PSDFILTER_TEST_STOPPED : FLT_SUCCESS;
    };
    return work;
}

TEST(BandRunner, DeliversEveryBandInOrderOnTheCallersThread)
{
    for (int threads : {1, 2, 4, 8}) {
        for (size_t slots : {size_t{1}, size_t{8}, size_t{64}}) {
            Recorder r;
            // The slots are raised to at least one per thread: 8 threads with 1 slot asked for run
            // with 8.
            const api::BandWork work = makeWork(r, 50, threads, slots < size_t(threads) ? threads : slots);
            ASSERT_EQ(api::runBands(work), FLT_SUCCESS) << threads << " threads";
            std::vector<uint32_t> expected(50);
            for (uint32_t i = 0; i < 50; ++i)
                expected[i] = i;
            EXPECT_EQ(r.delivered, expected) << threads << " threads, " << slots << " slots";
            for (std::thread::id id : r.deliveredOn)
                EXPECT_EQ(id, std::this_thread::get_id());
            // Checked against the work's own slot count, which may be higher than the loop's
            // value.
            EXPECT_LE(r.mostAhead.load(), static_cast<int>(work.slots));
        }
    }
}

TEST(BandRunner, FirstFailureEndsTheRun)
{
    for (int threads : {1, 4}) {
        Recorder decodeFails;
        EXPECT_EQ(api::runBands(makeWork(decodeFails, 40, threads, 8, 17)), FLT_ERR_READ);
        // Bands 0 to 16 make 17 deliveries. With four threads later bands may already be decoded
        // when 17 fails, and they must not be delivered.
        ASSERT_EQ(decodeFails.delivered.size(), 17u) << "the bands before the failing one, and no more";
        EXPECT_EQ(decodeFails.delivered.back(), 16u);

        Recorder deliverFails;
        EXPECT_EQ(api::runBands(makeWork(deliverFails, 40, threads, 8, -1, 5)), PSDFILTER_TEST_STOPPED);
        // Bands 0 to 5, the one that asked to stop included.
        EXPECT_EQ(deliverFails.delivered.size(), 6u);
    }
}

// A read into the caller's buffer delivers nothing: every band is decoded
// once, on any thread, and of several failures the earliest band's is the
// result, whatever order the threads met them in.
TEST(BandRunner, WithoutDeliveryEveryBandOnceAndTheEarliestFailure)
{
    for (int threads : {1, 2, 4, 8}) {
        std::mutex mutex;
        // A multiset keeps repeats, so a band decoded twice would show in the size and in its
        // count.
        std::multiset<uint32_t> decoded;
        api::BandWork work;
        work.bands = 200;
        work.threads = threads;
        work.slots = 2 * static_cast<size_t>(threads);
        work.decode = [&](int worker, uint32_t band, size_t slot) -> int32_t {
            EXPECT_LT(worker, threads);
            // Nothing waits in a slot without a delivery, so the slot number is expected to stay 0
            // although the work offers more.
            EXPECT_EQ(slot, 0u);
            std::lock_guard<std::mutex> lock(mutex);
            decoded.insert(band);
            return FLT_SUCCESS;
        };
        ASSERT_EQ(api::runBands(work), FLT_SUCCESS) << threads << " threads";
        ASSERT_EQ(decoded.size(), 200u);
        for (uint32_t band = 0; band < 200; ++band)
            EXPECT_EQ(decoded.count(band), 1u) << band;

        decoded.clear();
        work.decode = [&](int, uint32_t band, size_t) -> int32_t {
            if (band == 150)
                return FLT_ERR_FORMAT;
            if (band == 90) {
                // The pause gives another thread time to reach band 150, so that the run has to
                // prefer the earlier band over the earlier moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the later failure comes first
                return FLT_ERR_READ;
            }
            std::lock_guard<std::mutex> lock(mutex);
            decoded.insert(band);
            return FLT_SUCCESS;
        };
        EXPECT_EQ(api::runBands(work), FLT_ERR_READ) << threads << " threads";
        // Just the bands before 90 are certain to be decoded; what happens to later ones depends
        // on timing, so it is not checked.
        for (uint32_t band = 0; band < 90; ++band)
            EXPECT_EQ(decoded.count(band), 1u) << "band " << band << " before the failure";
    }
}

// What helpers allocate is charged to the read's memory scope.
TEST(BandRunner, HelpersChargeTheReadsScope)
{
    KrnMemScope* scope = krnMemScopeOpen(size_t{1} << 30);
    ASSERT_NE(scope, nullptr);
    // Indexed by slot, so its size must match the work's slots below.
    std::vector<void*> blocks(8, nullptr);
    std::mutex mutex;
    std::set<std::thread::id> decoders;
    api::BandWork work;
    work.bands = 64;
    work.threads = 4;
    work.slots = 8;
    work.scope = scope;
    work.decode = [&](int, uint32_t, size_t slot) -> int32_t {
        void* block = krnMemAlloc(4096);
        // Keeps the thread busy while its block is live, so that other threads take bands too;
        // without it one thread might decode them all and the checks on decoders and peak could
        // fail.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard<std::mutex> lock(mutex);
        blocks[slot] = block;
        decoders.insert(std::this_thread::get_id());
        return block ? FLT_SUCCESS : FLT_ERR_NO_MEMORY;
    };
    // Frees the block that decode left in the slot, so a complete run ends with nothing live in
    // the scope.
    work.deliver = [&](uint32_t, size_t slot) -> int32_t {
        std::lock_guard<std::mutex> lock(mutex);
        krnMemFree(blocks[slot]);
        blocks[slot] = nullptr;
        return FLT_SUCCESS;
    };
    ASSERT_EQ(api::runBands(work), FLT_SUCCESS);
    EXPECT_GT(decoders.size(), 1u) << "helpers decoded bands";
    // Two blocks of 4096 bytes, 8192 in all, must have been live together.
    EXPECT_GE(krnMemScopePeak(scope), size_t{4096} * 2) << "blocks of several threads at once";
    EXPECT_EQ(krnMemScopeLive(scope), 0u);
    krnMemScopeClose(scope);
}

// The first argument is the thread count asked for, the second the bands: 4 threads for 3 bands
// give 3, and no bands still give 1. A request of 0 leaves the choice to the function, so just its
// lower bound is checked, and a request of 1000 must come back as 64 or fewer.
TEST(BandRunner, ThreadsForTheBands)
{
    EXPECT_EQ(api::threadsFor(1, 100), 1);
    EXPECT_EQ(api::threadsFor(4, 100), 4);
    EXPECT_EQ(api::threadsFor(4, 3), 3);
    EXPECT_EQ(api::threadsFor(4, 0), 1);
    EXPECT_GE(api::threadsFor(0, 1000), 1);
    EXPECT_LE(api::threadsFor(1000, 1000), 64);
}

}  // namespace
