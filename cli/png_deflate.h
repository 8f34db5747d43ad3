// The deflate engines behind the PNG writer. An image's filtered rows are
// compressed in bands, each on its own thread, and the bands' outputs joined
// make one zlib stream: every band but the last ends on a byte boundary with
// an empty stored block (a sync flush). ISA-L continues a stream from a
// preset dictionary (the last 32 KiB of the data before the band), so its
// bands match into the previous one; libdeflate compresses each band on its
// own, and its bands of 1 MiB lose well under 1 % to that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cli {

// What `--compression` chooses; every choice filters each row with the
// filter that suits it best (as libpng does). Chosen by measurement on
// 6000 x 4000 photo-like, gradient and flat-artwork images against zlib's
// default level with libpng's strategy for filtered rows:
//   Fast:    ISA-L's deflate at level 1: a quarter to a half of Default's
//            time (on one thread 0.33 s against 1.17 s for a photograph,
//            0.13 s against 0.28 s for flat artwork); files about 6 % larger
//            on photographs, two to three times as large on smooth gradients
//            and flat artwork.
//   Default: libdeflate at level 8: within 3 % of zlib's default size at
//            about 40 % of its time.
//   Small:   libdeflate at level 12: 1 to 3 % smaller than zlib's default,
//            at two to four times Default's time.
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
// and the stream goes on. The dictionary is used only by engines for which
// usesDictionary() is true. Throws std::bad_alloc, or std::runtime_error
// when the engine fails.
void deflateBand(PngCompression compression, std::span<const uint8_t> dictionary, std::span<const uint8_t> data,
                 bool last, std::vector<uint8_t>& out);
bool usesDictionary(PngCompression compression);

uint32_t adler32Of(std::span<const uint8_t> data);
// The Adler-32 of a followed by b, from theirs and b's length.
uint32_t adler32Join(uint32_t a, uint32_t b, size_t lengthB);

uint32_t crc32Of(uint32_t crc, std::span<const uint8_t> data);
// The CRC-32 of a followed by b, from theirs and b's length.
uint32_t crc32Join(uint32_t a, uint32_t b, size_t lengthB);

}  // namespace cli
