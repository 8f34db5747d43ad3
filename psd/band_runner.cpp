#include "psd/band_runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "psd/memory.h"
#include "psd/result.h"
#include "psd/threads.h"
#include "psd/try_result.h"

namespace psd {

namespace {

class Run {
public:
    explicit Run(const BandWork& work) : work_(work) {}

    // The slots' marks; Result::NoMemory when they cannot be made.
    Result prepare()
    {
        if (!ready_.grow(work_.slots) || !results_.grow(work_.slots))
            return Result::NoMemory;
        return Result::Ok;
    }

    Result execute()
    {
        // Fewer helpers than asked (or none): the caller's thread still
        // decodes every band left.
        Helpers helpers;
        helpers.start(static_cast<uint32_t>(work_.threads - 1),
                      [this](uint32_t helper) { helperLoop(static_cast<int>(helper)); });
        Result result = Result::Ok;
        if (work_.deliver)
            result = callerLoop();
        else
            claimUntilDone(0);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        helpers.join();
        // Without delivery, the earliest failure is known once every band
        // taken has ended.
        return work_.deliver ? result : failure_;
    }

private:
    // Whether a band can be claimed now: one is left and its slot is free.
    bool claimable() const { return !stop_ && next_ < work_.bands && next_ - delivered_ < work_.slots; }

    void decodeClaimed(std::unique_lock<std::mutex>& lock, int worker)
    {
        const uint32_t band = next_++;
        const size_t slot = band % work_.slots;
        lock.unlock();
        const Result result = work_.decode(worker, band, slot);
        lock.lock();
        results_[slot] = result;
        ready_[slot] = true;
        changed_.notify_all();
    }

    void helperLoop(int worker)
    {
        if (work_.deliver)
            helperWork(worker);
        else
            claimUntilDone(worker);
    }

    void helperWork(int worker)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || next_ >= work_.bands || claimable(); });
            if (!claimable())
                return;
            decodeClaimed(lock, worker);
        }
    }

    Result callerLoop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (delivered_ < work_.bands) {
            const size_t slot = delivered_ % work_.slots;
            if (ready_[slot]) {
                const Result decoded = results_[slot];
                if (decoded != Result::Ok)
                    return stopWith(decoded);
                lock.unlock();
                const Result delivered = work_.deliver ? work_.deliver(delivered_, slot) : Result::Ok;
                lock.lock();
                if (delivered != Result::Ok)
                    return stopWith(delivered);
                ready_[slot] = false;
                ++delivered_;
                changed_.notify_all();
            } else if (claimable()) {
                decodeClaimed(lock, 0);
            } else {
                changed_.wait(lock);
            }
        }
        return Result::Ok;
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
            const Result result = work_.decode(worker, band, 0);
            if (result != Result::Ok) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (band < failedBand_.load(std::memory_order_relaxed)) {
                    failedBand_.store(band, std::memory_order_relaxed);
                    failure_ = result;
                }
            }
        }
    }

    Result stopWith(Result code)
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
    Array<uint8_t> ready_;   // by slot
    Array<Result> results_;  // by slot
    // Without delivery: the next band to claim, the earliest band that failed
    // (bands when none) and its code.
    std::atomic<uint32_t> claimed_{0};
    std::atomic<uint32_t> failedBand_{UINT32_MAX};
    Result failure_ = Result::Ok;
};

}  // namespace

int threadsFor(int setting, uint32_t bands)
{
    return static_cast<int>(std::clamp<uint32_t>(bands, 1, threadsFor(setting)));
}

Result runBands(const BandWork& work)
{
    if (work.bands == 0)
        return Result::Ok;
    if (work.threads <= 1 || work.slots <= 1) {
        for (uint32_t band = 0; band < work.bands; ++band) {
            const size_t slot = work.deliver ? band % (work.slots == 0 ? 1 : work.slots) : 0;
            PSD_TRY(work.decode(0, band, slot));
            if (work.deliver)
                PSD_TRY(work.deliver(band, slot));
        }
        return Result::Ok;
    }
    Run run(work);
    PSD_TRY(run.prepare());
    return run.execute();
}

}  // namespace psd
