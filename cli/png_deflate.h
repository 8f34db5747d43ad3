// The deflate engines behind the PNG writer. An image's filtered rows are
// compressed in bands, each on its own thread, and the bands' outputs joined
// make one zlib stream: every band but the last ends on a byte boundary with
// an empty stored block (a sync flush), and each band starts from the last
// 32 KiB of the data before it as its dictionary, so the joined stream
// compresses as well as one made in one piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cli {

// What `--compression` chooses; every choice filters each row with the
// filter that suits it best (as libpng does).
//   Fast:    ISA-L's deflate at level 1: three to four times faster than
//            Default; files about 10 % larger on photographs, two to three
//            times as large on flat artwork.
//   Default: zlib at level 6, its default, with the strategy libpng uses
//            for filtered rows: within about 1 % of the size libpng's
//            default gives.
//   Small:   zlib at level 9: 1 to 10 % smaller than Default, at up to
//            twice its time.
enum class PngCompression { Fast, Default, Small };

// "fast", "default" or "small"; false for any other name.
bool compressionNamed(const std::string& name, PngCompression* compression);

// The preset dictionary a band starts from: at most this many bytes.
inline constexpr size_t kDeflateWindow = 32768;

// The two bytes that open the zlib stream.
std::array<uint8_t, 2> zlibHeader(PngCompression compression);

// Appends to `out` the raw deflate data of `data` as the continuation of a
// stream whose preceding input ended with `dictionary` (empty at the start).
// With `last` the data end the stream; otherwise they end on a byte boundary
// and the stream goes on. `filtered` says the data are filtered rows, whose
// small differences zlib codes better with fewer short matches (its
// Z_FILTERED strategy, as libpng uses for them). Throws std::bad_alloc, or
// std::runtime_error when the engine fails.
void deflateBand(PngCompression compression, std::span<const uint8_t> dictionary, std::span<const uint8_t> data,
                 bool last, bool filtered, std::vector<uint8_t>& out);

uint32_t adler32Of(std::span<const uint8_t> data);
// The Adler-32 of a followed by b, from theirs and b's length.
uint32_t adler32Join(uint32_t a, uint32_t b, size_t lengthB);

uint32_t crc32Of(uint32_t crc, std::span<const uint8_t> data);
// The CRC-32 of a followed by b, from theirs and b's length.
uint32_t crc32Join(uint32_t a, uint32_t b, size_t lengthB);

}  // namespace cli
