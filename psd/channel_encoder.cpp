/*
 * Writes channel samples as a two-byte compression code followed by raw, PackBits or zlib data. A
 * layer channel and a merged image both go through writeChannels, which makes its checks before
 * the first byte is written and then picks one writer. A merged image therefore has a single code,
 * and a single length table or zlib stream, for all its channels. The writers fetch one row at a
 * time into a reused buffer, and PackBits also needs the sink's rewrite.
 */
#include "psd/channel_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>
#include <zlib.h>

#include "filter/filter.h"
#include "psd/packbits.h"
#include "psd/prediction.h"
#include "psd/psd_layout.h"
#include "psd/try_result.h"

namespace psd {

namespace {

constexpr size_t kDeflateOutput = 64 * 1024;

int32_t appendWord(ByteSink& sink, uint16_t word)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    return sink.append(bytes);
}

// The row-length table of PackBits data: 2 bytes a row in PSD, 4 in PSB.
size_t countBytes(uint16_t version)
{
    return version == 2 ? 4 : 2;
}

// Big-endian. The four-byte form writes its upper half and steps past it, so both forms share the
// lower half. The two-byte form would drop higher bits, so compressionFits has to rule out rows
// that could pack too long.
void putCount(uint8_t* at, size_t length, uint16_t version)
{
    if (version == 2) {
        at[0] = static_cast<uint8_t>(length >> 24);
        at[1] = static_cast<uint8_t>(length >> 16);
        at += 2;
    }
    at[0] = static_cast<uint8_t>(length >> 8);
    at[1] = static_cast<uint8_t>(length);
}

// PackBits rows of several channels: a table of every row's length, then
// the rows; the table is written as zeros and filled in once the rows are.
int32_t writePackBits(ByteSink& sink, std::span<const SampleRows* const> channels, uint16_t version)
{
    const SampleRows& first = *channels.front();
    const size_t rowBytes = first.rowBytes();
    // One table covers all channels: 3 channels of 100 rows make 300 entries, 600 bytes in version
    // 1.
    const size_t rows = size_t{first.height()} * channels.size();
    try {
        std::vector<uint8_t> table(rows * countBytes(version), 0);
        std::vector<uint8_t> row(rowBytes);
        // Leaves room for the worst case, in which packing makes a row longer: 1000 bytes may
        // become 1008, and this holds 2002.
        std::vector<uint8_t> packed(2 * rowBytes + 2);
        // Taken before the append, which moves the sink's size past the table.
        const uint64_t tableAt = sink.size();
        PSD_TRY(sink.append(table));
        size_t index = 0;
        for (const SampleRows* channel : channels) {
            for (uint32_t y = 0; y < channel->height(); ++y, ++index) {
                channel->row(y, row.data());
                const size_t length = packRow(row.data(), rowBytes, packed.data());
                // `index` runs on across channels and is not reset, so the entries follow the
                // order of the packed rows.
                putCount(table.data() + index * countBytes(version), length, version);
                PSD_TRY(sink.append(std::span(packed.data(), length)));
            }
        }
        return sink.rewrite(tableAt, table);
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NO_MEMORY;
    }
}

// One zlib stream of every row of the channels, each row differenced
// first when `predict`.
int32_t writeDeflated(ByteSink& sink, std::span<const SampleRows* const> channels, bool predict)
{
    const SampleRows& first = *channels.front();
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK)
        return FLT_ERR_NO_MEMORY;
    int32_t result = FLT_SUCCESS;
    try {
        std::vector<uint8_t> row(first.rowBytes());
        std::vector<uint8_t> scratch(first.depth() == 32 ? row.size() : 0);
        std::vector<uint8_t> output(kDeflateOutput);
        // Feeds the pending input to deflate and passes on what comes out. Without a flush, space
        // left in the output means the input is used up, so the caller may refill `row`; a full
        // output means more may be waiting. With Z_FINISH the loop runs until zlib reports the end
        // of the stream. A call that finds nothing left to do returns Z_BUF_ERROR, which is not
        // treated as a failure.
        auto pump = [&](int flush) -> int32_t {
            do {
                stream.next_out = output.data();
                stream.avail_out = static_cast<uInt>(output.size());
                const int status = deflate(&stream, flush);
                if (status == Z_STREAM_ERROR)
                    return FLT_ERR_NO_MEMORY;
                const size_t made = output.size() - stream.avail_out;
                // A failed append returns from the lambda only, so the code reaches deflateEnd
                // with the error in `result`.
                if (made > 0)
                    PSD_TRY(sink.append(std::span(output.data(), made)));
                if (status == Z_STREAM_END)
                    return FLT_SUCCESS;
            } while (stream.avail_out == 0 || (flush == Z_FINISH));
            return FLT_SUCCESS;
        };
        for (const SampleRows* channel : channels) {
            // Once `result` holds an error, the rows of the remaining channels are skipped too.
            for (uint32_t y = 0; y < channel->height() && result == FLT_SUCCESS; ++y) {
                channel->row(y, row.data());
                // Changes the row in place, which does no harm because row() refills the buffer
                // for the next one.
                if (predict)
                    applyPrediction(row.data(), channel->width(), channel->depth(), scratch.data());
                stream.next_in = row.data();
                stream.avail_in = static_cast<uInt>(row.size());
                result = pump(Z_NO_FLUSH);
            }
        }
        if (result == FLT_SUCCESS)
            result = pump(Z_FINISH);
    } catch (const std::bad_alloc&) {
        result = FLT_ERR_NO_MEMORY;
    }
    // Releases zlib's state on success and failure alike; that is why errors above are gathered in
    // `result` instead of returned at once.
    deflateEnd(&stream);
    return result;
}

