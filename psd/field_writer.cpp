/*
 * Encodes values into buffer_ high byte first and appends the buffer to the sink when the next
 * field does not fit. Before anything is stored, room() checks the last position and empties the
 * buffer if needed. position_ counts buffered bytes too, so until a failure it runs ahead of what
 * was appended by buffered_. patch() and patchLength() change earlier offsets and leave the
 * position where it is.
 */
#include "psd/field_writer.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

namespace psd {

FieldWriter::FieldWriter(ByteSink& sink, uint64_t lastPosition)
    : sink_(sink), position_(sink.size()), lastPosition_(std::min(lastPosition, kLastFilePosition))
{
}

FieldWriter::~FieldWriter()
{
    static_cast<void>(flush());
}

bool FieldWriter::room(uint64_t count)
{
    if (failed())
        return false;
    // The first test keeps the subtraction from wrapping when the sink already held more than
    // lastPosition_. With a last position of 10 and position 8, 2 bytes fit and 3 fail.
    if (position_ > lastPosition_ || count > lastPosition_ - position_) {
        fail(Result::Write);
        return false;
    }
    // A count above the buffer's size also passes once the buffer is empty; bytes() then sends
    // such data straight to the sink.
    if (buffered_ + count > kFieldWriterBuffer && flush() != Result::Ok)
        return false;
    return true;
}

bool FieldWriter::writeOut(const uint8_t* data, size_t count)
{
    if (count == 0)
        return true;
    if (const Result written = sink_.append(std::span<const uint8_t>(data, count)); written != Result::Ok) {
        fail(written);
        return false;
    }
    return true;
}

void FieldWriter::u8(uint8_t v)
{
    if (!room(1))
        return;
    buffer_[buffered_++] = v;
    position_ += 1;
}

void FieldWriter::u16(uint16_t v)
{
    if (!room(2))
        return;
    buffer_[buffered_++] = static_cast<uint8_t>(v >> 8);
    buffer_[buffered_++] = static_cast<uint8_t>(v);
    position_ += 2;
}

void FieldWriter::u32(uint32_t v)
{
    if (!room(4))
        return;
    for (int shift = 24; shift >= 0; shift -= 8)
        buffer_[buffered_++] = static_cast<uint8_t>(v >> shift);
    position_ += 4;
}

void FieldWriter::u64(uint64_t v)
{
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
}

void FieldWriter::f64(double v)
{
    u64(std::bit_cast<uint64_t>(v));
}

void FieldWriter::length(uint64_t v, bool wide)
{
    if (wide) {
        u64(v);
    } else if (v > UINT32_MAX) {
        // Refused, since the cast below would keep only the low 32 bits.
        fail(Result::Write);
    } else {
        u32(static_cast<uint32_t>(v));
    }
}

void FieldWriter::bytes(std::span<const uint8_t> data)
{
    if (data.empty() || !room(data.size()))
        return;
    if (data.size() > kFieldWriterBuffer) {
        if (flush() == Result::Ok && writeOut(data.data(), data.size()))
            position_ += data.size();
        return;
    }
    std::memcpy(buffer_ + buffered_, data.data(), data.size());
    buffered_ += data.size();
    position_ += data.size();
}

void FieldWriter::key(const char (&v)[4])
{
    uint8_t raw[4];
    std::memcpy(raw, v, 4);
    bytes(raw);
}

void FieldWriter::zeros(uint64_t count)
{
    static constexpr uint8_t kZeros[256] = {};
    // 600 zeros go out as 256, 256 and 88; a failure ends the loop early.
    while (count > 0 && !failed()) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(count, sizeof kZeros));
        bytes(std::span<const uint8_t>(kZeros, step));
        count -= step;
    }
}

Result FieldWriter::flush()
{
    if (failed())
        return result_;
    const size_t count = buffered_;
    // Reset before the append, so bytes whose append failed are not sent again.
    buffered_ = 0;
    writeOut(buffer_, count);
    return result_;
}

Result FieldWriter::patch(uint64_t at, std::span<const uint8_t> data)
{
    // The bytes to change may still be in the buffer, while rewrite() is given offsets in the
    // sink.
    if (flush() != Result::Ok)
        return result_;
    if (at > position_ || data.size() > position_ - at) {
        fail(Result::Write);
        return result_;
    }
    if (const Result rewritten = sink_.rewrite(at, data); rewritten != Result::Ok)
        fail(rewritten);
    return result_;
}

Result FieldWriter::patchLength(uint64_t at, uint64_t v, bool wide)
{
    if (!wide && v > UINT32_MAX) {
        fail(Result::Write);
        return result_;
    }
    const size_t width = wide ? 8 : 4;
    uint8_t field[8];
    for (size_t i = 0; i < width; ++i)
        field[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    return patch(at, std::span<const uint8_t>(field, width));
}

}  // namespace psd
