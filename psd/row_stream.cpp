#include "psd/row_stream.h"

#include <algorithm>
#include <cstring>

#include "psd/byte_counts.h"
#include "psd/byte_order.h"
#include "psd/packbits.h"
#include "psd/prediction.h"
#include "psd/result.h"
#include "psd/try_result.h"

namespace psd {

namespace {

// Byte-count entries are read this many bytes at a time.
constexpr size_t kCountWindow = 64 * 1024;
// Inflated rows are made about this many bytes at a time: big enough that
// zlib's copy of its window after each call costs little, small enough to
// stay in the cache while the prediction is undone.
constexpr size_t kStripBytes = 256 * 1024;
// Raw rows read straight into the caller's memory are read this much at a time.
constexpr uint64_t kDirectReadBytes = uint64_t{64} << 20;

}  // namespace

void RowStream::start(Kind kind, const PlaneShape& shape, uint32_t rows)
{
    kind_ = kind;
    shape_ = shape;
    rowBytes_ = static_cast<size_t>(shape.rowBytes());
    rowsLeft_ = rows;
    failure_ = Result::Ok;
}

Result RowStream::openRaw(ByteSource& source, uint64_t begin, uint64_t end, const PlaneShape& shape, uint32_t rows)
{
    start(Kind::Raw, shape, rows);
    source_ = &source;
    return fail(data_.open(source, begin, end, std::max(SourceWindow::kLeastRead, 2 * rowBytes_)));
}

Result RowStream::openPacked(ByteSource& source, uint64_t countsBegin, uint64_t dataBegin, uint64_t dataEnd,
                              const PlaneShape& shape, uint32_t rows)
{
    start(Kind::Packed, shape, rows);
    source_ = &source;
    countSize_ = byteCountSize(shape.version);
    const uint64_t tableBytes = uint64_t{rows} * countSize_;
    PSD_TRY(fail(counts_.open(source, countsBegin, countsBegin + tableBytes,
                              static_cast<size_t>(std::clamp<uint64_t>(tableBytes, countSize_, kCountWindow)))));
    // A row uses at most two packed bytes an output byte; the window holds
    // two such rows, so that every refill reads at least half a window.
    return fail(data_.open(source, dataBegin, dataEnd, std::max(SourceWindow::kLeastRead, 4 * rowBytes_)));
}

Result RowStream::openZip(const PlaneShape& shape, uint32_t rows, bool predicted, bool mustEnd)
{
    start(Kind::Zip, shape, rows);
    rowsToInflate_ = rows;
    predicted_ = predicted;
    mustEnd_ = mustEnd;
    stripAt_ = stripEnd_ = 0;
    strip_.reset();  // made again, at this shape's size, when first needed
    stripRows_ = static_cast<uint32_t>(std::clamp<uint64_t>(kStripBytes / std::max<size_t>(rowBytes_, 1), 1,
                                                            std::max<uint32_t>(rows, 1)));
    if (predicted && !hasPrediction(shape.depth))
        return fail(Result::Format);
    if (predicted && shape.depth == 32 && !scratch_.allocate(rowBytes_))
        return fail(Result::NoMemory);
    return Result::Ok;
}

Result RowStream::read(uint8_t* out, size_t stride, uint32_t rows)
{
    if (failure_ != Result::Ok)
        return failure_;
    if (rows > rowsLeft_)
        return Result::Read;  // the plane has no such rows
    if (rows == 0)
        return Result::Ok;
    switch (kind_) {
    case Kind::Raw:
        return readRaw(out, stride, rows);
    case Kind::Packed:
        return readPacked(out, stride, rows);
    case Kind::Zip:
        return readZip(out, stride, rows);
    case Kind::None:
        break;
    }
    return Result::Read;
}

Result RowStream::readRaw(uint8_t* out, size_t stride, uint32_t rows)
{
    // Many contiguous rows go straight from the source into the caller's
    // memory; the rows the stretch holds whole are delivered.
    if (stride == rowBytes_ && rowBytes_ > 0 && data_.drained() &&
        uint64_t{rows} * rowBytes_ >= SourceWindow::kLeastRead) {
        const uint64_t position = data_.position();
        const uint64_t whole = std::min<uint64_t>(rows, (data_.limit() - position) / rowBytes_);
        uint64_t done = 0;
        while (done < whole * rowBytes_) {
            const uint64_t piece = std::min(whole * rowBytes_ - done, kDirectReadBytes);
            PSD_TRY(fail(source_->read(position + done, {out + done, static_cast<size_t>(piece)})));
            done += piece;
        }
        PSD_TRY(fail(data_.skip(done)));
        rowsLeft_ -= static_cast<uint32_t>(whole);
        return whole == rows ? Result::Ok : fail(Result::Read);
    }
    for (uint32_t k = 0; k < rows; ++k) {
        const uint8_t* bytes = nullptr;
        PSD_TRY(fail(data_.take(rowBytes_, &bytes)));
        std::memcpy(out + k * stride, bytes, rowBytes_);
        --rowsLeft_;
    }
    return Result::Ok;
}

Result RowStream::nextCount(uint64_t* count)
{
    const uint8_t* bytes = nullptr;
    PSD_TRY(fail(counts_.take(countSize_, &bytes)));
    *count = countSize_ == 4 ? getU32(bytes) : getU16(bytes);
    return Result::Ok;
}

Result RowStream::readPacked(uint8_t* out, size_t stride, uint32_t rows)
{
    const uint64_t useful = 2 * uint64_t{rowBytes_};
    for (uint32_t k = 0; k < rows; ++k) {
        uint64_t count = 0;
        PSD_TRY(nextCount(&count));
        const size_t used = static_cast<size_t>(std::min(count, useful));
        const uint8_t* bytes = nullptr;
        PSD_TRY(fail(data_.take(used, &bytes)));
        unpackRow(bytes, used, out + k * stride, rowBytes_, 1);
        PSD_TRY(fail(data_.skip(count - used)));
        --rowsLeft_;
    }
    return Result::Ok;
}

// Inflates `rows` rows into `out` (contiguous), a strip at a time, undoing
// the prediction of each strip while it is in the cache.
Result RowStream::inflateRows(uint8_t* out, uint32_t rows)
{
    while (rows > 0) {
        const uint32_t n = std::min(rows, stripRows_);
        PSD_TRY(fail(inflater_.produce({out, size_t{n} * rowBytes_})));
        if (predicted_) {
            for (uint32_t k = 0; k < n; ++k)
                undoPrediction(out + size_t{k} * rowBytes_, shape_.width, shape_.depth, scratch_.get());
        }
        rowsToInflate_ -= n;
        out += size_t{n} * rowBytes_;
        rows -= n;
    }
    return Result::Ok;
}

Result RowStream::readZip(uint8_t* out, size_t stride, uint32_t rows)
{
    while (rows > 0) {
        if (stripAt_ < stripEnd_) {
            const uint32_t n = std::min(rows, stripEnd_ - stripAt_);
            for (uint32_t k = 0; k < n; ++k)
                std::memcpy(out + k * stride, strip_.get() + size_t{stripAt_ + k} * rowBytes_, rowBytes_);
            stripAt_ += n;
            rowsLeft_ -= n;
            rows -= n;
            out += n * stride;
            continue;
        }
        if (stride == rowBytes_ && (rows >= stripRows_ || rows == rowsToInflate_)) {
            // Contiguous rows, a strip's worth or the last ones: straight in.
            PSD_TRY(inflateRows(out, rows));
            rowsLeft_ -= rows;
            rows = 0;
            break;
        }
        PSD_TRY(fillStrip());
    }
    if (rowsLeft_ == 0 && mustEnd_)
        return fail(inflater_.finish());
    return Result::Ok;
}

Result RowStream::fillStrip()
{
    if (!strip_ && !strip_.allocate(size_t{stripRows_} * rowBytes_))
        return fail(Result::NoMemory);
    const uint32_t n = std::min(stripRows_, rowsToInflate_);
    PSD_TRY(inflateRows(strip_.get(), n));
    stripAt_ = 0;
    stripEnd_ = n;
    return Result::Ok;
}

Result RowStream::skip(uint32_t rows)
{
    if (failure_ != Result::Ok)
        return failure_;
    if (rows > rowsLeft_)
        return Result::Read;
    switch (kind_) {
    case Kind::Raw:
        PSD_TRY(fail(data_.skip(uint64_t{rows} * rowBytes_)));
        rowsLeft_ -= rows;
        return Result::Ok;
    case Kind::Packed:
        for (uint32_t k = 0; k < rows; ++k) {
            uint64_t count = 0;
            PSD_TRY(nextCount(&count));
            PSD_TRY(fail(data_.skip(count)));
            --rowsLeft_;
        }
        return Result::Ok;
    case Kind::Zip:
        while (rows > 0) {
            if (stripAt_ == stripEnd_) {
                PSD_TRY(fillStrip());
            }
            const uint32_t n = std::min(rows, stripEnd_ - stripAt_);
            stripAt_ += n;
            rowsLeft_ -= n;
            rows -= n;
        }
        if (rowsLeft_ == 0 && mustEnd_)
            return fail(inflater_.finish());
        return Result::Ok;
    case Kind::None:
        break;
    }
    return Result::Read;
}

}  // namespace psd
