// Where a complete raw deflate stream's last block starts and where the
// stream ends, found by walking its blocks' codes: each block's header and
// code tables are read, and every literal, length and distance code is
// stepped over, but nothing is inflated or written (no output, no copies of
// matches), so a walk costs a small part of an inflate of the same stream.
#pragma once

#include <cstdint>
#include <span>

namespace cli {

struct DeflateEnds {
    uint64_t lastBlock = 0;  // bit offset of the final block's header (its BFINAL bit)
    uint64_t end = 0;        // bit offset just after the final block's end-of-block code
};

// Throws std::runtime_error when the bytes are not a complete deflate stream
// (a code that no table holds, a stored block whose lengths disagree, a
// stream cut short).
DeflateEnds walkDeflateStream(std::span<const uint8_t> stream);

}  // namespace cli
