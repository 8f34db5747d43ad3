#include "psd/field_writer.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "toolkit/toolkit.h"

namespace psd {

FieldWriter::FieldWriter(int32_t file, uint64_t position) : file_(file), position_(position) {}

FieldWriter::~FieldWriter()
{
    flush();
}

bool FieldWriter::room(uint64_t count)
{
    if (failed())
        return false;
    if (position_ > uint64_t{INT32_MAX} || count > uint64_t{INT32_MAX} - position_) {
        fail(FLT_ERR_WRITE);
        return false;
    }
    if (buffered_ + count > kFieldWriterBuffer && flush() != FLT_SUCCESS)
        return false;
    return true;
}

bool FieldWriter::writeOut(const uint8_t* data, size_t count)
{
    if (count == 0)
        return true;
    if (krnFileWrite(file_, data, static_cast<int32_t>(count)) != static_cast<int32_t>(count)) {
        fail(FLT_ERR_WRITE);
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
        fail(FLT_ERR_WRITE);
    } else {
        u32(static_cast<uint32_t>(v));
    }
}

void FieldWriter::bytes(std::span<const uint8_t> data)
{
    if (data.empty() || !room(data.size()))
        return;
    if (data.size() > kFieldWriterBuffer) {
        if (flush() == FLT_SUCCESS && writeOut(data.data(), data.size()))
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

int32_t FieldWriter::flush()
{
    if (failed())
        return result_;
    const size_t count = buffered_;
    buffered_ = 0;
    writeOut(buffer_, count);
    return result_;
}

int32_t FieldWriter::patch(uint64_t at, std::span<const uint8_t> data)
{
    if (flush() != FLT_SUCCESS)
        return result_;
    if (at > position_ || data.size() > position_ - at) {
        fail(FLT_ERR_WRITE);
        return result_;
    }
    // position_ never passes INT32_MAX (room()).
    const auto where = static_cast<int32_t>(at);
    const auto end = static_cast<int32_t>(position_);
    if (krnFileSeek(file_, where, KRN_SEEK_SET) != where) {
        fail(FLT_ERR_SEEK);
        return result_;
    }
    for (size_t done = 0; done < data.size() && !failed();) {
        const size_t chunk = std::min<size_t>(data.size() - done, size_t{1} << 30);
        if (writeOut(data.data() + done, chunk))
            done += chunk;
    }
    if (!failed() && krnFileSeek(file_, end, KRN_SEEK_SET) != end)
        fail(FLT_ERR_SEEK);
    return result_;
}

int32_t FieldWriter::patchLength(uint64_t at, uint64_t v, bool wide)
{
    if (!wide && v > UINT32_MAX) {
        fail(FLT_ERR_WRITE);
        return result_;
    }
    const size_t width = wide ? 8 : 4;
    uint8_t field[8];
    for (size_t i = 0; i < width; ++i)
        field[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    return patch(at, std::span<const uint8_t>(field, width));
}

}  // namespace psd
