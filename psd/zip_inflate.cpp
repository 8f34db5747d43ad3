#include "psd/zip_inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

#include "psd/guards.h"
#include "psd/memory.h"
#include "psd/result.h"
#include "psd/try_result.h"

namespace psd {

namespace {

voidpf coreAlloc(voidpf, uInt items, uInt size)
{
    size_t bytes = 0;
    if (!checkedMul(size_t{items}, size_t{size}, &bytes))
        return Z_NULL;
    return psd::allocate(bytes);
}

void coreFree(voidpf, voidpf block)
{
    psd::release(block);
}

// The result code for what zlib's inflate() said, other than Z_OK.
Result inflateFailure(int zlibResult)
{
    return zlibResult == Z_MEM_ERROR ? Result::NoMemory : fail(Result::Read, "damaged ZIP data (zlib %d)", zlibResult);
}

// Most output bytes handed to one inflate() call (its counts are 32-bit).
constexpr size_t kMostPerCall = size_t{1} << 30;

// zlib's reading of a stream held in memory, into exactly `output`: what
// decides when libdeflate refuses a stream. (libdeflate reads a cut stream
// as if zeros followed it, so it cannot tell a cut stream from one that is
// too long; zlib can, and the whole decode then says what a decode a piece
// at a time says.)
Result inflateInMemory(std::span<const uint8_t> input, std::span<uint8_t> output)
{
    z_stream stream{};
    stream.zalloc = coreAlloc;
    stream.zfree = coreFree;
    if (inflateInit(&stream) != Z_OK)
        return Result::NoMemory;
    Result result = Result::Read;
    size_t in = 0, out = 0;
    uint8_t probe = 0;
    for (;;) {
        const bool full = out == output.size();
        stream.next_in = const_cast<Bytef*>(input.data() + in);
        stream.avail_in = static_cast<uInt>(std::min(input.size() - in, kMostPerCall));
        stream.next_out = full ? &probe : output.data() + out;
        stream.avail_out = full ? 1 : static_cast<uInt>(std::min(output.size() - out, kMostPerCall));
        const uInt inputBefore = stream.avail_in;
        const uInt outputBefore = stream.avail_out;
        const int z = inflate(&stream, Z_NO_FLUSH);
        in += inputBefore - stream.avail_in;
        if (full && stream.avail_out == 0) {
            result = fail(Result::Format, "ZIP data inflate to more than the %s bytes of the plane",
                          Grouped(output.size()).text);
            break;
        }
        if (!full)
            out += outputBefore - stream.avail_out;
        if (z == Z_STREAM_END) {
            result = out == output.size() ? Result::Ok
                                           : fail(Result::Format, "ZIP data inflate to %s of the %s bytes of the plane",
                                                  Grouped(out).text, Grouped(output.size()).text);
            break;
        }
        if (z != Z_OK && z != Z_BUF_ERROR) {
            result = inflateFailure(z);
            break;
        }
        if (stream.avail_in == inputBefore && stream.avail_out == outputBefore) {
            // No progress: the input ends before the stream does.
            result = fail(Result::Read, "the ZIP data end after %s of %s bytes", Grouped(out).text,
                          Grouped(output.size()).text);
            break;
        }
    }
    inflateEnd(&stream);
    return result;
}

}  // namespace

Result inflateWhole(std::span<const uint8_t> input, std::span<uint8_t> output)
{
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    if (!decompressor)
        return Result::NoMemory;
    size_t used = 0, written = 0;
    const libdeflate_result result = libdeflate_zlib_decompress_ex(
        decompressor, input.data(), input.size(), output.data(), output.size(), &used, &written);
    libdeflate_free_decompressor(decompressor);
    if (result == LIBDEFLATE_SUCCESS && written == output.size())
        return Result::Ok;
    return inflateInMemory(input, output);
}

InflateStream::~InflateStream()
{
    release();
}

void InflateStream::release()
{
    if (stream_) {
        inflateEnd(stream_);
        psd::release(stream_);
        stream_ = nullptr;
    }
}

Result InflateStream::open(ByteSource& source, uint64_t begin, uint64_t end)
{
    release();
    source_ = &source;
    next_ = begin;
    end_ = std::max(begin, std::min(end, source.size()));
    ended_ = false;
    failure_ = Result::Ok;
    const size_t window = static_cast<size_t>(std::clamp<uint64_t>(end_ - begin, 1, kInputWindow));
    if (!input_.allocate(window))
        return failure_ = Result::NoMemory;
    stream_ = static_cast<z_stream*>(psd::allocate(sizeof(z_stream)));
    if (!stream_)
        return failure_ = Result::NoMemory;
    stream_->zalloc = coreAlloc;
    stream_->zfree = coreFree;
    stream_->opaque = Z_NULL;
    stream_->next_in = Z_NULL;
    stream_->avail_in = 0;
    if (inflateInit(stream_) != Z_OK) {
        psd::release(stream_);
        stream_ = nullptr;
        return failure_ = Result::NoMemory;
    }
    return Result::Ok;
}

Result InflateStream::copyOf(const InflateStream& other)
{
    release();
    if (!other.stream_)
        return failure_ = other.failure_ != Result::Ok ? other.failure_ : Result::Read;
    source_ = other.source_;
    // The bytes the other stream has in its window but not yet consumed are
    // read again into this stream's own window.
    next_ = other.next_ - other.stream_->avail_in;
    end_ = other.end_;
    ended_ = other.ended_;
    failure_ = other.failure_;
    if (!input_.allocate(other.input_.size()))
        return failure_ = Result::NoMemory;
    stream_ = static_cast<z_stream*>(psd::allocate(sizeof(z_stream)));
    if (!stream_)
        return failure_ = Result::NoMemory;
    if (inflateCopy(stream_, other.stream_) != Z_OK) {
        psd::release(stream_);
        stream_ = nullptr;
        return failure_ = Result::NoMemory;
    }
    stream_->next_in = Z_NULL;
    stream_->avail_in = 0;
    return failure_;
}

void InflateStream::skipChecksum()
{
    if (stream_)
        inflateValidate(stream_, 0);
}

uint64_t InflateStream::produced() const
{
    return stream_ ? stream_->total_out : 0;
}

// Reads the next stretch of input into the window, which zlib has used up.
// Result::Read when the input is exhausted: the stream is incomplete.
Result InflateStream::refill()
{
    if (next_ >= end_)
        return Result::Read;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(input_.size(), end_ - next_));
    PSD_TRY(source_->read(next_, {input_.get(), length}));
    next_ += length;
    stream_->next_in = input_.get();
    stream_->avail_in = static_cast<uInt>(length);
    return Result::Ok;
}