int32_t writeRaw(ByteSink& sink, std::span<const SampleRows* const> channels)
{
    try {
        std::vector<uint8_t> row(channels.front()->rowBytes());
        for (const SampleRows* channel : channels)
            for (uint32_t y = 0; y < channel->height(); ++y) {
                channel->row(y, row.data());
                PSD_TRY(sink.append(row));
            }
        return FLT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NO_MEMORY;
    }
}

// `channels` must not be empty, since the first one sets the shape for all.
int32_t writeChannels(ByteSink& sink, std::span<const SampleRows* const> channels, uint16_t compression,
                      uint16_t version)
{
    const SampleRows& first = *channels.front();
    if (first.depth() != 1 && first.depth() != 8 && first.depth() != 16 && first.depth() != 32)
        return FLT_ERR_UNSUPPORTED;
    if (compression == kCompressionZipPrediction && !hasPrediction(first.depth()))
        return FLT_ERR_UNSUPPORTED;
    // The writers size their row buffers from the first channel, so a wider or deeper one would
    // write past their end.
    for (const SampleRows* channel : channels)
        if (channel->width() != first.width() || channel->height() != first.height() ||
            channel->depth() != first.depth())
            return FLT_ERR_UNSUPPORTED;
    if (!compressionFits(compression, version, first.rowBytes()))
        return FLT_ERR_UNSUPPORTED;
    // Comes after every check, so a refused request leaves the sink unchanged.
    PSD_TRY(appendWord(sink, compression));
    switch (compression) {
    case kCompressionRaw:
        return writeRaw(sink, channels);
    case kCompressionPackBits:
        return writePackBits(sink, channels, version);
    case kCompressionZip:
        return writeDeflated(sink, channels, false);
    // Only ZIP with prediction gets here, because compressionFits has already turned unknown codes
    // away.
    default:
        return writeDeflated(sink, channels, true);
    }
}

}  // namespace

void PlaneRows::row(uint32_t y, uint8_t* out) const
{
    // Rows start stride_ bytes apart, but only rowBytes() are copied, so padding between rows
    // stays out of the output. Widening y first keeps the product from overflowing 32 bits.
    std::memcpy(out, data_ + size_t{y} * stride_, rowBytes());
}

FilledRows::FilledRows(uint32_t width, uint32_t height, uint16_t depth, std::span<const uint8_t> sample)
    : SampleRows(width, height, depth)
{
    std::memcpy(sample_, sample.data(), std::min<size_t>(sample.size(), depth / 8));
}

void FilledRows::row(uint32_t, uint8_t* out) const
{
    if (depth() == 1) {
        std::memset(out, sample_[0] != 0 ? 0xFF : 0, rowBytes());
        return;
    }
    const size_t bytes = depth() / 8;
    // Repeats the sample's bytes unchanged, so they must already be in the order the file stores
    // them.
    for (size_t x = 0; x < width(); ++x)
        std::memcpy(out + x * bytes, sample_, bytes);
}

// Only PackBits depends on row length, as version 1 has just two bytes for each packed length. The
// test uses the worst case because real lengths are unknown until the rows are packed.
bool compressionFits(uint16_t compression, uint16_t version, size_t rowBytes)
{
    switch (compression) {
    case kCompressionRaw:
    case kCompressionZip:
    case kCompressionZipPrediction:
        return true;
    case kCompressionPackBits:
        // The longest a row packs to: n + ceil(n / 127).
        return version == 2 || rowBytes + (rowBytes + 126) / 127 <= size_t{kMaxPackedRowLength};
    default:
        return false;
    }
}

int32_t writeLayerChannel(ByteSink& sink, const SampleRows& rows, uint16_t compression, uint16_t version)
{
    // An empty channel is just the raw code, whatever compression was asked for, with no table or
    // stream after it.
    if (rows.width() == 0 || rows.height() == 0)
        return appendWord(sink, kCompressionRaw);
    const SampleRows* one[] = {&rows};
    return writeChannels(sink, one, compression, version);
}

int32_t writeMergedImage(ByteSink& sink, std::span<const SampleRows* const> channels, uint16_t compression,
                         uint16_t version)
{
    // Guards the front() call in writeChannels, which needs at least one channel.
    if (channels.empty())
        return FLT_ERR_UNSUPPORTED;
    return writeChannels(sink, channels, compression, version);
}

}  // namespace psd
