#include "psd/field_writer.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "toolkit/toolkit.h"

namespace psd {

namespace {

// Writes whose end is at most this go through the 32-bit operations.
constexpr uint64_t kLast32BitPosition = uint64_t{INT32_MAX};
// The most one kernel write is asked to move.
constexpr size_t kMostPerWrite = size_t{1} << 30;

}  // namespace

FieldWriter::FieldWriter(int32_t file, uint64_t position, uint64_t lastPosition)
    : file_(file), position_(position), lastPosition_(std::min(lastPosition, kLastFilePosition))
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
    if (position_ > lastPosition_ || count > lastPosition_ - position_) {
        fail(Result::Write);
        return false;
    }
    if (buffered_ + count > kFieldWriterBuffer && flush() != Result::Ok)
        return false;
    return true;
}

bool FieldWriter::writeOut(const uint8_t* data, size_t count, uint64_t at)
{
    // Up to the last 32-bit position the file stands at `at` (every earlier
    // block ended there, and a patch returns there); beyond it each block
    // names its offset.
    while (count > 0) {
        const size_t step = std::min(count, kMostPerWrite);
        const auto n = static_cast<int32_t>(step);
        const int32_t written = at + step <= kLast32BitPosition
                                    ? krnFileWrite(file_, data, n)
                                    : krnFileWriteAt(file_, static_cast<int64_t>(at), data, n);
        if (written != n) {
            fail(Result::Write);
            return false;
        }
        data += step;
        count -= step;
        at += step;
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
        if (flush() == Result::Ok && writeOut(data.data(), data.size(), position_))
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
    buffered_ = 0;
    writeOut(buffer_, count, position_ - count);
    return result_;
}

Result FieldWriter::patch(uint64_t at, std::span<const uint8_t> data)
{
    if (flush() != Result::Ok)
        return result_;
    if (at > position_ || data.size() > position_ - at) {
        fail(Result::Write);
        return result_;
    }
    // Both positions are at most lastPosition_, within 64 bits (room()).
    const auto where = static_cast<int64_t>(at);
    const auto end = static_cast<int64_t>(position_);
    if (krnFileSeek64(file_, where, KRN_SEEK_SET) != where) {
        fail(Result::Seek);
        return result_;
    }
    writeOut(data.data(), data.size(), at);
    if (!failed() && krnFileSeek64(file_, end, KRN_SEEK_SET) != end)
        fail(Result::Seek);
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
