// The common part of every pixel read of the public library: stored rows of
// a few channels, fetched a band at a time, converted into the caller's
// format and written to the caller's buffer or handed to its callback.
//
// The merged-image and layer reads say how to fetch a band (fetch); this
// part checks the request, makes everything it needs before any row is read
// (a converter and band buffers for each thread, the output bands of a
// stream), all in kernel memory and on the calling thread, and runs the
// bands (band_runner.h). Memory is a few bands, whatever the image's height.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "api/pixel_convert.h"
#include "api/pixel_format.h"
#include "api/psdfilter.h"

namespace api {

// Where converted rows go: the caller's memory, or its callback.
struct ReadTarget {
    void* buffer = nullptr;  // rows `stride` bytes apart
    size_t stride = 0;
    psdfilter_rows_callback callback = nullptr;
    void* user = nullptr;
};

// The channels of a band, as fetched: rows `rowBytes` apart.
struct StoredBand {
    static constexpr int kMaxChannels = 6;  // four colour channels, transparency, mask
    uint8_t* channel[kMaxChannels] = {};
    size_t rowBytes = 0;
};

struct BandedRead {
    uint16_t mode = 0;
    uint16_t depth = 8;
    FormatShape format;
    uint32_t width = 0;
    uint32_t height = 0;
    int colourChannels = 1;
    bool alpha = false;  // the band's channel colourChannels is the transparency
    bool mask = false;   // and the one after it the user mask, aligned with the pixels
    ConversionOptions options;
    // Threads that may fetch bands at once (fetch from several threads needs
    // random access to the rows); 1 fetches every band in order.
    int threads = 1;
    // The memory scope the read runs in; threads that fetch bands join it.
    KrnMemScope* scope = nullptr;
    // Fills the band's channels with rows [firstRow, firstRow + rows), on any
    // thread; `worker` numbers the thread (0 the caller's).
    std::function<int32_t(int worker, uint32_t firstRow, uint32_t rows, const StoredBand& band)> fetch;
};

// The band buffers and stream outputs of one read, at most (a read of very
// wide rows takes fewer threads rather than more memory).
inline constexpr size_t kReadMemory = size_t{64} << 20;

// Rows a band holds: a power of two up to 256 (so that bands start where
// the PackBits row index has entries), about 512 KiB of stored rows.
uint32_t bandRowsFor(size_t storedBytesPerRow, uint32_t height);

// Runs the read. FLT_SUCCESS; PSDFILTER_ERR_STOPPED when the callback asks
// to stop; the first failure of a fetch, a conversion or an allocation.
int32_t runBandedRead(const BandedRead& read, const ReadTarget& target);

}  // namespace api