// One inflate() call, with the window refilled first when zlib has used
// it up and the call before made no progress (zlib may still hold output
// that needs no more input). Result::Ok while the stream goes on; *ended
// at its end; Result::Read for invalid data or input that ends before the
// stream does.
Result InflateStream::step(bool* ended)
{
    const uInt inputBefore = stream_->avail_in;
    const uInt outputBefore = stream_->avail_out;
    const int result = inflate(stream_, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
        *ended = ended_ = true;
        return Result::Ok;
    }
    if (result != Z_OK && result != Z_BUF_ERROR)
        return inflateFailure(result);
    if (stream_->avail_in != inputBefore || stream_->avail_out != outputBefore)
        return Result::Ok;
    // No progress: zlib needs input.
    if (stream_->avail_in > 0)
        return Result::Read;
    return refill();
}

Result InflateStream::produce(std::span<uint8_t> output)
{
    if (failure_ != Result::Ok)
        return failure_;
    if (!stream_)
        return failure_ = Result::Read;
    while (!output.empty()) {
        if (ended_)
            return failure_ = Result::Format;
        const size_t piece = std::min(output.size(), kMostPerCall);
        stream_->next_out = output.data();
        stream_->avail_out = static_cast<uInt>(piece);
        while (stream_->avail_out > 0) {
            bool ended = false;
            if (const Result stepped = step(&ended); stepped != Result::Ok) {
                failure_ = stepped;
                // The bytes asked for were all made before the failure
                // (zlib goes on to a checksum that needs no room): they
                // stand, and the failure comes with the next call. Memory
                // zlib could not have (its window, made as output is
                // kept) fails at once, whatever came out.
                if (stream_->avail_out == 0 && piece == output.size() && stepped != Result::NoMemory)
                    return Result::Ok;
                return failure_;
            }
            if (ended && stream_->avail_out > 0)
                return failure_ = Result::Format;  // the stream holds less than asked
        }
        output = output.subspan(piece);
    }
    return Result::Ok;
}

Result InflateStream::finish()
{
    if (failure_ != Result::Ok || ended_)
        return failure_;
    if (!stream_)
        return failure_ = Result::Read;
    uint8_t probe = 0;
    for (;;) {
        stream_->next_out = &probe;
        stream_->avail_out = 1;
        bool ended = false;
        const Result stepped = step(&ended);
        // More output than the image holds comes before whatever zlib
        // found after it.
        if (stream_->avail_out == 0)
            return failure_ = Result::Format;
        if (stepped != Result::Ok)
            return failure_ = stepped;
        if (ended)
            return Result::Ok;
    }
}

}  // namespace psd
