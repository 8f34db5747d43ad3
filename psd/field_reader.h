// Big-endian fields read from a byte source, through a cursor that cannot
// leave a region of it.
//
// The reader fetches the source in blocks of up to kFieldReaderBuffer bytes,
// so a record of many small fields costs one read call, not one a field. No
// fetch goes past the end of the region the reader was made with: bytes
// beyond it are never touched.
//
// Errors are sticky: the first failure (a field past the end of the current
// limit, a failed read) is kept, every later read yields zeros and moves
// nothing, and result() gives the code. A caller reads a whole record, then
// checks once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/result.h"

namespace psd {

inline constexpr size_t kFieldReaderBuffer = 4096;

class FieldReader {
public:
    // A reader of `region`, which must lie inside the source (else the first
    // read fails with Result::Read).
    FieldReader(ByteSource& source, Region region);
    FieldReader(const FieldReader&) = delete;
    FieldReader& operator=(const FieldReader&) = delete;

    uint8_t u8();
    uint16_t u16();
    int16_t i16() { return static_cast<int16_t>(u16()); }
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64();
    double f64();
    // A length field of 4 bytes, or of 8 when `wide`.
    uint64_t length(bool wide) { return wide ? u64() : u32(); }
    void bytes(std::span<uint8_t> out);
    void key(char (&out)[4]);

    // Moves forward without reading. Past the limit: Result::Read.
    void skip(uint64_t count);
    // The next `count` bytes as a region, stepped over.
    Region take(uint64_t count);
    // Moves to an absolute offset between the position and the limit.
    void seekTo(uint64_t offset);

    uint64_t position() const { return position_; }
    uint64_t limit() const { return limit_; }
    // Bytes between the position and the limit; 0 after an error.
    uint64_t remaining() const { return failed() ? 0 : limit_ - position_; }

    // Narrows the limit to the next `count` bytes and returns the limit it
    // replaces, for restoreLimit. Beyond the current limit: Result::Read.
    [[nodiscard]] uint64_t narrow(uint64_t count);
    // Widens the limit back (never past the region) and moves to it, so
    // that whatever the narrowed part left unread is stepped over.
    void restoreLimit(uint64_t previous);

    bool failed() const { return result_ != Result::Ok; }
    Result result() const { return result_; }
    // Records a failure; the first one stays.
    void fail(Result code)
    {
        if (result_ == Result::Ok)
            result_ = code;
    }

    // The shared field descriptions of record_layout.cpp read through these.
    void field(uint8_t& v) { v = u8(); }
    void field(uint16_t& v) { v = u16(); }
    void field(int16_t& v) { v = i16(); }
    void field(uint32_t& v) { v = u32(); }
    void field(int32_t& v) { v = i32(); }
    void field(char (&v)[4]) { key(v); }
    void lengthField(uint64_t& v, bool wide) { v = length(wide); }
    void reserved(uint64_t count) { skip(count); }

private:
    // Makes `count` bytes at the position available in the buffer; false
    // (with the error recorded) when they cannot be.
    bool ensure(size_t count);
    const uint8_t* at() const { return buffer_ + (position_ - bufferStart_); }

    ByteSource& source_;
    uint64_t regionEnd_;
    uint64_t limit_;
    uint64_t position_;
    uint64_t bufferStart_ = 0;
    size_t bufferLength_ = 0;
    Result result_ = Result::Ok;
    uint8_t buffer_[kFieldReaderBuffer];
};

}  // namespace psd
