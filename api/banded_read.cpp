/*
 * Splits the image's height into bands, fits the thread count to a memory ceiling, allocates the
 * buffers and then hands runBands one or two lambdas. The decode lambda fetches a band's channels
 * into its worker's own block and converts them row by row, into an output slot for a stream or
 * straight into the caller's buffer. For a stream, the deliver lambda passes that slot to the
 * callback. The lambdas capture locals by reference, which works because runBands joins its
 * helpers before it returns.
 */
#include "api/banded_read.h"

#include <algorithm>

#include "api/band_runner.h"
#include "api/kernel_object.h"
#include "filter/filter.h"
#include "psd/guards.h"
#include "psd/try_result.h"

namespace api {

namespace {

// Stored rows a band aims at, in bytes, over all its channels.
constexpr size_t kBandTarget = 512 * 1024;

}  // namespace

uint32_t bandRowsFor(size_t storedBytesPerRow, uint32_t height)
{
    uint32_t rows = 1;
    // The test looks at the doubled count, so the result stays within the target. With 12000 bytes
    // a row, 32 rows take 384000 bytes and 64 would take 768000, so the loop stops at 32.
    while (rows < 256 && size_t{rows} * 2 * storedBytesPerRow <= kBandTarget)
        rows *= 2;
    return std::max<uint32_t>(1, std::min(rows, height));
}

int32_t runBandedRead(const BandedRead& read, const ReadTarget& target)
{
    if (read.width == 0 || read.height == 0)
        return FLT_SUCCESS;
    const int channels = read.colourChannels + (read.alpha ? 1 : 0) + (read.mask ? 1 : 0);
    // StoredBand has a fixed array of channel pointers, which the decode lambda fills without a
    // further check.
    if (channels > StoredBand::kMaxChannels)
        return FLT_ERR_UNSUPPORTED;
    // Rounds up to whole bytes: 10 pixels of depth 1 take 2 bytes, and 10 of depth 16 take 20.
    const size_t storedRow = (size_t{read.depth} * read.width + 7) / 8;
    const size_t outRow = size_t{read.width} * read.format.pixelBytes();
    const bool streaming = target.callback != nullptr;
    // A band's stored rows and, for a stream, its converted rows about fill
    // the band's share.
    const uint32_t bandRows =
        bandRowsFor(storedRow * static_cast<size_t>(channels) + (streaming ? outRow : 0), read.height);
    // Rounds up, so a short last band counts: 100 rows in bands of 32 make 4 bands, the last of 4
    // rows.
    const uint32_t bands = (read.height + bandRows - 1) / bandRows;

    // Threads, within the read's memory: each takes a band of every channel,
    // and a stream keeps two output bands a thread.
    const size_t perThread = storedRow * static_cast<size_t>(channels) * bandRows +
                             (streaming ? 2 * outRow * bandRows : 0);
    // One thread is kept even if its share alone exceeds the ceiling. At 20 MiB a thread, 8
    // threads drop to 3.
    int threads = threadsFor(read.threads, bands);
    while (threads > 1 && perThread * static_cast<size_t>(threads) > kReadMemory)
        --threads;
    const size_t slots = 2 * static_cast<size_t>(threads);

    KernelObjects<RowConverter> converters;
    if (!converters.make(static_cast<size_t>(threads)))
        return FLT_ERR_NO_MEMORY;
    for (int w = 0; w < threads; ++w)
        PSD_TRY(converters[static_cast<size_t>(w)].prepare(read.mode, read.depth, read.format, read.width,
                                                           read.options));
    // A block for each thread's stored band and for each output band, none
    // larger than a band.
    const size_t bandBytes = storedRow * bandRows;
    KernelObjects<psd::KernelBlock<uint8_t>> bandMemory, outputMemory;
    if (!bandMemory.make(static_cast<size_t>(threads)) || (streaming && !outputMemory.make(slots)))
        return FLT_ERR_NO_MEMORY;
    for (int w = 0; w < threads; ++w)
        if (!bandMemory[static_cast<size_t>(w)].allocate(bandBytes * static_cast<size_t>(channels)))
            return FLT_ERR_NO_MEMORY;
    for (size_t s = 0; streaming && s < slots; ++s)
        if (!outputMemory[s].allocate(outRow * bandRows))
            return FLT_ERR_NO_MEMORY;

    auto firstRowOf = [&](uint32_t band) { return band * bandRows; };
    auto rowsOf = [&](uint32_t band) { return std::min(bandRows, read.height - band * bandRows); };
    auto* buffer = static_cast<uint8_t*>(target.buffer);

    BandWork work;
    work.bands = bands;
    work.threads = threads;
    work.slots = slots;
    work.scope = read.scope;
    work.decode = [&](int worker, uint32_t band, size_t slot) -> int32_t {
        StoredBand stored;
        stored.rowBytes = storedRow;
        uint8_t* mine = bandMemory[static_cast<size_t>(worker)].get();
        // The channels lie one after another in the worker's block, a full band apart even when
        // the last band has fewer rows.
        for (int c = 0; c < channels; ++c)
            stored.channel[c] = mine + bandBytes * static_cast<size_t>(c);
        const uint32_t first = firstRowOf(band), rows = rowsOf(band);
        PSD_TRY(read.fetch(worker, first, rows, stored));
        RowConverter& converter = converters[static_cast<size_t>(worker)];
        for (uint32_t k = 0; k < rows; ++k) {
            StoredRow row;
            const size_t at = storedRow * k;
            for (int c = 0; c < read.colourChannels; ++c)
                row.colour[c] = stored.channel[c] + at;
            if (read.alpha)
                row.alpha = stored.channel[read.colourChannels] + at;
            // The mask is the last channel with or without transparency: after three colour
            // channels it is channel 4 with transparency and channel 3 without.
            if (read.mask)
                row.mask = stored.channel[channels - 1] + at;
            // Bands cover separate rows of the caller's buffer, so threads write there without a
            // lock. The row number is widened before it is multiplied by the stride.
            uint8_t* out = streaming ? outputMemory[slot].get() + outRow * k : buffer + target.stride * (size_t{first} + k);
            PSD_TRY(converter.convert(row, out));
        }
        return FLT_SUCCESS;
    };
    if (streaming) {
        work.deliver = [&](uint32_t band, size_t slot) -> int32_t {
            // The slot is reused for a later band once the callback returns, so the rows must be
            // used or copied during the call.
            const int answer =
                target.callback(target.user, firstRowOf(band), rowsOf(band), outputMemory[slot].get(), outRow);
            return answer == 0 ? int32_t{FLT_SUCCESS} : int32_t{PSDFILTER_ERR_STOPPED};
        };
    }
    return runBands(work);
}

}  // namespace api
