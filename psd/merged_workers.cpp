/*
 * Decodes several channels ahead of their reader, in strips of rows, on helper threads. start()
 * sets up two strip slots per channel and decodes every first strip itself; work() then keeps the
 * slots filled while read() copies rows out and frees them. Per channel, `produced` and `consumed`
 * count strips under the mutex, while decoding and copying run without it. When no helpers run,
 * read() decodes the strips it needs on its own thread.
 */
#include "psd/memory.h"
#include "psd/merged_workers.h"
#include "psd/operation.h"

#include <algorithm>
#include <cstring>

#include "psd/result.h"

namespace psd {

// The last strip may be short: with 100 rows in strips of 32, strip 3 has min(32, 100 - 96) = 4.
// `strip` must lie within the image, or the unsigned subtraction wraps.
uint32_t MergedWorkers::rowsOfStrip(uint32_t strip) const
{
    return std::min(stripRows_, rows_ - strip * stripRows_);
}

// Runs without the lock, since only the one thread decoding channel c changes its `produced`.
// Strips alternate between the two slots by parity.
Result MergedWorkers::decodeStrip(int c, Channel& channel)
{
    const uint32_t strip = channel.produced;
    return streams_[c].read(channel.slots[strip % 2].get(), rowBytes_, rowsOfStrip(strip));
}

// Notes the outcome of decoding strip `strip` (lock held). A stream whose
// zlib stream holds more than the image fails on its last strip after
// delivering it whole: those rows are good, the failure comes with them.
static void noteStrip(RowStream& stream, uint32_t rows, uint32_t rowsThrough, Result result, uint32_t* produced,
                      bool* failed, Result* failure)
{
    // With 100 rows, a last strip that fails after row 100 still counts (100 - 0 >= 100); one that
    // fails with 10 rows left does not (90 < 100).
    if (result == Result::Ok || rows - stream.rowsLeft() >= rowsThrough)
        ++*produced;
    if (result != Result::Ok) {
        *failed = true;
        *failure = result;
    }
}

Result MergedWorkers::start(RowStream* streams, int count, uint32_t rows, uint32_t threads)
{
    // Earlier workers must be joined first, because the fields below are rewritten without the
    // lock.
    stop();
    streams_ = streams;
    count_ = std::clamp(count, 0, kMaxChannels);
    rows_ = rows;
    stopping_ = false;
    go_ = false;
    if (count_ == 0 || rows_ == 0)
        return Result::Ok;
    rowBytes_ = streams[0].rowBytes();
    stripRows_ = std::max<uint32_t>(streams[0].stripRows(), 1);
    for (int c = 0; c < count_; ++c) {
        Channel& channel = channels_[c];
        channel.produced = channel.consumed = channel.readAt = channel.rowsRead = 0;
        channel.failed = false;
        channel.failure = Result::Ok;
        for (Block<uint8_t>& slot : channel.slots)
            if (!slot.allocate(size_t{stripRows_} * rowBytes_))
                return Result::NoMemory;
    }
    // The first strips on this thread: every allocation the streams make
    // happens here.
    for (int c = 0; c < count_; ++c) {
        Channel& channel = channels_[c];
        const Result result = decodeStrip(c, channel);
        noteStrip(streams_[c], rows_, rowsOfStrip(0), result, &channel.produced, &channel.failed, &channel.failure);
    }
    // A channel belongs to one worker, so more workers than channels would have nothing to do: 8
    // threads for 3 channels gives 3.
    const int workers = static_cast<int>(std::min<uint32_t>(std::max<uint32_t>(threads, 1), uint32_t(count_)));
    if (helpers_.start(static_cast<uint32_t>(workers), [this, workers](uint32_t helper) {
            work(static_cast<int>(helper) - 1, workers);
        }) != static_cast<uint32_t>(workers)) {
        // No thread (or not all): the workers that did start have done
        // nothing yet; the reader decodes on its own thread.
        stop();
        return Result::Ok;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        go_ = true;
        running_ = true;
    }
    freed_.notify_all();
    return Result::Ok;
}

// Serves channels first, first + step, and so on: of 5 channels, worker 0 of 2 takes 0, 2 and 4.
// No two workers therefore share a stream.
void MergedWorkers::work(int first, int step)
{
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return go_ || stopping_; });
    while (!stopping_) {
        bool pending = false;
        bool progressed = false;
        for (int c = first; c < count_ && !stopping_; c += step) {
            Channel& channel = channels_[c];
            if (channel.failed || channel.produced == strips())
                continue;
            pending = true;
            if (channel.produced - channel.consumed >= 2)
                continue;  // both slots hold strips the reader has yet to take
            const uint32_t strip = channel.produced;
            lock.unlock();
            const Result result = decodeStrip(c, channel);
            lock.lock();
            noteStrip(streams_[c], rows_, strip * stripRows_ + rowsOfStrip(strip), result, &channel.produced,
                      &channel.failed, &channel.failure);
            progressed = true;
            decoded_.notify_all();
        }
        if (!pending)
            break;
        // Without progress the lock was held for the whole pass, so no freed slot or stop can have
        // been missed before this wait. Any wake-up simply rescans the channels.
        if (!progressed)
            freed_.wait(lock);
    }
}

// `readAt` and `rowsRead` change outside the lock, so a channel must have one reader at a time.
Result MergedWorkers::read(int c, uint8_t* out, size_t stride, uint32_t rows)
{
    if (c < 0 || c >= count_)
        return Result::Read;
    Channel& channel = channels_[c];
    if (rows > rows_ - channel.rowsRead)
        return Result::Read;
    while (rows > 0) {
        uint32_t strip = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A used-up strip is given back only when more rows are wanted, which lets its worker
            // overwrite the slot.
            if (channel.readAt == rowsOfStrip(channel.consumed)) {
                ++channel.consumed;
                channel.readAt = 0;
                lock.unlock();
                freed_.notify_all();
                continue;
            }
            strip = channel.consumed;
            if (helpers_.started() == 0) {
                // No workers: this thread decodes the strip it needs.
                while (channel.produced <= strip && !channel.failed) {
                    lock.unlock();
                    const Result result = decodeStrip(c, channel);
                    lock.lock();
                    noteStrip(streams_[c], rows_, strip * stripRows_ + rowsOfStrip(strip), result, &channel.produced,
                              &channel.failed, &channel.failure);
                }
            } else {
                decoded_.wait(lock, [&] { return channel.produced > strip || channel.failed; });
            }
            // Strips decoded before a failure are still delivered; the failure is returned on
            // reaching the first strip that is missing.
            if (channel.produced <= strip)
                return channel.failure;
        }
        const uint32_t n = std::min(rows, rowsOfStrip(strip) - channel.readAt);
        // Copying needs no lock: until `consumed` moves on, the worker can only write the other
        // slot.
        const uint8_t* from = channel.slots[strip % 2].get() + size_t{channel.readAt} * rowBytes_;
        for (uint32_t k = 0; k < n; ++k)
            std::memcpy(out + k * stride, from + k * rowBytes_, rowBytes_);
        channel.readAt += n;
        channel.rowsRead += n;
        out += n * stride;
        rows -= n;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A failure that came with the last strip comes with its last row.
    if (channel.rowsRead == rows_ && channel.failed)
        return channel.failure;
    return Result::Ok;
}

// A worker in the middle of a strip finishes it before the join returns.
void MergedWorkers::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        running_ = false;
    }
    freed_.notify_all();
    decoded_.notify_all();
    helpers_.join();
}

}  // namespace psd
