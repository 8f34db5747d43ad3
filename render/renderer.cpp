/*
 * Composites an input's layers in bands of rows, on one or more threads, and passes each band to
 * one of three outputs: working pixels to a callback, converted rows into an image in memory, or
 * converted rows to a callback. The public functions check their arguments and build the output;
 * runEngine then builds the layer stack, prepares the input's rows and runs an Engine. Workers
 * claim band numbers from a shared counter, composite, and let the output finish the band. Outputs
 * that use slots are delivered to in band order on the calling thread, through a ring of slots
 * guarded by one mutex. The first failure stops the render.
 */
#include "render/renderer.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "psd/guards.h"
#include "psd/try_result.h"
#include "render/layer_stack.h"
#include "render/output_rows.h"

namespace render {

namespace {

// Pixels a band aims at: small enough that a thread's buffers stay in a few
// megabytes, large enough that a layer's rows are read in sizeable pieces.
constexpr uint64_t kBandPixels = 65536;
// Caps only the automatic choice in bandRowsFor; a band height set by the caller may be larger.
constexpr uint32_t kMaxBandRows = 64;

// What becomes of a band's working pixels.
class BandOutput {
public:
    virtual ~BandOutput() = default;
    // Bytes a band needs between its composite and its delivery (0: the
    // band is finished where it is made and never delivered).
    virtual size_t slotBytes() const = 0;
    // On the thread that composited the band.
    virtual int32_t finish(OutputRows* rows, uint32_t top, uint32_t count, const float* pixels, uint8_t* slot) = 0;
    // On the calling thread, in band order.
    virtual int32_t deliver(uint32_t top, uint32_t count, const uint8_t* slot) = 0;
    // The output format, or 0 for working pixels.
    virtual int format() const = 0;
};

// What one thread needs to composite bands. Each thread builds its own, so none of this is locked.
struct Worker {
    Worker(const RenderInput& input, const LayerStack& stack) : compositor(input, stack)
    {
    }
    BandCompositor compositor;
    psd::KernelBlock<float> pixels;
    OutputRows rows;
};

// Runs one render. It keeps references to its input, stack, settings and output, so all four must
// outlive it.
class Engine {
public:
    Engine(const RenderInput& input, const LayerStack& stack, const RenderSettings& settings, BandOutput& output)
        : input_(input), stack_(stack), settings_(settings), output_(output)
    {
        bandRows_ = std::max<uint32_t>(settings.bandRows, 1);  // fixed by bandRowsFor
        // Rounded up, so that a shorter last band counts: 1000 rows in bands of 64 give 1063 / 64
        // = 16 bands, the last of 40 rows.
        bands_ = (input.height + bandRows_ - 1) / bandRows_;
    }

    // Composites all bands and returns the first failure, or FLT_SUCCESS. Threads started here are
    // joined before it returns, so the output and its callback are not used afterwards.
    int32_t run()
    {
        if (bands_ == 0)
            return FLT_SUCCESS;
        int threads = settings_.threads;
        if (threads <= 0)
            threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        // An input whose rows cannot be read concurrently gets a single thread, which leads to
        // runAlone.
        if (!input_.rows->concurrentReads())
            threads = 1;
        // A thread beyond the number of bands would have nothing to do, and in ordered mode would
        // add two slots: 16 threads for 3 bands become 3 threads and 6 slots.
        threads = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(threads), bands_));
        const bool ordered = output_.slotBytes() > 0;
        // Two slots a thread let workers go on to later bands while an earlier one is still being
        // composited or delivered.
        slots_ = ordered ? static_cast<uint32_t>(2 * threads) : 0;
        if (ordered) {
            size_t bytes = 0;
            if (!psd::checkedMul(output_.slotBytes(), size_t{slots_}, &bytes) || !slotData_.allocate(bytes) ||
                !slotBand_.allocate(slots_))
                return FLT_ERR_NO_MEMORY;
            for (uint32_t s = 0; s < slots_; ++s)
                slotBand_[s] = kEmpty;
        }
        if (threads == 1)
            return runAlone(ordered);

