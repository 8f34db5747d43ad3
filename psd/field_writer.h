// Big-endian fields written to a byte sink, the writing side of
// FieldReader: the filter's save path writes the records of
// record_layout.h through it.
//
// Fields are gathered in a small buffer and appended to the sink in blocks;
// position() is the 64-bit offset in the sink of the next field (what the
// sink held when the writer was made, plus what was written since). A field
// that would end past the writer's last position (a file format's own
// limit, given when the writer is made) fails with Result::Write. Errors
// are sticky, as for the reader: the first one is kept and later writes do
// nothing; flush() or result() gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psd/byte_sink.h"
#include "psd/result.h"

namespace psd {

inline constexpr size_t kFieldWriterBuffer = 4096;
// The last position a file can name.
inline constexpr uint64_t kLastFilePosition = uint64_t{INT64_MAX};

class FieldWriter {
public:
    // Writes after what `sink` holds; nothing is written that would end past
    // `lastPosition`.
    explicit FieldWriter(ByteSink& sink, uint64_t lastPosition = kLastFilePosition);
    // Whatever is still buffered is written; its result is lost, so callers
    // flush() before they finish.
    ~FieldWriter();
    FieldWriter(const FieldWriter&) = delete;
    FieldWriter& operator=(const FieldWriter&) = delete;

    void u8(uint8_t v);
    void u16(uint16_t v);
    void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
    void u32(uint32_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void u64(uint64_t v);
    void f64(double v);
    void length(uint64_t v, bool wide);
    void bytes(std::span<const uint8_t> data);
    void key(const char (&v)[4]);
    void zeros(uint64_t count);

    // Writes what is buffered. Result::Ok or the first error.
    Result flush();
    // Rewrites bytes already written, from offset `at` (after a flush). For
    // fields known only once what follows them is written: lengths,
    // byte-count tables.
    Result patch(uint64_t at, std::span<const uint8_t> data);
    // Rewrites a 4- or 8-byte length so.
    Result patchLength(uint64_t at, uint64_t v, bool wide);

    uint64_t position() const { return position_; }
    bool failed() const { return result_ != Result::Ok; }
    Result result() const { return result_; }
    void fail(Result code)
    {
        if (result_ == Result::Ok)
            result_ = code;
    }

    // The shared field descriptions of record_layout.cpp write through these.
    void field(uint8_t v) { u8(v); }
    void field(uint16_t v) { u16(v); }
    void field(int16_t v) { i16(v); }
    void field(uint32_t v) { u32(v); }
    void field(int32_t v) { i32(v); }
    void field(const char (&v)[4]) { key(v); }
    void lengthField(uint64_t v, bool wide) { length(v, wide); }
    void reserved(uint64_t count) { zeros(count); }

private:
    bool room(uint64_t count);
    // Appends the bytes to the sink.
    bool writeOut(const uint8_t* data, size_t count);

    ByteSink& sink_;
    uint64_t position_;
    uint64_t lastPosition_;
    size_t buffered_ = 0;
    Result result_ = Result::Ok;
    uint8_t buffer_[kFieldWriterBuffer];
};

}  // namespace psd
