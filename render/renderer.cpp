#include "render/renderer.h"

#include <algorithm>
#include <cstring>

#include "psd/band_runner.h"
#include "psd/guards.h"
#include "psd/memory.h"
#include "psd/try_result.h"
#include "render/layer_stack.h"
#include "render/output_rows.h"

namespace render {

namespace {

// Pixels a band aims at: small enough that a thread's buffers stay in a few
// megabytes, large enough that a layer's rows are read in sizeable pieces.
constexpr uint64_t kBandPixels = 65536;
constexpr uint32_t kMaxBandRows = 64;

// What becomes of a band's working pixels.
class BandOutput {
public:
    virtual ~BandOutput() = default;
    // Bytes a band needs between its composite and its delivery (0: the
    // band is finished where it is made and never delivered).
    virtual size_t slotBytes() const = 0;
    // On the thread that composited the band.
    virtual psd::Result finish(OutputRows* rows, uint32_t top, uint32_t count, const float* pixels, uint8_t* slot) = 0;
    // On the calling thread, in band order.
    virtual psd::Result deliver(uint32_t top, uint32_t count, const uint8_t* slot) = 0;
    // The output format, or 0 for working pixels.
    virtual int format() const = 0;
};

struct Worker {
    Worker(const RenderInput& input, const LayerStack& stack) : compositor(input, stack)
    {
    }
    BandCompositor compositor;
    psd::Block<float> pixels;
    OutputRows rows;
};

class Engine {
public:
    Engine(const RenderInput& input, const LayerStack& stack, const RenderSettings& settings, BandOutput& output)
        : input_(input), stack_(stack), settings_(settings), output_(output)
    {
        bandRows_ = std::max<uint32_t>(settings.bandRows, 1);  // fixed by bandRowsFor
        bands_ = (input.height + bandRows_ - 1) / bandRows_;
    }

    psd::Result run()
    {
        if (bands_ == 0)
            return psd::Result::Ok;
        const int threads = input_.rows->concurrentReads() ? psd::threadsFor(settings_.threads, bands_) : 1;
        // Bands delivered in order go through slots, a few per thread; an
        // image into the caller's memory is finished where it is made.
        const bool ordered = output_.slotBytes() > 0;
        const uint32_t slots = ordered ? static_cast<uint32_t>(threads == 1 ? 1 : 2 * threads) : 1;
        if (ordered) {
            size_t bytes = 0;
            if (!psd::checkedMul(output_.slotBytes(), size_t{slots}, &bytes) || !slotData_.allocate(bytes))
                return psd::Result::NoMemory;
        }
        // Each worker's compositor and buffers, made by the thread that
        // works as it, on its first band.
        if (!workers_.grow(static_cast<size_t>(threads)))
            return psd::Result::NoMemory;
        psd::BandWork work;
        work.bands = bands_;
        work.threads = threads;
        work.slots = slots;
        work.decode = [&](int w, uint32_t band, size_t slot) -> psd::Result {
            Worker*& worker = workers_[static_cast<size_t>(w)];
            if (!worker) {
                worker = psd::make<Worker>(input_, stack_);
                if (!worker)
                    return psd::Result::NoMemory;
                PSD_TRY(prepare(worker));
            }
            return composite(worker, band, ordered ? slotData_.get() + slot * output_.slotBytes() : nullptr);
        };
        if (ordered)
            work.deliver = [&](uint32_t band, size_t slot) {
                const uint32_t top = band * bandRows_;
                return output_.deliver(top, std::min(bandRows_, input_.height - top),
                                       slotData_.get() + slot * output_.slotBytes());
            };
        const psd::Result result = psd::runBands(work);
        for (Worker* worker : workers_)
            psd::destroy(worker);
        return result;
    }

private:
    psd::Result prepare(Worker* worker)
    {
        PSD_TRY(worker->compositor.prepare(bandRows_));
        size_t samples = 0;
        if (!psd::checkedMul(size_t{bandRows_} * input_.width, static_cast<size_t>(worker->compositor.stride()),
                             &samples) ||
            !worker->pixels.allocate(samples))
            return psd::Result::NoMemory;
        if (output_.format() != 0)
            PSD_TRY(worker->rows.prepare(colourSamplesOf(input_.mode), output_.format()));
        return psd::Result::Ok;
    }

    psd::Result composite(Worker* worker, uint32_t band, uint8_t* slot)
    {
        const uint32_t top = band * bandRows_;
        const uint32_t rows = std::min(bandRows_, input_.height - top);
        PSD_TRY(worker->compositor.render(top, rows, worker->pixels.get()));
        return output_.finish(&worker->rows, top, rows, worker->pixels.get(), slot);
    }

