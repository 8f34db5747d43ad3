// Inflating the zlib streams of ZIP image data.
//
// Two ways, chosen by what the caller knows:
//   - inflateWhole: the whole stream is in memory and the whole output has
//     one place (a layer channel decoded at once): libdeflate, which is about
//     twice as fast as zlib on image data but has no streaming interface.
//     A stream libdeflate refuses is read again by zlib, which says why (and
//     whose reading stands), so both ways judge every stream alike.
//   - InflateStream: the output is wanted a piece at a time (rows streamed
//     with bounded memory, the merged image's channels): zlib, fed from a
//     byte source through a window of its own. Its state can be copied, so
//     that a second stream continues from the same place independently.
//
// Both judge a stream alike. The output must be exactly what the caller
// expects: a stream that ends before that is Result::Format, and so is one
// that would produce more (nothing beyond the expected output is ever
// written, so a stream cannot inflate past what its rectangle needs). Data
// that is not a valid zlib stream (bad header, bad codes, a wrong checksum,
// a preset dictionary, input that runs out before the stream's end) is
// Result::Read. Bytes after the end of a stream are ignored.
//
// zlib's memory comes from the core's allocator (psd/memory.h), so the
// operation's budget and its face's accounting reach it; libdeflate's
// decompressor is a fixed block of about 10 KB from malloc, made and freed
// by each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psd/byte_source.h"
#include "psd/guards.h"
#include "psd/memory.h"
#include "psd/result.h"

struct z_stream_s;

namespace psd {

// Inflates the zlib stream in `input` into exactly `output.size()` bytes.
// Result::Ok, Result::Format (the stream holds fewer or more bytes),
// Result::Read (not a valid stream), Result::NoMemory.
Result inflateWhole(std::span<const uint8_t> input, std::span<uint8_t> output);

// The fewest bytes a zlib stream of `output` bytes can take: two header
// bytes, the four-byte checksum, and one byte for every 1,032 output bytes
// (deflate's best case: a 258-byte match coded in two bits).
constexpr uint64_t leastZlibStreamLength(uint64_t output)
{
    return 6 + output / 1032;
}

// One zlib stream read from [begin, end) of a byte source, inflated a piece
// at a time.
class InflateStream {
public:
    // Bytes of source read at a time.
    static constexpr size_t kInputWindow = 128 * 1024;

    InflateStream() = default;
    ~InflateStream();
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    // Starts inflating the stream at `begin`. Result::Ok, Result::NoMemory.
    Result open(ByteSource& source, uint64_t begin, uint64_t end);

    // Makes this stream a copy of `other` (open) at the place it has
    // reached, with its own state and window; it then goes on independently.
    // Result::Ok, Result::NoMemory.
    Result copyOf(const InflateStream& other);

    // Writes the next output.size() bytes of the stream. Result::Ok;
    // Result::Format when the stream ends first; Result::Read for invalid
    // data or input that ends before the stream does; the source's code
    // when a read fails. After a failure the stream stays failed.
    Result produce(std::span<uint8_t> output);

    // Checks that the stream ends where it stands: Result::Ok when it has
    // ended or ends without further output, Result::Format when it holds
    // more output, Result::Read as for produce.
    Result finish();

    // Stops computing the stream's running checksum, which only its end
    // compares: for a stream read up to a place before its end while
    // another stream over the same bytes goes on to the end and checks it.
    // An end this stream reaches afterwards is taken without the check.
    void skipChecksum();

    // Whether the stream's end has been reached.
    bool ended() const { return ended_; }
    // Output bytes produced so far.
    uint64_t produced() const;

private:
    Result refill();
    Result step(bool* ended);
    void release();

    z_stream_s* stream_ = nullptr;
    ByteSource* source_ = nullptr;
    Block<uint8_t> input_;
    uint64_t next_ = 0;        // source offset of the first byte not yet in the window
    uint64_t end_ = 0;
    bool ended_ = false;
    Result failure_ = Result::Ok;
};

}  // namespace psd
