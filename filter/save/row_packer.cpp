/*
 * Compresses image rows with PackBits a band at a time, sharing the rows between the calling
 * thread and helper threads. begin() sizes the buffers, sample() picks the bytes, add() fills the
 * band and pack() compresses it. With no helpers, add() compresses each row at once and pack()
 * returns. Otherwise threads take row numbers from a counter under the mutex, and each row has its
 * own slots in the buffers.
 */
#include "filter/save/row_packer.h"

#include <algorithm>
#include <cstring>

#include "filter/filter.h"
#include "psd/packbits.h"
#include "toolkit/toolkit.h"

namespace {

// A band holds about this many bytes of rows, and at least this many rows.
constexpr size_t kBandBytes = 1 << 20;
constexpr int32_t kMinBandRows = 16;

}  // namespace

RowPacker::~RowPacker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    started_.notify_all();
    // Joined here because the mutex and condition variables are declared after workers_ and so
    // would be destroyed before it, with threads still waiting on them.
    workers_.join();
}

int32_t RowPacker::begin(int32_t rowLength, int32_t storedLength)
{
    rowLength_ = rowLength > 0 ? size_t(rowLength) : 0;
    storedLength_ = std::max(rowLength_, storedLength > 0 ? size_t(storedLength) : 0);
    // A PackBits run spends at most two bytes on each byte it covers, so twice the row length is
    // enough.
    packedStride_ = rowLength_ == 0 ? 2 : 2 * rowLength_;
    step_ = 1;
    offset_ = 0;
    invert_ = false;
    // Stored rows of 9,000 bytes give 1048576 / 9000 = 116 to a band; rows of 900,000 bytes give
    // 1, raised to 16.
    bandRows_ = static_cast<int32_t>(std::max<size_t>(kMinBandRows, kBandBytes / std::max<size_t>(storedLength_, 1)));
    const size_t storedBytes = std::max<size_t>(storedLength_, 1) * size_t(bandRows_);
    const size_t planeBytes = std::max<size_t>(rowLength_, 1) * size_t(bandRows_);
    const size_t packedBytes = packedStride_ * size_t(bandRows_);
    if ((stored_.size() < storedBytes && !stored_.allocate(storedBytes)) ||
        (planes_.size() < planeBytes && !planes_.allocate(planeBytes)) ||
        (packed_.size() < packedBytes && !packed_.allocate(packedBytes)) ||
        (lengths_.size() < size_t(bandRows_) && !lengths_.allocate(size_t(bandRows_))))
        return FLT_ERR_NO_MEMORY;
    if (workersStarted_)
        return FLT_SUCCESS;
    workersStarted_ = true;

    // A host that did not ask for threads gets none. Threads that cannot be
    // started leave the work to those that could, or to the calling thread.
    const int32_t threads = krnWorkerThreads();
    // One fewer than allowed, since pack() also works on the calling thread.
    if (threads > 1)
        workers_.start(static_cast<uint32_t>(threads - 1), [this](uint32_t) { work(); });
    return FLT_SUCCESS;
}

// Call after begin(), which resets these fields, and before the band's first add(); workers read
// them without the lock.
void RowPacker::sample(size_t step, size_t offset, bool invert)
{
    step_ = step == 0 ? 1 : step;
    offset_ = offset;
    invert_ = invert;
}

void RowPacker::add(int32_t k, const uint8_t* row)
{
    if (workers_.started() == 0)
        packRow(k, row);
    else
        std::memcpy(stored(k), row, storedLength_);
}

void RowPacker::packRow(int32_t k, const uint8_t* row)
{
    if (step_ != 1 || offset_ != 0 || invert_) {
        uint8_t* plane = planes_.get() + size_t(k) * rowLength_;
        const uint8_t* samples = row + offset_;
        if (invert_) {
            for (size_t x = 0; x < rowLength_; ++x)
                plane[x] = static_cast<uint8_t>(~samples[x * step_]);
        } else if (step_ == 3) {
            for (size_t x = 0; x < rowLength_; ++x)
                plane[x] = samples[x * 3];
        } else {
            for (size_t x = 0; x < rowLength_; ++x)
                plane[x] = samples[x * step_];
        }
        row = plane;
    }
    lengths_[size_t(k)] = psd::packRow(row, rowLength_, packed_.get() + size_t(k) * packedStride_);
}

void RowPacker::packRows()
{
    for (;;) {
        int32_t k;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (next_ >= count_)
                return;
            k = next_++;
        }
        packRow(k, stored(k));
    }
}

void RowPacker::work()
{
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Comparing generations lets a worker that missed the notification still find the
            // band, and keeps it from joining the same one twice.
            started_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
            // Counted before it takes a row, so pack() cannot see zero while this worker is
            // packing one.
            ++busy_;
        }
        packRows();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
        }
        finished_.notify_one();
    }
}

void RowPacker::pack(int32_t count)
{
    if (workers_.started() == 0)
        return;  // add() packed them
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = count;
        next_ = 0;
        ++generation_;
    }
    started_.notify_all();
    packRows();
    // Every row is taken; wait for the workers still packing theirs.
    std::unique_lock<std::mutex> lock(mutex_);
    // A worker that has not woken yet is not counted, but it will find no row left.
    finished_.wait(lock, [&] { return busy_ == 0; });
}
