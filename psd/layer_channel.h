// Decoding one layer channel: its stored data (the ChannelEntry's Region:
// a 2-byte compression word, then the data) into a plane of width x height
// samples as stored (big-endian, rows of (width x depth + 7) / 8 bytes),
// for raw, PackBits (2-byte byte counts in PSD files, 4-byte in PSB), ZIP
// and ZIP with prediction.
//
// One reader serves both uses: read() of every row at once decodes the
// whole channel into the caller's buffer (ZIP then inflates in one call,
// the fastest way), read() of a few rows at a time streams the channel with
// memory of a few rows whatever its height. The bytes are the same either
// way.
//
// Backing before allocation: open() (and checkChannelBacking, which only
// reads the compression word) refuse data whose stored length cannot hold a
// plane of that shape, before the caller allocates the plane:
//   raw       2 + rows x row bytes,
//   PackBits  2 + the byte-count table + the least packed length of every
//             row (2 x ceil(row bytes / 128) each),
//   ZIP       2 + the least zlib stream of the plane's bytes.
// open() also reads a PackBits channel's byte counts: counts that add up to
// more than the stored data, or to less than every row's least (a table of
// zeros: a few bytes claiming a huge plane), are refused; a single row that
// ends early still decodes, completed with zeros.
//
// Codes: Result::Read for data the stored length does not hold, counts past
// its end or a damaged zlib stream; Result::Format for a zlib stream of the
// wrong size, prediction at a depth that has none, or a depth that is not
// 1, 8, 16 or 32; Result::Compression for an unknown compression word; the
// source's codes for failed reads; Result::NoMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/guards.h"
#include "psd/memory.h"
#include "psd/plane_shape.h"
#include "psd/result.h"
#include "psd/row_stream.h"

namespace psd {

// The least stored length, compression word included, that data of
// `compression` can have for a plane of `shape` (see above).
// Result::Ok; Result::Compression for an unknown word.
Result leastStoredLength(uint16_t compression, const PlaneShape& shape, uint64_t* least);

// Whether the channel's stored data can hold a plane of `shape`, from its
// stored length and its compression word (the one read it makes). An empty
// plane needs nothing. Result::Ok; Result::Read when it cannot;
// Result::Compression; Result::Format for a depth that is not valid.
Result checkChannelBacking(ByteSource& source, const ChannelEntry& channel, const PlaneShape& shape);

class ChannelReader {
public:
    // Checks the channel (backing, and a PackBits channel's byte counts)
    // and prepares to decode it from its first row. Allocates nothing the
    // size of the plane.
    Result open(ByteSource& source, const ChannelEntry& channel, const PlaneShape& shape);

    // Decodes the next `rows` rows; row k goes to out + k x stride (stride
    // at least rowBytes()). Once a read fails, the reader stays failed.
    Result read(uint8_t* out, size_t stride, uint32_t rows);

    uint16_t compression() const { return compression_; }
    size_t rowBytes() const { return static_cast<size_t>(shape_.rowBytes()); }
    uint32_t rowsLeft() const { return rowsLeft_; }

private:
    Result startStream();
    Result readWhole(uint8_t* out);

    ByteSource* source_ = nullptr;
    Region data_;  // after the compression word
    PlaneShape shape_;
    uint16_t compression_ = 0;
    uint32_t rowsLeft_ = 0;
    bool started_ = false;
    Result failure_ = Result::Ok;
    RowStream stream_;
};

// Random access to the rows of a raw or PackBits layer channel: a band of
// rows from any row, read from several threads at once over a source whose
// reads may run concurrently (memory, descriptor). ZIP data are one stream
// from the first row and have no such access (hasRowAccess is false).
//
// openChannelRows checks the channel as ChannelReader::open does (backing,
// and a PackBits channel's byte counts) and, for PackBits, appends to
// `index` where rows 0, kRowIndexEvery, 2 x kRowIndexEvery, ... start (from
// the first packed row), so that a band read passes over fewer than
// kRowIndexEvery rows' byte counts and reads about the band's own bytes.
inline constexpr uint32_t kRowIndexEvery = 16;

struct ChannelRows {
    uint16_t compression = 0;
    PlaneShape shape;
    uint64_t countsBegin = 0;  // PackBits: the byte-count table
    uint64_t rowsBegin = 0;    // the first row's stored bytes
    uint64_t rowsEnd = 0;
    size_t indexFirst = 0;     // PackBits: the channel's first entry in the index
};

constexpr bool hasRowAccess(uint16_t compression)
{
    return compression == 0 || compression == 1;
}

// Result::Ok (also for ZIP data, whose compression the caller then sees),
// or the codes of ChannelReader::open.
Result openChannelRows(ByteSource& source, const ChannelEntry& channel, const PlaneShape& shape,
                        Array<uint64_t>* index, ChannelRows* rows);

// Rows [firstRow, firstRow + count) of a channel with row access; row k goes
// to out + k x stride. Result::Read for rows the plane does not have,
// Result::Compression for ZIP data, the codes of a stream's read.
Result readChannelRows(ByteSource& source, const ChannelRows& rows, std::span<const uint64_t> index,
                        uint32_t firstRow, uint32_t count, uint8_t* out, size_t stride);

// The whole channel into `out` (rows `stride` bytes apart): open() and one
// read() of every row.
Result decodeChannel(ByteSource& source, const ChannelEntry& channel, const PlaneShape& shape, uint8_t* out,
                      size_t stride);

}  // namespace psd
