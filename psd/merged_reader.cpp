#include "psd/merged_reader.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "filter/filter.h"
#include "psd/byte_counts.h"
#include "psd/prediction.h"
#include "psd/psd_layout.h"
#include "psd/zip_inflate.h"
#include "psd/try_result.h"

namespace psd {

namespace {

// Inflated bytes are passed over this much at a time while open() looks
// for where each channel starts.
constexpr size_t kDiscardBytes = 256 * 1024;

uint32_t threadsFor(uint32_t asked)
{
    if (asked != 0)
        return asked;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

}  // namespace

int32_t MergedReader::open(ByteSource& source, const Header& header, const MergedImage& merged,
                           const MergedReadOptions& options)
{
    workers_.stop();
    parallel_ = false;
    opened_ = false;
    index_.clear();
    planes_.reset();
    source_ = &source;
    shape_ = PlaneShape{header.width, header.height, header.depth, header.version};
    compression_ = merged.compression;
    if (header.channels == 0 || !validDepth(header.depth))
        return FLT_ERR_FORMAT;
    if (!merged.present)
        return FLT_ERR_READ;
    channels_ = options.channels == 0 ? header.channels : std::min(options.channels, header.channels);
    // Channels after the ones read cost nothing; more read than the reader
    // keeps streams for cannot be.
    if (channels_ > kMaxChannels)
        return FLT_ERR_FORMAT;
    std::fill(std::begin(rowsRead_), std::end(rowsRead_), 0u);

    const uint64_t planeBytes = shape_.bytes();
    switch (compression_) {
    case kCompressionRaw:
        for (int c = 0; c < channels_; ++c) {
            begin_[c] = merged.data.offset + uint64_t(c) * planeBytes;
            end_[c] = std::min(begin_[c] + planeBytes, merged.data.end());
            PSD_TRY(streams_[c].openRaw(source, begin_[c], end_[c], shape_, shape_.height));
        }
        break;
    case kCompressionPackBits:
        PSD_TRY(openPacked(merged, header.channels));
        break;
    case kCompressionZip:
    case kCompressionZipPrediction:
        if (options.planeMemory > 0) {
            bool inflated = false;
            PSD_TRY(inflatePlanes(merged, header.channels, options.planeMemory, &inflated));
            if (inflated)
                break;
        }
        PSD_TRY(openZip(merged, header.channels, threadsFor(options.threads)));
        break;
    default:
        return FLT_ERR_COMPRESSION;
    }
    opened_ = true;
    return FLT_SUCCESS;
}

int32_t MergedReader::openPacked(const MergedImage& merged, uint16_t storedChannels)
{
    const uint32_t rows = shape_.height;
    const uint32_t entry = byteCountSize(shape_.version);
    const uint64_t tableBytes = uint64_t{rows} * entry;
    // Every stored channel has its table, read or not.
    if (tableBytes * storedChannels > merged.data.length)
        return FLT_ERR_READ;
    indexPerChannel_ = (rows + kIndexEvery - 1) / kIndexEvery;
    uint64_t dataBegin = merged.data.offset + tableBytes * storedChannels;
    for (int c = 0; c < channels_; ++c) {
        countsBegin_[c] = merged.data.offset + uint64_t(c) * tableBytes;
        uint64_t total = 0;
        PSD_TRY(sumByteCounts(*source_, countsBegin_[c], rows, entry, &total, &index_, kIndexEvery));
        if (!plausiblePackedTotal(total, rows, shape_.rowBytes()))
            return FLT_ERR_READ;
        begin_[c] = dataBegin;
        end_[c] = std::min(dataBegin + total, merged.data.end());
        dataBegin += total;
        PSD_TRY(streams_[c].openPacked(*source_, countsBegin_[c], begin_[c], end_[c], shape_, rows));
    }
    return FLT_SUCCESS;
}

// Channel 0 inflates from the stream's start; the last channel read goes on
// with the inflater that found where every other channel starts; each
// channel in between gets a copy of that inflater made at its start.
int32_t MergedReader::openZip(const MergedImage& merged, uint16_t storedChannels, uint32_t threads)
{
    const bool predicted = compression_ == kCompressionZipPrediction;
    if (predicted && !hasPrediction(shape_.depth))
        return FLT_ERR_FORMAT;
    const uint64_t planeBytes = shape_.bytes();
    if (merged.data.length < leastZlibStreamLength(planeBytes * storedChannels))
        return FLT_ERR_READ;
    const int last = channels_ - 1;
    InflateStream& finder = streams_[last].inflater();
    PSD_TRY(finder.open(*source_, merged.data.offset, merged.data.end()));
    if (last > 0) {
        // Every channel but the last stops before the stream's end, over
        // bytes the finder has already inflated (and checks at the end):
        // their checksums would be computed for nothing.
        PSD_TRY(streams_[0].inflater().open(*source_, merged.data.offset, merged.data.end()));
        streams_[0].inflater().skipChecksum();
        KernelBlock<uint8_t> discard;
        if (!discard.allocate(static_cast<size_t>(std::min<uint64_t>(kDiscardBytes, std::max<uint64_t>(planeBytes, 1)))))
            return FLT_ERR_NO_MEMORY;
        for (int c = 1; c <= last; ++c) {
            for (uint64_t done = 0; done < planeBytes;) {
                const size_t piece = static_cast<size_t>(std::min<uint64_t>(discard.size(), planeBytes - done));
                PSD_TRY(finder.produce({discard.get(), piece}));
                done += piece;
            }
            if (c < last) {
                PSD_TRY(streams_[c].inflater().copyOf(finder));
                streams_[c].inflater().skipChecksum();
            }
        }
    }
    for (int c = 0; c <= last; ++c) {
        begin_[c] = merged.data.offset;
        end_[c] = merged.data.end();
        // Only the stream's last channel is followed by the stream's end.
        PSD_TRY(streams_[c].openZip(shape_, shape_.height, predicted, c == last && channels_ == storedChannels));
    }
    if (threads > 1 && channels_ > 1) {
        PSD_TRY(workers_.start(streams_, channels_, shape_.height, threads));
        parallel_ = true;
    }
    return FLT_SUCCESS;
}

// The whole stream read, then inflated at once into the planes of every
// stored channel; `inflated` says whether that was done. Nothing is made
// when they would take more than `memory`, and a stream this pass refuses
// (or memory the kernel refuses) is left to the streams, which judge it as
// they always have; a failed read of the source is the read's failure.
int32_t MergedReader::inflatePlanes(const MergedImage& merged, uint16_t storedChannels, uint64_t memory,
                                    bool* inflated)
{
    *inflated = false;
    predicted_ = compression_ == kCompressionZipPrediction;
    if (predicted_ && !hasPrediction(shape_.depth))
        return FLT_SUCCESS;
    const uint64_t planeBytes = shape_.bytes();
    uint64_t planesBytes = 0, needed = 0;
    if (__builtin_mul_overflow(planeBytes, uint64_t{storedChannels}, &planesBytes) ||
        __builtin_add_overflow(planesBytes, merged.data.length, &needed) || needed > memory ||
        planesBytes > krnMemLimit() || merged.data.length > krnMemLimit() ||
        merged.data.length < leastZlibStreamLength(planesBytes) ||
        !source_->contains(merged.data.offset, merged.data.length))
        return FLT_SUCCESS;
    KernelBlock<uint8_t> stream;
    if (!stream.allocate(static_cast<size_t>(merged.data.length)) ||
        !planes_.allocate(static_cast<size_t>(planesBytes))) {
        planes_.reset();
        return FLT_SUCCESS;
    }
    PSD_TRY(source_->read(merged.data.offset, {stream.get(), stream.size()}));
    *inflated = inflateWhole({stream.get(), stream.size()}, {planes_.get(), planes_.size()}) == FLT_SUCCESS;
    if (!*inflated)
        planes_.reset();
    return FLT_SUCCESS;
}

int32_t MergedReader::readPlaneRows(int channel, uint32_t firstRow, uint32_t rows, uint8_t* out, size_t stride) const
{
    const size_t rowBytes = static_cast<size_t>(shape_.rowBytes());
    const uint8_t* from = planes_.get() + static_cast<size_t>(shape_.bytes()) * static_cast<size_t>(channel) +
                          rowBytes * firstRow;
    KernelBlock<uint8_t> scratch;
    if (predicted_ && shape_.depth == 32 && !scratch.allocate(rowBytes))
        return FLT_ERR_NO_MEMORY;
    for (uint32_t k = 0; k < rows; ++k) {
        uint8_t* row = out + k * stride;
        std::memcpy(row, from + rowBytes * k, rowBytes);
        if (predicted_)
            undoPrediction(row, shape_.width, shape_.depth, scratch.get());
    }
    return FLT_SUCCESS;
}

uint32_t MergedReader::rowsLeft(int channel) const
{
    if (!opened_ || channel < 0 || channel >= channels_)
        return 0;
    return shape_.height - rowsRead_[channel];
}

int32_t MergedReader::read(int channel, uint32_t rows, uint8_t* out, size_t stride)
{
    if (!opened_ || channel < 0 || channel >= channels_ || rows > rowsLeft(channel))
        return FLT_ERR_READ;
    const int32_t result = bool(planes_) ? readPlaneRows(channel, rowsRead_[channel], rows, out, stride)
                           : parallel_      ? workers_.read(channel, out, stride, rows)
                                            : streams_[channel].read(out, stride, rows);
    if (result == FLT_SUCCESS)
        rowsRead_[channel] += rows;
    return result;
}

int32_t MergedReader::readRows(uint32_t rows, uint8_t* out, size_t rowStride, size_t channelStride)
{
    // With workers, a strip of every channel in turn, so that all of them
    // stay busy whatever the band.
    const uint32_t chunk = parallel_ ? workers_.stripRows() : rows;
    for (uint32_t done = 0; done < rows;) {
        const uint32_t n = std::min(chunk, rows - done);
        for (int c = 0; c < channels_; ++c)
            PSD_TRY(read(c, n, out + c * channelStride + done * rowStride, rowStride));
        done += n;
    }
    return FLT_SUCCESS;
}

int32_t MergedReader::openBand(int channel, uint32_t firstRow, uint32_t rows, RowStream* stream) const
{
    if (!opened_ || channel < 0 || channel >= channels_ || firstRow > shape_.height ||
        rows > shape_.height - firstRow)
        return FLT_ERR_READ;
    if (!bandStreams())
        return FLT_ERR_COMPRESSION;
    // Each band's stream ends where its rows end, so that its window reads
    // the band's bytes and no more.
    if (compression_ == kCompressionRaw) {
        const uint64_t begin = begin_[channel] + uint64_t{firstRow} * shape_.rowBytes();
        const uint64_t end = std::min(end_[channel], begin + uint64_t{rows} * shape_.rowBytes());
        return stream->openRaw(*source_, begin, std::max(begin, end), shape_, rows);
    }
    // From the indexed row at or before the band, passing over the rows
    // between it and the band.
    const uint32_t group = firstRow / kIndexEvery;
    const uint32_t from = group * kIndexEvery;
    const uint64_t offset = index_[size_t(channel) * indexPerChannel_ + group];
    const uint32_t entry = byteCountSize(shape_.version);
    const uint64_t countsBegin = countsBegin_[channel] + uint64_t{from} * entry;
    uint64_t bytes = 0;
    PSD_TRY(sumByteCounts(*source_, countsBegin, firstRow - from + rows, entry, &bytes));
    const uint64_t begin = begin_[channel] + offset;
    const uint64_t end = std::min(end_[channel], begin + bytes);
    PSD_TRY(stream->openPacked(*source_, countsBegin, begin, std::max(begin, end), shape_, firstRow - from + rows));
    return stream->skip(firstRow - from);
}

int32_t MergedReader::readBand(int channel, uint32_t firstRow, uint32_t rows, uint8_t* out, size_t stride) const
{
    if (rows == 0)
        return opened_ && channel >= 0 && channel < channels_ && firstRow <= shape_.height
                   ? (randomAccess() ? FLT_SUCCESS : FLT_ERR_COMPRESSION)
                   : FLT_ERR_READ;
    if (bool(planes_)) {
        if (!opened_ || channel < 0 || channel >= channels_ || firstRow > shape_.height ||
            rows > shape_.height - firstRow)
            return FLT_ERR_READ;
        return readPlaneRows(channel, firstRow, rows, out, stride);
    }
    RowStream band;
    PSD_TRY(openBand(channel, firstRow, rows, &band));
    return band.read(out, stride, rows);
}

}  // namespace psd
