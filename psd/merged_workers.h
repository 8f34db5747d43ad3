// Decoding several channels' row streams at once on worker threads, each
// channel two strips of rows ahead of the reader, while the reader takes
// the rows in order on its own thread. The merged image's ZIP channels use
// it: each channel then costs the time of inflating one channel, not all
// of them one after another.
//
// Everything is allocated on the calling thread before a worker starts (the
// strips; the first strip of every stream is decoded there too, which makes
// zlib allocate its window), so the kernel's accounting, budgets and fault
// injection see every allocation. Workers only decode and read the source,
// which must therefore allow reads from several threads at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "psd/guards.h"
#include "psd/memory.h"
#include "psd/result.h"
#include "psd/row_stream.h"
#include "psd/threads.h"

namespace psd {

class MergedWorkers {
public:
    static constexpr int kMaxChannels = 56;

    MergedWorkers() = default;
    ~MergedWorkers() { stop(); }
    MergedWorkers(const MergedWorkers&) = delete;
    MergedWorkers& operator=(const MergedWorkers&) = delete;

    // Takes over `count` streams (opened at their first row, `rows` rows
    // each, as RowStream::openZip leaves them) and decodes them on up to
    // `threads` threads. Result::Ok when the workers run; the first
    // strip's failure or Result::NoMemory otherwise. When the system gives
    // no thread, Result::Ok with running() false: the caller goes on
    // reading the streams itself.
    Result start(RowStream* streams, int count, uint32_t rows, uint32_t threads);
    bool running() const { return running_; }

    // The next `rows` rows of channel `channel`: row k to out + k x stride.
    // The failure of the stream, at the row it failed on.
    Result read(int channel, uint8_t* out, size_t stride, uint32_t rows);

    // Stops and joins the workers; the streams stay where they are.
    void stop();

    // Rows of one strip: a reader that takes this many rows of each channel
    // in turn keeps every worker busy.
    uint32_t stripRows() const { return stripRows_; }

private:
    struct Channel {
        Block<uint8_t> slots[2];
        uint32_t produced = 0;   // strips decoded
        uint32_t consumed = 0;   // strips the reader is done with
        uint32_t readAt = 0;     // rows the reader took from strip `consumed`
        uint32_t rowsRead = 0;
        bool failed = false;     // decoding stopped: `produced` strips are good
        Result failure = Result::Ok;
    };

    uint32_t rowsOfStrip(uint32_t strip) const;
    uint32_t strips() const { return (rows_ + stripRows_ - 1) / stripRows_; }
    // Decodes strip `produced` of channel c into its slot (lock not held).
    Result decodeStrip(int c, Channel& channel);
    void work(int first, int step);

    RowStream* streams_ = nullptr;
    int count_ = 0;
    uint32_t rows_ = 0;
    uint32_t stripRows_ = 1;
    size_t rowBytes_ = 0;
    Channel channels_[kMaxChannels];

    std::mutex mutex_;
    std::condition_variable decoded_;  // a strip is ready (or failed)
    std::condition_variable freed_;    // a slot is free, or stop
    bool go_ = false;
    bool stopping_ = false;
    bool running_ = false;
    Helpers helpers_;
};

}  // namespace psd