        // Every worker but the calling thread's; the calling thread
        // composites too when nothing is delivered in order, and delivers
        // otherwise.
        const int helpers = ordered ? threads : threads - 1;
        // The block is storage only: threads are constructed in place, and just the first
        // `started` of them may be joined and destroyed.
        psd::KernelBlock<std::thread> pool;
        if (!pool.allocate(static_cast<size_t>(helpers)))
            return FLT_ERR_NO_MEMORY;
        int started = 0;
        for (; started < helpers; ++started) {
            try {
                new (&pool[static_cast<size_t>(started)]) std::thread([this] { work(); });
            } catch (...) {
                break;  // no more threads to be had: those running do the work
            }
        }
        // With no helper, deliverInOrder would wait forever for a band that nobody composites. The
        // unordered case needs no such check, since the calling thread works through the bands
        // itself.
        if (started == 0 && ordered)
            return runAlone(ordered);
        if (ordered)
            deliverInOrder();
        else
            workInScope();
        // Each thread must be joined before its destructor runs, as destroying a joinable
        // std::thread ends the process. After a failure the joins still finish, because fail()
        // wakes the waiting workers.
        for (int t = 0; t < started; ++t) {
            pool[static_cast<size_t>(t)].join();
            pool[static_cast<size_t>(t)].~thread();
        }
        return result_.load();
    }

private:
    // Cannot be a band number: bands_ is at most UINT32_MAX, so the last band is at most
    // UINT32_MAX - 1.
    static constexpr uint32_t kEmpty = UINT32_MAX;

    // Sizes a worker's buffers once, for a full band, so that every band fits. Must succeed before
    // composite() is called with the worker.
    int32_t prepare(Worker* worker)
    {
        PSD_TRY(worker->compositor.prepare(bandRows_));
        size_t samples = 0;
        if (!psd::checkedMul(size_t{bandRows_} * input_.width, static_cast<size_t>(worker->compositor.stride()),
                             &samples) ||
            !worker->pixels.allocate(samples))
            return FLT_ERR_NO_MEMORY;
        // Format 0 means working pixels, which are never converted, so `rows` stays unprepared.
        if (output_.format() != 0)
            PSD_TRY(worker->rows.prepare(colourSamplesOf(input_.mode), output_.format()));
        return FLT_SUCCESS;
    }

    // Renders one band into the worker's own pixels, then has the output finish it on the same
    // thread. `slot` is null for outputs without slots.
    int32_t composite(Worker* worker, uint32_t band, uint8_t* slot)
    {
        const uint32_t top = band * bandRows_;
        const uint32_t rows = std::min(bandRows_, input_.height - top);
        PSD_TRY(worker->compositor.render(top, rows, worker->pixels.get()));
        return output_.finish(&worker->rows, top, rows, worker->pixels.get(), slot);
    }

    // Composites and delivers on the calling thread, one band after another. Each band is
    // delivered before the next is made, so the first slot is reused throughout and no lock is
    // needed.
    int32_t runAlone(bool ordered)
    {
        Worker worker(input_, stack_);
        PSD_TRY(prepare(&worker));
        for (uint32_t band = 0; band < bands_; ++band) {
            uint8_t* slot = ordered ? slotData_.get() : nullptr;
            PSD_TRY(composite(&worker, band, slot));
            if (ordered) {
                const uint32_t top = band * bandRows_;
                PSD_TRY(output_.deliver(top, std::min(bandRows_, input_.height - top), slot));
            }
        }
        return FLT_SUCCESS;
    }

    // Records a failure and wakes every waiter. The exchange succeeds only while result_ is still
    // FLT_SUCCESS, so the first code is kept. Holding the mutex stops a waiter from testing
    // failed() just before the change and then sleeping through the notification.
    void fail(int32_t code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int32_t expected = FLT_SUCCESS;
        if (code != FLT_SUCCESS)
            result_.compare_exchange_strong(expected, code);
        changed_.notify_all();
    }

    bool failed() const { return result_.load() != FLT_SUCCESS; }

