// Big-endian fields: in memory, and read through the kernel's file
// operations one field a call. (Writers go through psd/field_writer.h.)
#pragma once

#include <cstdint>

namespace psd {

constexpr uint16_t getU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

constexpr uint32_t getU32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

constexpr int16_t getI16(const uint8_t* p)
{
    return static_cast<int16_t>(getU16(p));
}

constexpr int32_t getI32(const uint8_t* p)
{
    return static_cast<int32_t>(getU32(p));
}

constexpr void putU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

constexpr void putU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Seeks to an absolute position computed in 64 bits. False, without moving,
// when the position is outside what a 32-bit file position can name, and
// false when the kernel does not land there: a read that follows a failed
// seek would take the wrong bytes.
bool seekAbsolute(int32_t file, int64_t position);
// Seeks `count` bytes forward. False when the target lies beyond what a
// 32-bit file position can name: no file holds data there.
bool skipForward(int32_t file, uint32_t count);

// Read one field: FLT_SUCCESS, or FLT_ERR_READ on a short read.
int32_t readU16(int32_t file, uint16_t* value);
int32_t readU32(int32_t file, uint32_t* value);
int32_t readI16(int32_t file, int16_t* value);
int32_t readI32(int32_t file, int32_t* value);

}  // namespace psd