    const RenderInput& input_;
    const LayerStack& stack_;
    const RenderSettings& settings_;
    BandOutput& output_;
    uint32_t bandRows_ = 1;
    uint32_t bands_ = 0;
    psd::Block<uint8_t> slotData_;
    psd::Array<Worker*> workers_;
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
    size_t slotBytes() const override { return rowBytes_ * bandRows_; }
    psd::Result finish(OutputRows*, uint32_t, uint32_t count, const float* pixels, uint8_t* slot) override
    {
        std::memcpy(slot, pixels, rowBytes_ * count);
        return psd::Result::Ok;
    }
    psd::Result deliver(uint32_t top, uint32_t count, const uint8_t* slot) override
    {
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
    size_t slotBytes() const override { return 0; }
    psd::Result finish(OutputRows* rows, uint32_t top, uint32_t count, const float* pixels, uint8_t*) override
    {
        const size_t S = size_t{width_} * static_cast<size_t>(working_);
        for (uint32_t r = 0; r < count; ++r)
            rows->convert(pixels + r * S, width_, buffer_ + (size_t{top} + r) * stride_);
        return psd::Result::Ok;
    }
    psd::Result deliver(uint32_t, uint32_t, const uint8_t*) override { return psd::Result::Ok; }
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
    psd::Result finish(OutputRows* rows, uint32_t, uint32_t count, const float* pixels, uint8_t* slot) override
    {
        const size_t S = size_t{width_} * static_cast<size_t>(working_);
        for (uint32_t r = 0; r < count; ++r)
            rows->convert(pixels + r * S, width_, slot + r * rowBytes_);
        return psd::Result::Ok;
    }
    psd::Result deliver(uint32_t top, uint32_t count, const uint8_t* slot) override
    {
        return callback_(user_, top, count, slot, rowBytes_) == 0 ? psd::Result::Ok : psd::Result::Stopped;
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

psd::Result checkInput(const RenderInput& input, const RenderSettings& settings)
{
    if (!input.rows || input.width == 0 || input.height == 0)
        return psd::Result::Argument;
    if (settings.maxPixels != 0 && uint64_t{input.width} * input.height > settings.maxPixels)
        return psd::fail(psd::Result::TooLarge, "the image has %u x %u pixels, more than the limit of %s", input.width,
                         input.height, psd::Grouped(settings.maxPixels).text);
    return psd::Result::Ok;
}

uint32_t bandRowsFor(const RenderInput& input, const RenderSettings& settings)
{
    uint32_t rows = settings.bandRows;
    if (rows == 0)
        rows = static_cast<uint32_t>(std::clamp<uint64_t>(kBandPixels / std::max<uint32_t>(input.width, 1), 1,
                                                          kMaxBandRows));
    return std::min(rows, std::max<uint32_t>(input.height, 1));
}

psd::Result runEngine(const RenderInput& input, const RenderSettings& settings, BandOutput& output, unsigned* skipped)
{
    LayerStack stack;
    PSD_TRY(buildLayerStack(input, &stack));
    if (skipped)
        *skipped = stack.skipped;
    // The input prepares for the bands the render composites.
    RenderSettings fixed = settings;
    fixed.bandRows = bandRowsFor(input, settings);
    PSD_TRY(input.rows->prepare(stack, fixed));
    try {
        Engine engine(input, stack, fixed, output);
        return engine.run();
    } catch (...) {
        // Locking a mutex can throw; nothing else here does.
        return psd::Result::NoMemory;
    }
}

}  // namespace

psd::Result renderWorking(const RenderInput& input, const RenderSettings& settings, WorkingBandCallback callback,
                      void* user, unsigned* skipped)
{
    if (skipped)
        *skipped = 0;
    if (!callback)
        return psd::Result::Argument;
    PSD_TRY(checkInput(input, settings));
    WorkingOutput output(input, callback, user, bandRowsFor(input, settings));
    return runEngine(input, settings, output, skipped);
}

psd::Result renderImage(const RenderInput& input, const RenderSettings& settings, int format, void* buffer,
                    size_t stride, unsigned* skipped)
{
    if (skipped)
        *skipped = 0;
    const size_t pixelBytes = renderFormatBytes(format);
    if (!buffer || pixelBytes == 0)
        return psd::Result::Argument;
    PSD_TRY(checkInput(input, settings));
    if (!psd::rowsFitAt(buffer, stride, size_t{input.width} * pixelBytes, input.height))
        return psd::Result::Argument;
    ImageOutput output(input.width, format, colourSamplesOf(input.mode) + 1, static_cast<uint8_t*>(buffer), stride);
    return runEngine(input, settings, output, skipped);
}

psd::Result renderStream(const RenderInput& input, const RenderSettings& settings, int format,
                     psdfilter_rows_callback callback, void* user, unsigned* skipped)
{
    if (skipped)
        *skipped = 0;
    if (!callback || renderFormatBytes(format) == 0)
        return psd::Result::Argument;
    PSD_TRY(checkInput(input, settings));
    StreamOutput output(input.width, format, bandRowsFor(input, settings), colourSamplesOf(input.mode) + 1, callback,
                        user);
    return runEngine(input, settings, output, skipped);
}

}  // namespace render