    // Entry point of the pool's threads, which must join settings_.scope themselves; the calling
    // thread goes straight to workInScope. The Worker lives inside workInScope, so it is destroyed
    // before the scope is left.
    void work()
    {
        KrnMemScope* const previous = settings_.scope ? krnMemScopeJoin(settings_.scope) : nullptr;
        workInScope();
        if (settings_.scope)
            krnMemScopeLeave(previous);
    }

    void workInScope()
    {
        Worker worker(input_, stack_);
        const int32_t prepared = prepare(&worker);
        // One worker that cannot get its buffers fails the whole render, even if others could have
        // carried on.
        if (prepared != FLT_SUCCESS) {
            fail(prepared);
            return;
        }
        const bool ordered = slots_ > 0;
        for (;;) {
            // The atomic increment gives each band to exactly one worker, in rising order. A band
            // claimed after a failure is simply dropped.
            const uint32_t band = next_.fetch_add(1);
            if (band >= bands_ || failed())
                return;
            uint8_t* slot = nullptr;
            if (ordered) {
                // Wait for the band's slot to be delivered from.
                std::unique_lock<std::mutex> lock(mutex_);
                // Band b may use its slot once band b - slots_ has been delivered: with 8 slots,
                // band 8 shares slot 0 with band 0 and waits until delivered_ is at least 1. The
                // next band due for delivery always passes, so the ring cannot lock up.
                changed_.wait(lock, [&] { return failed() || delivered_ + slots_ > band; });
                if (failed())
                    return;
                slot = slotData_.get() + size_t{band % slots_} * output_.slotBytes();
            }
            // Runs without the mutex so that bands composite in parallel; until slotBand_ names
            // this band, no other thread touches its slot.
            const int32_t result = composite(&worker, band, slot);
            if (result != FLT_SUCCESS) {
                fail(result);
                return;
            }
            if (ordered) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Announces the finished slot. Setting it under the mutex also makes the bytes
                // written to the slot visible to the delivering thread.
                slotBand_[band % slots_] = band;
                changed_.notify_all();
            }
        }
    }

    // The calling thread's side of the ring: waits for each band in turn, delivers it, then frees
    // its slot.
    void deliverInOrder()
    {
        for (uint32_t band = 0; band < bands_; ++band) {
            const uint32_t slot = band % slots_;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // A reused slot still names the older band until its new one is finished, so the
                // test is for this exact band and not merely for a filled slot.
                changed_.wait(lock, [&] { return failed() || slotBand_[slot] == band; });
                if (failed())
                    return;
            }
            const uint32_t top = band * bandRows_;
            // Called without the mutex, so a slow callback does not hold up workers that have free
            // slots. The slot cannot be overwritten meanwhile, because delivered_ has not moved
            // yet.
            const int32_t result = output_.deliver(top, std::min(bandRows_, input_.height - top),
                                                   slotData_.get() + size_t{slot} * output_.slotBytes());
            if (result != FLT_SUCCESS) {
                fail(result);
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // Frees the slot for band + slots_, whose worker may be waiting for it.
            delivered_ = band + 1;
            changed_.notify_all();
        }
    }

    const RenderInput& input_;
    const LayerStack& stack_;
    const RenderSettings& settings_;
    BandOutput& output_;
    uint32_t bandRows_ = 1;
    uint32_t bands_ = 0;
    uint32_t slots_ = 0;
    psd::KernelBlock<uint8_t> slotData_;
    // The band whose finished bytes each slot holds, or kEmpty; under mutex_ once workers run.
    psd::KernelBlock<uint32_t> slotBand_;
    std::atomic<uint32_t> next_{0};
    // The first failure; atomic so that failed() can be asked without the mutex.
    std::atomic<int32_t> result_{FLT_SUCCESS};
    uint32_t delivered_ = 0;  // under mutex_
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Working pixels, in order, to a callback.
class WorkingOutput final : public BandOutput {
public:
    WorkingOutput(const RenderInput& input, WorkingBandCallback callback, void* user, uint32_t bandRows)
        : callback_(callback),
          user_(user),
          rowBytes_(size_t{input.width} * static_cast<size_t>(colourSamplesOf(input.mode) + 1) * sizeof(float)),
          bandRows_(bandRows)
    {
    }
    // Room for a full band. bandRows_ has to equal the engine's band height, which holds because
    // both come from bandRowsFor with the same input and settings.
    size_t slotBytes() const override { return rowBytes_ * bandRows_; }
    int32_t finish(OutputRows*, uint32_t, uint32_t count, const float* pixels, uint8_t* slot) override
    {
        // Copied because the worker reuses its pixels for its next band, possibly before this one
        // is delivered.
        std::memcpy(slot, pixels, rowBytes_ * count);
        return FLT_SUCCESS;
    }
    int32_t deliver(uint32_t top, uint32_t count, const uint8_t* slot) override
    {
        // The callback's own code is passed on; anything but FLT_SUCCESS ends the render with that
        // code.
        return callback_(user_, top, count, reinterpret_cast<const float*>(slot));
    }
    int format() const override { return 0; }

private:
    WorkingBandCallback callback_;
    void* user_;
    size_t rowBytes_;
    uint32_t bandRows_;
};

