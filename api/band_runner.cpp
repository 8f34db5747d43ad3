#include "api/band_runner.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "filter/filter.h"
#include "psd/try_result.h"

namespace api {

namespace {

// Threads a read takes at most, whatever the machine has.
constexpr int kMaxThreads = 64;

class Run {
public:
    explicit Run(const BandWork& work) : work_(work), ready_(work.slots, false), results_(work.slots, FLT_SUCCESS) {}

    int32_t execute()
    {
        std::vector<std::thread> helpers;
        for (int w = 1; w < work_.threads; ++w) {
            try {
                helpers.emplace_back([this, w] { helperLoop(w); });
            } catch (const std::system_error&) {
                break;  // fewer helpers: the caller's thread still decodes every band left
            }
        }
        int32_t result = FLT_SUCCESS;
        if (work_.deliver)
            result = callerLoop();
        else
            claimUntilDone(0);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& helper : helpers)
            helper.join();
        // Without delivery, the earliest failure is known once every band
        // taken has ended.
        return work_.deliver ? result : failure_;
    }

private:
    // Whether a band can be claimed now: one is left and its slot is free.
    bool claimable() const { return !stop_ && next_ < work_.bands && next_ - delivered_ < work_.slots; }

    // Needs the lock held and claimable() true under it; returns with the lock held again. Slots
    // wrap: with 4 slots band 5 uses slot 1, free because claimable() held the band back until
    // band 1 was delivered.
    void decodeClaimed(std::unique_lock<std::mutex>& lock, int worker)
    {
        const uint32_t band = next_++;
        const size_t slot = band % work_.slots;
        lock.unlock();
        const int32_t result = work_.decode(worker, band, slot);
        lock.lock();
        results_[slot] = result;
        ready_[slot] = true;
        changed_.notify_all();
    }

    void helperLoop(int worker)
    {
        KrnMemScope* const previous = work_.scope ? krnMemScopeJoin(work_.scope) : nullptr;
        if (work_.deliver)
            helperWork(worker);
        else
            claimUntilDone(worker);
        if (work_.scope)
            krnMemScopeLeave(previous);
    }

    void helperWork(int worker)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Sleeps while every slot is taken. After waking, claimable() is false only on a stop
            // or when no band is left.
            changed_.wait(lock, [&] { return stop_ || next_ >= work_.bands || claimable(); });
            if (!claimable())
                return;
            decodeClaimed(lock, worker);
        }
    }

    int32_t callerLoop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (delivered_ < work_.bands) {
            const size_t slot = delivered_ % work_.slots;
            if (ready_[slot]) {
                const int32_t decoded = results_[slot];
                // Results are looked at in band order, so a failure in band 7 is not reported
                // until bands 0 to 6 are delivered.
                if (decoded != FLT_SUCCESS)
                    return stopWith(decoded);
                // Helpers can go on decoding during the delivery; this slot stays taken, since
                // delivered_ has not moved yet.
                lock.unlock();
                const int32_t delivered = work_.deliver ? work_.deliver(delivered_, slot) : FLT_SUCCESS;
                lock.lock();
                if (delivered != FLT_SUCCESS)
                    return stopWith(delivered);
                // Left set, the flag would pass this output off as the next band to use the slot.
                ready_[slot] = false;
                ++delivered_;
                changed_.notify_all();
            } else if (claimable()) {
                decodeClaimed(lock, 0);
            } else {
                changed_.wait(lock);
            }
        }
        return FLT_SUCCESS;
    }

    // Nothing to deliver (a read into the caller's buffer): every thread
    // claims the next band and decodes it, with no slots to wait for and no
    // thread to wake; the earliest failing band's code is kept.
    void claimUntilDone(int worker)
    {
        for (;;) {
            const uint32_t band = claimed_.fetch_add(1, std::memory_order_relaxed);
            if (band >= work_.bands || failedBand_.load(std::memory_order_relaxed) < band)
                break;
            const int32_t result = work_.decode(worker, band, 0);
            if (result != FLT_SUCCESS) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (band < failedBand_.load(std::memory_order_relaxed)) {
                    failedBand_.store(band, std::memory_order_relaxed);
                    failure_ = result;
                }
            }
        }
    }

    int32_t stopWith(int32_t code)
    {
        stop_ = true;
        changed_.notify_all();
        return code;
    }

    const BandWork& work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t next_ = 0;       // the next band to claim
    uint32_t delivered_ = 0;  // bands handed on
    bool stop_ = false;
    std::vector<bool> ready_;       // by slot
    std::vector<int32_t> results_;  // by slot
    // Without delivery: the next band to claim, the earliest band that failed
    // (bands when none) and its code.
    std::atomic<uint32_t> claimed_{0};
    std::atomic<uint32_t> failedBand_{UINT32_MAX};
    int32_t failure_ = FLT_SUCCESS;
};

}  // namespace

int threadsFor(int setting, uint32_t bands)
{
    int threads = setting;
    if (threads <= 0) {
        // The standard lets this return 0 when the count is not known.
        const unsigned cores = std::thread::hardware_concurrency();
        threads = cores == 0 ? 1 : static_cast<int>(cores);
    }
    if (threads > kMaxThreads)
        threads = kMaxThreads;
    // A setting of 8 with 3 bands gives 3 threads; no bands still give 1.
    if (bands < static_cast<uint32_t>(threads))
        threads = bands == 0 ? 1 : static_cast<int>(bands);
    return threads;
}

int32_t runBands(const BandWork& work)
{
    if (work.bands == 0)
        return FLT_SUCCESS;
    if (work.threads <= 1 || work.slots <= 1) {
        for (uint32_t band = 0; band < work.bands; ++band) {
            const size_t slot = work.deliver ? band % (work.slots == 0 ? 1 : work.slots) : 0;
            PSD_TRY(work.decode(0, band, slot));
            if (work.deliver)
                PSD_TRY(work.deliver(band, slot));
        }
        return FLT_SUCCESS;
    }
    try {
        Run run(work);
        return run.execute();
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NO_MEMORY;
    }
}

}  // namespace api
