// The merged image, streamed: the rows of every channel in order, as
// stored (big-endian samples, rows of (width x depth + 7) / 8 bytes), with
// memory of a few rows per channel whatever the image's height.
//
// How each compression is laid out and read:
//   - raw: each channel's rows one after another, channel after channel;
//   - PackBits: the byte-count tables of every stored channel first
//     (2-byte counts in PSD files, 4-byte in PSB), then the packed rows,
//     channel after channel. open() reads the tables once (64 KiB at a
//     time) to find where each channel's rows start and to refuse counts
//     that cannot encode the image (see psd/byte_counts.h);
//   - ZIP and ZIP with prediction: one zlib stream of every channel's
//     plane back to back. open() inflates it once up to the last channel
//     read, copying the inflater's state where each channel starts; each
//     channel's rows then come from its own inflater. With `threads` above
//     1 the channels are inflated at once on worker threads (then a whole
//     decode takes about the time of one inflate of the stream; on the
//     calling thread alone, (2n - 1) / n times as long for n channels).
//     When the caller allows the memory (planeMemory), open() instead reads
//     the stream and inflates it in one pass (libdeflate) into a plane of
//     every stored channel, and rows are then read like raw ones, in any
//     order (readBand); prediction is undone as rows are read. A stream
//     that pass cannot take (damaged, of the wrong size, memory refused) is
//     streamed as above, which judges it as it always has.
// Each channel's rows are read through a window of at least 128 KiB, never
// a read call per row.
//
// Raw and PackBits data also allow random access to a band of rows of one
// channel (readBand), from several threads at once, over a source whose
// reads may run concurrently (memory, descriptor).
//
// Codes: FLT_ERR_COMPRESSION for an unknown compression word; FLT_ERR_READ
// for rows the file does not hold, byte-count tables it does not hold or
// that cannot be the image, a damaged zlib stream, a stream shorter than
// the least any stream of the image can be; FLT_ERR_FORMAT for a zlib
// stream of the wrong size, prediction at a depth that has none, a header
// without channels or with a depth other than 1, 8, 16, 32; the source's
// codes; FLT_ERR_NO_MEMORY. A row that fails ends that channel's stream;
// the rows before it were delivered right.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/kernel_array.h"
#include "psd/merged_workers.h"
#include "psd/plane_shape.h"
#include "psd/row_stream.h"

namespace psd {

struct MergedReadOptions {
    // Channels 0 .. channels - 1 are read (at most the stored count); 0
    // reads every stored channel. Channels after them cost nothing.
    uint16_t channels = 0;
    // ZIP: how many threads may inflate channels at once; 1 keeps to the
    // calling thread, 0 uses every core. More than 1 needs a source whose
    // reads may run on several threads at once.
    uint32_t threads = 1;
    // ZIP: the bytes the stream and the planes of every stored channel may
    // take to be inflated in one pass (0: never; streamed).
    uint64_t planeMemory = 0;
};

class MergedReader {
public:
    static constexpr int kMaxChannels = MergedWorkers::kMaxChannels;

    MergedReader() = default;
    ~MergedReader() { workers_.stop(); }
    MergedReader(const MergedReader&) = delete;
    MergedReader& operator=(const MergedReader&) = delete;

    int32_t open(ByteSource& source, const Header& header, const MergedImage& merged,
                 const MergedReadOptions& options = {});

    // The next `rows` rows of one channel; row k goes to out + k x stride.
    // Each channel goes on from where its last read ended.
    int32_t read(int channel, uint32_t rows, uint8_t* out, size_t stride);
    // The next `rows` rows of every channel read: channel c's row k goes to
    // out + c x channelStride + k x rowStride.
    int32_t readRows(uint32_t rows, uint8_t* out, size_t rowStride, size_t channelStride);

    // Whether readBand works: raw and PackBits data, ZIP data inflated
    // into planes.
    bool randomAccess() const { return opened_ && (compression_ <= 1 || bool(planes_)); }
    // Whether openBand works: raw and PackBits data.
    bool bandStreams() const { return opened_ && compression_ <= 1; }
    // Rows [firstRow, firstRow + rows) of channel `channel`, independent of
    // the streams above and of other bands; safe to call from several
    // threads at once. FLT_ERR_COMPRESSION for ZIP data streamed.
    int32_t readBand(int channel, uint32_t firstRow, uint32_t rows, uint8_t* out, size_t stride) const;
    // Opens the caller's `stream` at row firstRow of channel `channel` for
    // `rows` rows, independent of everything else, as readBand does; a
    // stream opened again reuses its windows. Safe from several threads at
    // once, each with its own stream. FLT_ERR_COMPRESSION for ZIP data.
    int32_t openBand(int channel, uint32_t firstRow, uint32_t rows, RowStream* stream) const;

    int channels() const { return channels_; }
    const PlaneShape& shape() const { return shape_; }
    size_t rowBytes() const { return static_cast<size_t>(shape_.rowBytes()); }
    uint16_t compression() const { return compression_; }
    // Rows channel `channel` has yet to deliver.
    uint32_t rowsLeft(int channel) const;

private:
    int32_t openPacked(const MergedImage& merged, uint16_t storedChannels);
    int32_t openZip(const MergedImage& merged, uint16_t storedChannels, uint32_t threads);
    int32_t inflatePlanes(const MergedImage& merged, uint16_t storedChannels, uint64_t memory, bool* inflated);
    int32_t readPlaneRows(int channel, uint32_t firstRow, uint32_t rows, uint8_t* out, size_t stride) const;

    // Rows between the entries of the PackBits index.
    static constexpr uint32_t kIndexEvery = 256;

    ByteSource* source_ = nullptr;
    PlaneShape shape_;
    uint16_t compression_ = 0;
    int channels_ = 0;
    bool opened_ = false;
    uint64_t begin_[kMaxChannels] = {};       // where each channel's rows start
    uint64_t end_[kMaxChannels] = {};         // and end
    uint64_t countsBegin_[kMaxChannels] = {};  // PackBits: each channel's byte counts
    uint32_t rowsRead_[kMaxChannels] = {};
    // PackBits: the offset from begin_[c] of rows 0, 256, 512, ... of channel
    // c, at c x indexPerChannel_ onwards.
    KernelArray<uint64_t> index_;
    uint32_t indexPerChannel_ = 0;
    RowStream streams_[kMaxChannels];
    // ZIP inflated in one pass: every stored channel's plane, as inflated
    // (prediction not yet undone).
    KernelBlock<uint8_t> planes_;
    bool predicted_ = false;
    MergedWorkers workers_;
    bool parallel_ = false;
};

}  // namespace psd