// Rows of a format into the caller's image.
class ImageOutput final : public BandOutput {
public:
    ImageOutput(uint32_t width, int format, int working, uint8_t* buffer, size_t stride)
        : width_(width), format_(format), working_(working), buffer_(buffer), stride_(stride)
    {
    }
    // No slots: bands cover different rows of the image, so workers write them directly and in no
    // fixed order.
    size_t slotBytes() const override { return 0; }
    int32_t finish(OutputRows* rows, uint32_t top, uint32_t count, const float* pixels, uint8_t*) override
    {
        const size_t S = size_t{width_} * static_cast<size_t>(working_);
        // `top` is widened before the multiplication by the stride, so offsets into large images
        // do not wrap at 32 bits.
        for (uint32_t r = 0; r < count; ++r)
            rows->convert(pixels + r * S, width_, buffer_ + (size_t{top} + r) * stride_);
        return FLT_SUCCESS;
    }
    int32_t deliver(uint32_t, uint32_t, const uint8_t*) override { return FLT_SUCCESS; }
    int format() const override { return format_; }

private:
    uint32_t width_;
    int format_;
    int working_;
    uint8_t* buffer_;
    size_t stride_;
};

// Rows of a format, a band at a time, to the caller's callback.
class StreamOutput final : public BandOutput {
public:
    StreamOutput(uint32_t width, int format, uint32_t bandRows, int working, psdfilter_rows_callback callback,
                 void* user)
        : width_(width),
          format_(format),
          rowBytes_(size_t{width} * renderFormatBytes(format)),
          bandRows_(bandRows),
          working_(working),
          callback_(callback),
          user_(user)
    {
    }
    size_t slotBytes() const override { return rowBytes_ * bandRows_; }
    int32_t finish(OutputRows* rows, uint32_t, uint32_t count, const float* pixels, uint8_t* slot) override
    {
        const size_t S = size_t{width_} * static_cast<size_t>(working_);
        for (uint32_t r = 0; r < count; ++r)
            rows->convert(pixels + r * S, width_, slot + r * rowBytes_);
        return FLT_SUCCESS;
    }
    int32_t deliver(uint32_t top, uint32_t count, const uint8_t* slot) override
    {
        // Any nonzero answer from the callback stops the render, and is reported as
        // PSDFILTER_ERR_STOPPED whatever its value.
        return callback_(user_, top, count, slot, rowBytes_) == 0 ? int32_t{FLT_SUCCESS} : int32_t{PSDFILTER_ERR_STOPPED};
    }
    int format() const override { return format_; }

private:
    uint32_t width_;
    int format_;
    size_t rowBytes_;
    uint32_t bandRows_;
    int working_;
    psdfilter_rows_callback callback_;
    void* user_;
};

