/*
 * Decodes the stored data of one channel into rows of samples. ChannelReader delivers rows in
 * order after open, while openChannelRows and readChannelRows fetch any band of rows of a raw or
 * PackBits channel. Both routes first check the compression word and the stored length against the
 * plane's shape, then decode through a RowStream; the exception is a ZIP plane wanted whole, which
 * may be inflated in one call. PackBits rows are found through the table of byte counts that
 * precedes them.
 */
#include "psd/layer_channel.h"
#include "psd/memory.h"

#include <algorithm>

#include "psd/byte_counts.h"
#include "psd/byte_order.h"
#include "psd/limits.h"
#include "psd/prediction.h"
#include "psd/psd_layout.h"
#include "psd/result.h"
#include "psd/try_result.h"
#include "psd/zip_inflate.h"

namespace psd {

namespace {

// A ZIP channel is inflated in one call when its whole stream may be held in
// memory: up to twice the plane's bytes, and a little. Real streams are
// smaller than the plane; a longer stored length (trailing bytes, or a
// hostile one) is streamed through a window instead of being read at once.
constexpr uint64_t kWholeStreamSlack = 64 * 1024;

bool isZip(uint16_t compression)
{
    return compression == kCompressionZip || compression == kCompressionZipPrediction;
}

// The compression word of a non-empty plane's data, checked against the
// plane's shape and the stored length.
Result examine(ByteSource& source, const ChannelEntry& channel, const PlaneShape& shape, uint16_t* compression)
{
    // The stored length includes the two bytes of the compression word, so everything after it
    // lies at offset + 2 and is 2 bytes shorter.
    if (channel.data.length < 2)
        return fail(Result::Read, "%s bytes stored, no room for the compression word",
                    Grouped(channel.data.length).text);
    uint8_t word[2];
    PSD_TRY(source.read(channel.data.offset, word));
    *compression = getU16(word);
    uint64_t least = 0;
    PSD_TRY(leastStoredLength(*compression, shape, &least));
    if (*compression == kCompressionZipPrediction && !hasPrediction(shape.depth))
        return fail(Result::Format, "ZIP with prediction at %u bits per sample, which has none", shape.depth);
    // A channel too short for its plane is refused here, before any row is decoded. Longer data
    // passes, so trailing bytes are tolerated.
    if (channel.data.length < least)
        return fail(Result::Read, "%s bytes stored, fewer than the %s a %u x %u plane takes at least",
                    Grouped(channel.data.length).text, Grouped(least).text, shape.width, shape.height);
    return Result::Ok;
}

}  // namespace

Result leastStoredLength(uint16_t compression, const PlaneShape& shape, uint64_t* least)
{
    const uint64_t rows = shape.height;
    const uint64_t rowBytes = shape.rowBytes();
    switch (compression) {
    // The 2 is the compression word: 10 rows of 100 bytes need 1002. The other cases are lower
    // bounds, as their real length depends on the pixels.
    case kCompressionRaw:
        *least = 2 + rows * rowBytes;
        return Result::Ok;
    case kCompressionPackBits:
        *least = 2 + rows * byteCountSize(shape.version) + rows * minPackedRowBytes(rowBytes);
        return Result::Ok;
    case kCompressionZip:
    case kCompressionZipPrediction:
        *least = 2 + leastZlibStreamLength(rows * rowBytes);
        return Result::Ok;
    default:
        return fail(Result::Compression, "unknown compression %u", compression);
    }
}

Result checkChannelBacking(ByteSource& source, const ChannelEntry& channel, const PlaneShape& shape)
{
    // Depth is checked before the shape is used for any size. An empty plane then passes whatever
    // its entry stores, without a read.
    if (!validDepth(shape.depth))
        return Result::Format;
    if (shape.empty())
        return Result::Ok;
    uint16_t compression = 0;
    return examine(source, channel, shape, &compression);
}

Result ChannelReader::open(ByteSource& source, const ChannelEntry& channel, const PlaneShape& shape)
{
    // Only the pointer is kept, so the source must outlive the reader. All state is reset here,
    // which lets one reader be opened again for another channel.
    source_ = &source;
    shape_ = shape;
    rowsLeft_ = shape.height;
    started_ = false;
    compression_ = 0;
    failure_ = Result::Ok;
    // Each failure is also kept in failure_, so a read after a failed open returns the same code.
    if (!validDepth(shape.depth))
        return failure_ = Result::Format;
    if (shape.empty())
        return Result::Ok;
    if (const Result examined = examine(source, channel, shape, &compression_); examined != Result::Ok)
        return failure_ = examined;
    data_ = Region{channel.data.offset + 2, channel.data.length - 2};
    if (compression_ == kCompressionPackBits) {
        const uint64_t tableBytes = uint64_t{shape.height} * byteCountSize(shape.version);
        uint64_t total = 0;
        if (const Result summed =
                sumByteCounts(source, data_.offset, shape.height, byteCountSize(shape.version), &total);
            summed != Result::Ok)
            return failure_ = summed;
        // The subtraction cannot wrap, because examine has already required room for the table.
        // With 500 bytes of data and a 20-byte table, the packed rows may total at most 480.
        if (total > data_.length - tableBytes || !plausiblePackedTotal(total, shape.height, shape.rowBytes()))
            return failure_ = Result::Read;
    }
    return Result::Ok;
}

Result ChannelReader::startStream()
{
    const uint32_t rows = shape_.height;
    switch (compression_) {
    case kCompressionRaw:
        return stream_.openRaw(*source_, data_.offset, data_.end(), shape_, rows);
    case kCompressionPackBits: {
        const uint64_t tableBytes = uint64_t{rows} * byteCountSize(shape_.version);
        return stream_.openPacked(*source_, data_.offset, data_.offset + tableBytes, data_.end(), shape_, rows);
    }
    // Only the two ZIP kinds get here, since examine refuses unknown compression words. The
    // inflater must be opened on the data before openZip sets up the rows.
    default:
        PSD_TRY(stream_.inflater().open(*source_, data_.offset, data_.end()));
        return stream_.openZip(shape_, rows, compression_ == kCompressionZipPrediction, true);
    }
}

// Every row of a ZIP channel in one inflate call, then the prediction undone.
Result ChannelReader::readWhole(uint8_t* out)
{
    const size_t rowBytes = static_cast<size_t>(shape_.rowBytes());
    Block<uint8_t> input;
    // The caller's limit on data_.length bounds this allocation by the plane's size, not by
    // whatever length the file states.
    if (!input.allocate(static_cast<size_t>(data_.length)))
        return Result::NoMemory;
    PSD_TRY(source_->read(data_.offset, {input.get(), input.size()}));
    PSD_TRY(inflateWhole({input.get(), input.size()}, {out, static_cast<size_t>(shape_.bytes())}));
    if (compression_ == kCompressionZipPrediction) {
        Block<uint8_t> scratch;
        // Scratch space is allocated for 32-bit samples alone; the other depths pass the empty
        // block's pointer.
        if (shape_.depth == 32 && !scratch.allocate(rowBytes))
            return Result::NoMemory;
        for (uint32_t r = 0; r < shape_.height; ++r)
            undoPrediction(out + size_t{r} * rowBytes, shape_.width, shape_.depth, scratch.get());
    }
    return Result::Ok;
}

Result ChannelReader::read(uint8_t* out, size_t stride, uint32_t rows)
{
    if (failure_ != Result::Ok)
        return failure_;
    if (rows > rowsLeft_)
        return Result::Read;  // the plane has no such rows
    if (rows == 0 || shape_.empty()) {
        // A plane without pixels can still have rows, so they are counted off although nothing is
        // written.
        rowsLeft_ -= rows;
        return Result::Ok;
    }
    // The way of decoding is settled once, at the first read that wants real rows; later reads
    // continue the stream started here.
    if (!started_) {
        started_ = true;
        // One inflate call writes the rows back to back, so it needs the full height and a stride
        // equal to the row size. A plane of 1,000,000 bytes takes this path with up to 2,065,536
        // bytes of data; anything longer is streamed.
        if (isZip(compression_) && rows == shape_.height && stride == shape_.rowBytes() &&
            data_.length <= 2 * shape_.bytes() + kWholeStreamSlack) {
            if (const Result whole = readWhole(out); whole != Result::Ok)
                return failure_ = whole;
            rowsLeft_ = 0;
            return Result::Ok;
        }
        if (const Result started = startStream(); started != Result::Ok)
            return failure_ = started;
    }
    // A failure midway is final for this reader: the stream's position is no longer known to match
    // rowsLeft_.
    if (const Result result = stream_.read(out, stride, rows); result != Result::Ok)
        return failure_ = result;
    rowsLeft_ -= rows;
    return Result::Ok;
}

Result openChannelRows(ByteSource& source, const ChannelEntry& channel, const PlaneShape& shape,
                        Array<uint64_t>* index, ChannelRows* rows)
{
    *rows = ChannelRows{};
    rows->shape = shape;
    if (!validDepth(shape.depth))
        return Result::Format;
    if (shape.empty())
        return Result::Ok;
    PSD_TRY(examine(source, channel, shape, &rows->compression));
    const Region data{channel.data.offset + 2, channel.data.length - 2};
    rows->rowsBegin = data.offset;
    rows->rowsEnd = data.end();
    // For the other kinds, rowsEnd is the end of the stored data. ZIP succeeds here too; whether
    // bands can be read is tested in readChannelRows.
    if (rows->compression != kCompressionPackBits)
        return Result::Ok;
    const uint64_t tableBytes = uint64_t{shape.height} * byteCountSize(shape.version);
    rows->countsBegin = data.offset;
    rows->rowsBegin = data.offset + tableBytes;
    // Several channels can share one index array, so the place where this channel's entries begin
    // is noted before they are appended.
    rows->indexFirst = index->size();
    uint64_t total = 0;
    PSD_TRY(sumByteCounts(source, data.offset, shape.height, byteCountSize(shape.version), &total, index,
                          kRowIndexEvery));
    if (total > data.length - tableBytes || !plausiblePackedTotal(total, shape.height, shape.rowBytes()))
        return Result::Read;
    // Narrowed to the summed counts, which leaves trailing bytes out of the last band.
    rows->rowsEnd = rows->rowsBegin + total;
    return Result::Ok;
}

Result readChannelRows(ByteSource& source, const ChannelRows& rows, std::span<const uint64_t> index,
                        uint32_t firstRow, uint32_t count, uint8_t* out, size_t stride)
{
    const PlaneShape& shape = rows.shape;
    // Written as a subtraction because firstRow + count could wrap.
    if (firstRow > shape.height || count > shape.height - firstRow)
        return Result::Read;
    if (count == 0 || shape.empty())
        return Result::Ok;
    if (!hasRowAccess(rows.compression))
        return Result::Compression;
    RowStream stream;
    if (rows.compression == kCompressionRaw) {
        const uint64_t begin = rows.rowsBegin + uint64_t{firstRow} * shape.rowBytes();
        PSD_TRY(stream.openRaw(source, begin, begin + uint64_t{count} * shape.rowBytes(), shape, count));
        return stream.read(out, stride, count);
    }
    // From the indexed row at or before the band to the indexed row at or
    // after its end, so that only about the band's bytes are read.
    const uint32_t group = firstRow / kRowIndexEvery;
    const uint32_t from = group * kRowIndexEvery;
    // Rounds the band's end up to an indexed row. If every 16th row were indexed, rows 20 to 29
    // would start at row 16 and end at entry 2, row 32.
    const uint32_t endGroup = (firstRow + count + kRowIndexEvery - 1) / kRowIndexEvery;
    const size_t groups = (shape.height + kRowIndexEvery - 1) / kRowIndexEvery;
    // Guards the lookups below against an index that does not hold all of this channel's entries.
    if (rows.indexFirst + groups > index.size())
        return Result::Read;
    const uint64_t begin = rows.rowsBegin + index[rows.indexFirst + group];
    // The index has no entry after its last group, so a band reaching into that group ends at
    // rowsEnd.
    const uint64_t end = endGroup < groups ? rows.rowsBegin + index[rows.indexFirst + endGroup] : rows.rowsEnd;
    const uint64_t countsBegin = rows.countsBegin + uint64_t{from} * byteCountSize(shape.version);
    // The stream covers the rows from the indexed one to the band's end, 14 in the example above;
    // 4 are skipped and 10 delivered. The max keeps the range from ending before it begins.
    PSD_TRY(stream.openPacked(source, countsBegin, begin, std::max(begin, end), shape, firstRow - from + count));
    PSD_TRY(stream.skip(firstRow - from));
    return stream.read(out, stride, count);
}

Result decodeChannel(ByteSource& source, const ChannelEntry& channel, const PlaneShape& shape, uint8_t* out,
                      size_t stride)
{
    ChannelReader reader;
    PSD_TRY(reader.open(source, channel, shape));
    // Asking for the full height in one read is what allows a ZIP plane with a tight stride to be
    // inflated in a single call.
    return reader.read(out, stride, shape.height);
}

}  // namespace psd
