#include "cli/png_deflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

namespace cli {
namespace {

// Output room for n input bytes: deflate's worst case (stored blocks) plus
// the flush's empty block and some slack.
size_t outputBound(size_t n)
{
    return n + n / 1000 + (n / 16000 + 1) * 5 + 64;
}

void deflateWithZlib(int level, int strategy, std::span<const uint8_t> dictionary, std::span<const uint8_t> data,
                     bool last, std::vector<uint8_t>& out)
{
    z_stream stream{};
    // Raw deflate: the zlib header and the Adler-32 are the writer's.
    const int started = deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy);
    if (started == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (started != Z_OK)
        throw std::runtime_error("zlib cannot start");
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, deflateEnd);
    if (!dictionary.empty() &&
        deflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK)
        throw std::runtime_error("zlib refuses the dictionary");

    const size_t start = out.size();
    out.resize(start + outputBound(data.size()));
    stream.next_out = out.data() + start;
    stream.avail_out = static_cast<uInt>(out.size() - start);
    const uint8_t* next = data.data();
    size_t left = data.size();
    // zlib counts in 32 bits: large inputs go in pieces.
    for (;;) {
        const size_t piece = left < (UINT_MAX / 2) ? left : (UINT_MAX / 2);
        stream.next_in = const_cast<Bytef*>(next);
        stream.avail_in = static_cast<uInt>(piece);
        const bool final = piece == left;
        const int flush = final ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH;
        const int result = deflate(&stream, flush);
        if (result == Z_STREAM_ERROR || stream.avail_in != 0)
            throw std::runtime_error("zlib failed");
        next += piece;
        left -= piece;
        if (final) {
            if (last ? result != Z_STREAM_END : result != Z_OK)
                throw std::runtime_error("zlib failed");
            break;
        }
    }
    out.resize(out.size() - stream.avail_out);
}

void deflateWithIsal(std::span<const uint8_t> dictionary, std::span<const uint8_t> data, bool last,
                     std::vector<uint8_t>& out)
{
    auto stream = std::make_unique<isal_zstream>();
    isal_deflate_init(stream.get());
    std::vector<uint8_t> levelBuffer(ISAL_DEF_LVL1_DEFAULT);
    stream->level = 1;
    stream->level_buf = levelBuffer.data();
    stream->level_buf_size = static_cast<uint32_t>(levelBuffer.size());
    stream->gzip_flag = IGZIP_DEFLATE;
    if (!dictionary.empty() &&
        isal_deflate_set_dict(stream.get(), const_cast<uint8_t*>(dictionary.data()),
                              static_cast<uint32_t>(dictionary.size())) != COMP_OK)
        throw std::runtime_error("ISA-L refuses the dictionary");

    const size_t start = out.size();
    out.resize(start + outputBound(data.size()));
    stream->next_out = out.data() + start;
    stream->avail_out = static_cast<uint32_t>(out.size() - start);
    stream->next_in = const_cast<uint8_t*>(data.data());
    stream->avail_in = static_cast<uint32_t>(data.size());
    stream->end_of_stream = last ? 1 : 0;
    stream->flush = last ? NO_FLUSH : SYNC_FLUSH;
    if (data.size() > UINT32_MAX / 2 || isal_deflate(stream.get()) != COMP_OK || stream->avail_in != 0)
        throw std::runtime_error("ISA-L failed");
    if (last ? stream->internal_state.state != ZSTATE_END : stream->avail_out == 0)
        throw std::runtime_error("ISA-L did not finish the band");
    out.resize(out.size() - stream->avail_out);
}

}  // namespace

bool compressionNamed(const std::string& name, PngCompression* compression)
{
    if (name == "fast")
        *compression = PngCompression::Fast;
    else if (name == "default")
        *compression = PngCompression::Default;
    else if (name == "small")
        *compression = PngCompression::Small;
    else
        return false;
    return true;
}

std::array<uint8_t, 2> zlibHeader(PngCompression compression)
{
    // Deflate with a 32 KiB window; the level hint says fastest, default or
    // maximum (each pair is a multiple of 31, as the format checks).
    switch (compression) {
    case PngCompression::Fast: return {0x78, 0x01};
    case PngCompression::Default: return {0x78, 0x9C};
    case PngCompression::Small: return {0x78, 0xDA};
    }
    return {0x78, 0x9C};
}

void deflateBand(PngCompression compression, std::span<const uint8_t> dictionary, std::span<const uint8_t> data,
                 bool last, bool filtered, std::vector<uint8_t>& out)
{
    const int strategy = filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    if (dictionary.size() > kDeflateWindow)
        dictionary = dictionary.last(kDeflateWindow);
    switch (compression) {
    case PngCompression::Fast: return deflateWithIsal(dictionary, data, last, out);
    case PngCompression::Default: return deflateWithZlib(6, strategy, dictionary, data, last, out);
    case PngCompression::Small: return deflateWithZlib(9, strategy, dictionary, data, last, out);
    }
}

uint32_t adler32Of(std::span<const uint8_t> data)
{
    return static_cast<uint32_t>(adler32_z(adler32(0, nullptr, 0), data.data(), data.size()));
}

uint32_t adler32Join(uint32_t a, uint32_t b, size_t lengthB)
{
    return static_cast<uint32_t>(adler32_combine(a, b, static_cast<z_off_t>(lengthB)));
}

uint32_t crc32Of(uint32_t crc, std::span<const uint8_t> data)
{
    return static_cast<uint32_t>(crc32_z(crc, data.data(), data.size()));
}

uint32_t crc32Join(uint32_t a, uint32_t b, size_t lengthB)
{
    return static_cast<uint32_t>(crc32_combine(a, b, static_cast<z_off_t>(lengthB)));
}

}  // namespace cli
