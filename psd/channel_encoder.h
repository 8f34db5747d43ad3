// Writing image data: a layer's channel (its compression word, then its
// data) and the merged image (one compression word, then every channel), in
// each of the four compressions: raw, PackBits (a table of each row's packed
// length, then the rows), ZIP (one zlib stream of the rows) and ZIP with
// prediction (the rows as differences, psd/prediction.h, then deflated).
//
// Samples come a row at a time from a SampleRows, so a channel is encoded
// without a copy of its pixels; what is held is one row and the packed
// lengths of one channel. Lengths that follow the data they measure are
// written after it through ByteSink::rewrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psd/byte_sink.h"

namespace psd {

// One channel's samples, as the file stores them: `depth` bits a sample
// (1, 8, 16 or 32; 16- and 32-bit samples big-endian; 1-bit samples eight
// to a byte, the first in the high bit, rows padded to a whole byte),
// `width` a row.
class SampleRows {
public:
    SampleRows(uint32_t width, uint32_t height, uint16_t depth) : width_(width), height_(height), depth_(depth) {}
    virtual ~SampleRows() = default;
    // Writes row y's rowBytes() bytes to `out`.
    virtual void row(uint32_t y, uint8_t* out) const = 0;

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint16_t depth() const { return depth_; }
    size_t rowBytes() const { return depth_ == 1 ? (size_t{width_} + 7) / 8 : size_t{width_} * (depth_ / 8); }

private:
    uint32_t width_, height_;
    uint16_t depth_;
};

// Rows of a plane in memory that the caller keeps alive: `stride` bytes
// from one row to the next, samples as the file stores them.
class PlaneRows final : public SampleRows {
public:
    PlaneRows(const uint8_t* data, size_t stride, uint32_t width, uint32_t height, uint16_t depth)
        : SampleRows(width, height, depth), data_(data), stride_(stride)
    {
    }
    void row(uint32_t y, uint8_t* out) const override;

private:
    const uint8_t* data_;
    size_t stride_;
};

// Rows of one sample repeated: `sample` holds its depth / 8 bytes as stored.
class FilledRows final : public SampleRows {
public:
    FilledRows(uint32_t width, uint32_t height, uint16_t depth, std::span<const uint8_t> sample);
    void row(uint32_t y, uint8_t* out) const override;

private:
    uint8_t sample_[4] = {};
};

// Whether rows of this many bytes can be written with this compression in
// this version: a PackBits row's length is 16 bits in a PSD file, which
// readers take as signed, so PSD rows pack to at most 32,767 bytes.
bool compressionFits(uint16_t compression, uint16_t version, size_t rowBytes);

// A layer channel: compression word and data. An empty channel (no row or
// no column) is written raw: its compression word alone. FLT_SUCCESS,
// FLT_ERR_UNSUPPORTED for a compression it does not know or rows that do
// not fit it, FLT_ERR_NO_MEMORY, the sink's error.
int32_t writeLayerChannel(ByteSink& sink, const SampleRows& rows, uint16_t compression, uint16_t version);

// The merged image: the compression word, then the channels in order (for
// PackBits, the lengths of every channel's rows first). The channels have
// one size. Results as writeLayerChannel.
int32_t writeMergedImage(ByteSink& sink, std::span<const SampleRows* const> channels, uint16_t compression,
                         uint16_t version);

}  // namespace psd
