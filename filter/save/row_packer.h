// Packs bands of rows with PackBits on the worker threads the kernel allows
// (krnWorkerThreads), the calling thread among them. The caller stores the
// band's rows, packs them in one call and writes the packed rows in order.
// The rows packed may be taken from the stored ones by sampling (one channel
// of interleaved samples) or complementing, which the workers do too.
// PackBits rows are independent, so the bytes are those of packing row after
// row on one thread. The workers touch only the band's buffers: every kernel
// call, and so every allocation, read or write a fault can hit, stays on the
// calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "psd/guards.h"
#include "psd/memory.h"
#include "psd/threads.h"

class RowPacker {
public:
    RowPacker() = default;
    ~RowPacker();
    RowPacker(const RowPacker&) = delete;
    RowPacker& operator=(const RowPacker&) = delete;

    // Room for bands of stored rows of storedLength bytes (at least
    // rowLength) that are packed as rows of rowLength bytes; the rows are
    // packed as stored until sample() says otherwise. FLT_ERR_NO_MEMORY. May
    // be called again for rows of other lengths (the workers stay).
    int32_t begin(int32_t rowLength, int32_t storedLength);

    // Byte x of each packed row is byte x * step + offset of its stored row,
    // complemented when `invert`.
    void sample(size_t step, size_t offset, bool invert);

    // Rows in a band.
    int32_t bandRows() const { return bandRows_; }
    // Takes row k of the band (storedLength bytes at `row`, which the caller
    // may reuse at once): packed now on the calling thread alone, kept for
    // pack() when there are workers.
    void add(int32_t k, const uint8_t* row);
    // Packs rows 0 .. count - 1 of the band (those not packed by add()).
    void pack(int32_t count);
    const uint8_t* packed(int32_t k) const { return packed_.get() + size_t(k) * packedStride_; }
    size_t packedLength(int32_t k) const { return lengths_[size_t(k)]; }

private:
    uint8_t* stored(int32_t k) const { return stored_.get() + size_t(k) * storedLength_; }
    void packRow(int32_t k, const uint8_t* row);
    void packRows();  // takes rows from the shared counter until none is left
    void work();

    size_t rowLength_ = 0;
    size_t storedLength_ = 0;
    size_t packedStride_ = 0;
    size_t step_ = 1;
    size_t offset_ = 0;
    bool invert_ = false;
    int32_t bandRows_ = 0;
    psd::Block<uint8_t> stored_;
    psd::Block<uint8_t> planes_;  // the sampled rows
    psd::Block<uint8_t> packed_;
    psd::Block<size_t> lengths_;

    // The workers and the band they are working on.
    psd::Helpers workers_;
    bool workersStarted_ = false;
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable finished_;
    uint64_t generation_ = 0;
    int32_t count_ = 0;
    int32_t next_ = 0;
    int32_t busy_ = 0;
    bool stopping_ = false;
};
