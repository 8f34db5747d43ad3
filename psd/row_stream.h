// Consecutive rows of one channel's stored pixels, decoded a few at a time
// into the caller's memory, for every compression: raw rows, PackBits rows
// with their byte-count table, and rows inflated from a zlib stream (with
// or without prediction). The layer-channel reader and the merged-image
// reader are built on it.
//
// Memory is a few rows' worth whatever the plane's height: a window of at
// least 128 KiB of input (and at least a few rows), for ZIP a strip of
// inflated rows of about 256 KiB, and zlib's own state. Input is read a
// window at a time, never a read call per row; the caller's larger reads of
// raw or ZIP rows go straight into its memory.
//
// Rows come out as stored: big-endian samples, rows of
// (width x depth + 7) / 8 bytes. Errors (Result::Read for bytes the stretch
// does not hold or a damaged stream, Result::Format for a stream of the
// wrong size, the source's codes) end the stream: it stays failed. Rows
// delivered before the failure are complete and right.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psd/byte_source.h"
#include "psd/guards.h"
#include "psd/memory.h"
#include "psd/plane_shape.h"
#include "psd/result.h"
#include "psd/source_window.h"
#include "psd/zip_inflate.h"

namespace psd {

class RowStream {
public:
    // Raw rows, one after another from `begin`, inside [begin, end).
    Result openRaw(ByteSource& source, uint64_t begin, uint64_t end, const PlaneShape& shape, uint32_t rows);

    // PackBits rows: their byte counts (byteCountSize(shape.version) each)
    // from `countsBegin`, the packed rows from `dataBegin` inside
    // [dataBegin, dataEnd). A row whose packed bytes end early is completed
    // with zeros; a byte count larger than the row can use is passed over
    // beyond what it uses.
    Result openPacked(ByteSource& source, uint64_t countsBegin, uint64_t dataBegin, uint64_t dataEnd,
                       const PlaneShape& shape, uint32_t rows);

    // Rows inflated from inflater(), which the caller has opened (or copied)
    // at the first row's place in its stream. `predicted`: rows are stored
    // as differences (hasPrediction(shape.depth) must hold). `mustEnd`: the
    // zlib stream ends after these rows; the read of the last row reports
    // Result::Format when it holds more.
    Result openZip(const PlaneShape& shape, uint32_t rows, bool predicted, bool mustEnd);
    InflateStream& inflater() { return inflater_; }

    // Decodes the next `rows` rows; row k goes to out + k x stride.
    Result read(uint8_t* out, size_t stride, uint32_t rows);
    // Passes over the next `rows` rows.
    Result skip(uint32_t rows);

    uint32_t rowsLeft() const { return rowsLeft_; }
    size_t rowBytes() const { return rowBytes_; }
    // ZIP: the rows inflated in one call (about 256 KiB); reads of that many
    // contiguous rows (or of the last ones) go straight into the caller's
    // memory and allocate nothing.
    uint32_t stripRows() const { return stripRows_; }

private:
    enum class Kind : uint8_t { None, Raw, Packed, Zip };

    // The state every open starts from: `rows` rows of `shape`, no failure.
    void start(Kind kind, const PlaneShape& shape, uint32_t rows);
    Result readRaw(uint8_t* out, size_t stride, uint32_t rows);
    Result readPacked(uint8_t* out, size_t stride, uint32_t rows);
    Result readZip(uint8_t* out, size_t stride, uint32_t rows);
    Result nextCount(uint64_t* count);
    Result inflateRows(uint8_t* out, uint32_t rows);
    // Inflates the next strip of rows into the strip buffer (made on first
    // use) and starts taking rows from its beginning.
    Result fillStrip();
    Result fail(Result code) { return failure_ = code; }

    Kind kind_ = Kind::None;
    ByteSource* source_ = nullptr;
    PlaneShape shape_;
    size_t rowBytes_ = 0;
    uint32_t rowsLeft_ = 0;  // rows not yet handed out
    Result failure_ = Result::Ok;

    SourceWindow data_;    // raw and packed rows
    SourceWindow counts_;  // packed: the byte counts
    uint32_t countSize_ = 2;

    InflateStream inflater_;
    bool predicted_ = false;
    bool mustEnd_ = false;
    uint32_t rowsToInflate_ = 0;
    Block<uint8_t> strip_;  // inflated rows not yet handed out, made when first needed
    uint32_t stripRows_ = 0;      // rows the strip holds
    uint32_t stripAt_ = 0, stripEnd_ = 0;
    Block<uint8_t> scratch_;  // one row, for 32-bit prediction
};

}  // namespace psd
