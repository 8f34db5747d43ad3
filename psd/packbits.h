// PackBits, the run-length code of PSD image rows.
//
// A packet is a header byte h and its data: h 0..127 is followed by h + 1
// literal bytes; h 128..255 by one byte repeated 257 - h times.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psd/guards.h"

namespace psd {

// Decodes packets from the packedLength bytes at `packed` and writes exactly
// `count` bytes, the k-th to out[k * stride]. A packet that runs past the row
// is cut; packed bytes left after the row is full are ignored. When the packed
// bytes run out first, the remaining places are set to zero. Never reads past
// packedLength; never writes outside the count places.
void unpackRow(const uint8_t* packed, size_t packedLength, uint8_t* out, size_t count, size_t stride);

// Encodes n bytes of `row` into `packed`, which holds at least 2n bytes (2 for
// n = 0), and returns the packed length, at most n + ceil(n / 127).
size_t packRow(const uint8_t* row, size_t n, uint8_t* packed);

}  // namespace psd
