// Layer names stored in the file's 8-bit encoding: Photoshop writes Pascal
// names in Mac Roman. Read as UTF-8 by the public library; written from
// UTF-8 beside the Unicode name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace psd {

// The most UTF-8 bytes `length` Mac Roman characters take (3 each).
constexpr size_t macRomanUtf8Capacity(size_t length) { return 3 * length; }

// Writes the UTF-8 form of `length` Mac Roman bytes to `out`, which holds at
// least macRomanUtf8Capacity(length) bytes; returns the bytes written (no
// terminator).
size_t macRomanToUtf8(const uint8_t* in, size_t length, char* out);

// The Mac Roman byte of a Unicode code point, or '?' for one it lacks.
uint8_t macRomanOf(uint32_t code);

}  // namespace psd
