// Layer names stored in the file's 8-bit encoding: Photoshop writes Pascal
// names in Mac Roman. Converted to UTF-8 for the public library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace api {

// The most UTF-8 bytes `length` Mac Roman characters take (3 each).
constexpr size_t macRomanUtf8Capacity(size_t length) { return 3 * length; }

// Writes the UTF-8 form of `length` Mac Roman bytes to `out`, which holds at
// least macRomanUtf8Capacity(length) bytes; returns the bytes written (no
// terminator).
size_t macRomanToUtf8(const uint8_t* in, size_t length, char* out);

}  // namespace api