int32_t checkInput(const RenderInput& input, const RenderSettings& settings)
{
    if (!input.rows || input.width == 0 || input.height == 0)
        return PSDFILTER_ERR_ARGUMENT;
    // A limit of 0 means none. The product is taken in 64 bits: 70000 x 70000 is 4.9 billion,
    // which would wrap in 32.
    if (settings.maxPixels != 0 && uint64_t{input.width} * input.height > settings.maxPixels)
        return PSDFILTER_ERR_TOO_LARGE;
    return FLT_SUCCESS;
}

// Band height: the caller's if set, otherwise as many rows as come to about kBandPixels, from 1 to
// kMaxBandRows, and never more than the image has. A width of 4000 gives 65536 / 4000 = 16 rows,
// 1000 gives 65 capped to 64, and 100000 gives 0 raised to 1.
uint32_t bandRowsFor(const RenderInput& input, const RenderSettings& settings)
{
    uint32_t rows = settings.bandRows;
    if (rows == 0)
        rows = static_cast<uint32_t>(std::clamp<uint64_t>(kBandPixels / std::max<uint32_t>(input.width, 1), 1,
                                                          kMaxBandRows));
    return std::min(rows, std::max<uint32_t>(input.height, 1));
}

// Shared tail of the three render functions. `skipped` is set as soon as the stack is built, so it
// holds the count even when the render fails later.
int32_t runEngine(const RenderInput& input, const RenderSettings& settings, BandOutput& output, unsigned* skipped)
{
    LayerStack stack;
    PSD_TRY(buildLayerStack(input, &stack));
    if (skipped)
        *skipped = stack.skipped;
    // The input prepares for the bands the render composites.
    RenderSettings fixed = settings;
    // Replaces an automatic 0 with the real height, so the input's prepare() and the Engine work
    // with the same bands.
    fixed.bandRows = bandRowsFor(input, settings);
    PSD_TRY(input.rows->prepare(stack, fixed));
    try {
        Engine engine(input, stack, fixed, output);
        return engine.run();
    } catch (...) {
        // Locking a mutex can throw; nothing else here does.
        return FLT_ERR_NO_MEMORY;
    }
}

}  // namespace

int32_t renderWorking(const RenderInput& input, const RenderSettings& settings, WorkingBandCallback callback,
                      void* user, unsigned* skipped)
{
    // Cleared first, so that the caller reads 0 rather than a stale count when an early check
    // fails.
    if (skipped)
        *skipped = 0;
    if (!callback)
        return PSDFILTER_ERR_ARGUMENT;
    PSD_TRY(checkInput(input, settings));
    WorkingOutput output(input, callback, user, bandRowsFor(input, settings));
    return runEngine(input, settings, output, skipped);
}

int32_t renderImage(const RenderInput& input, const RenderSettings& settings, int format, void* buffer,
                    size_t stride, unsigned* skipped)
{
    if (skipped)
        *skipped = 0;
    // A size of 0 marks a format that cannot be rendered to, and is refused below.
    const size_t pixelBytes = renderFormatBytes(format);
    if (!buffer || pixelBytes == 0)
        return PSDFILTER_ERR_ARGUMENT;
    PSD_TRY(checkInput(input, settings));
    // Checked before any compositing, since the workers later write rows at these offsets with no
    // further test.
    if (!psd::rowsFitAt(buffer, stride, size_t{input.width} * pixelBytes, input.height))
        return PSDFILTER_ERR_ARGUMENT;
    ImageOutput output(input.width, format, colourSamplesOf(input.mode) + 1, static_cast<uint8_t*>(buffer), stride);
    return runEngine(input, settings, output, skipped);
}

int32_t renderStream(const RenderInput& input, const RenderSettings& settings, int format,
                     psdfilter_rows_callback callback, void* user, unsigned* skipped)
{
    if (skipped)
        *skipped = 0;
    if (!callback || renderFormatBytes(format) == 0)
        return PSDFILTER_ERR_ARGUMENT;
    PSD_TRY(checkInput(input, settings));
    // Built only after checkInput has refused empty images, so the band height and row size come
    // from nonzero dimensions.
    StreamOutput output(input.width, format, bandRowsFor(input, settings), colourSamplesOf(input.mode) + 1, callback,
                        user);
    return runEngine(input, settings, output, skipped);
}

}  // namespace render
