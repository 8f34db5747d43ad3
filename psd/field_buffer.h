// Big-endian fields composed in memory: the writer builds each record of
// record_layout.h in one of these and hands the bytes to a ByteSink. The
// same field names as FieldWriter, so the shared record descriptions run
// with either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace psd {

class FieldBuffer {
public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v)
    {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void f64(double v)
    {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void length(uint64_t v, bool wide)
    {
        if (wide)
            u64(v);
        else
            u32(static_cast<uint32_t>(v));
    }
    void bytes(std::span<const uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void key(const char (&v)[4]) { bytes(std::span(reinterpret_cast<const uint8_t*>(v), 4)); }
    void zeros(uint64_t count) { bytes_.insert(bytes_.end(), static_cast<size_t>(count), uint8_t{0}); }

    // Rewrites a 4- or 8-byte length at `at`, once what it measures is known.
    void patchLength(uint64_t at, uint64_t v, bool wide)
    {
        const int width = wide ? 8 : 4;
        for (int i = 0; i < width; ++i)
            bytes_[static_cast<size_t>(at) + static_cast<size_t>(i)] =
                static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    }

    void patchByte(uint64_t at, uint8_t v) { bytes_[static_cast<size_t>(at)] = v; }

    uint64_t position() const { return bytes_.size(); }
    std::span<const uint8_t> view() const { return bytes_; }
    void clear() { bytes_.clear(); }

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
    std::vector<uint8_t> bytes_;
};

}  // namespace psd
