#include "cli/png_deflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

#include "cli/deflate_walk.h"

namespace cli {
namespace {

// Output room for n input bytes: deflate's worst case (stored blocks) plus
// the flush's empty block and some slack.
size_t outputBound(size_t n)
{
    return n + n / 1000 + (n / 16000 + 1) * 5 + 64;
}

// ISA-L's deflate runs AVX2 or AVX-512 code and returns with the upper
// halves of the vector registers in use. On processors that charge a
// transition for every SSE instruction after that (the row filters are
// SSE2), the whole band that follows would pay it: they are cleared.
#if defined(__x86_64__)
__attribute__((target("avx"))) void clearUpperVectorHalves()
{
    _mm256_zeroupper();
}

void leaveVectorCode()
{
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx)
        clearUpperVectorHalves();
}
#else
void leaveVectorCode() {}
#endif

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
    if (data.size() > UINT32_MAX / 2)
        throw std::runtime_error("ISA-L failed");
    const int result = isal_deflate(stream.get());
    leaveVectorCode();
    if (result != COMP_OK || stream->avail_in != 0)
        throw std::runtime_error("ISA-L failed");
    if (last ? stream->internal_state.state != ZSTATE_END : stream->avail_out == 0)
        throw std::runtime_error("ISA-L did not finish the band");
    out.resize(out.size() - stream->avail_out);
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// libdeflate compresses whole buffers into complete streams; a band that is
// not the last is turned into the continuation form: its last block loses
// its final mark, and an empty stored block after it ends the band on a byte
// boundary, as a sync flush would.
void deflateWithLibdeflate(int level, std::span<const uint8_t> data, bool last, std::vector<uint8_t>& out)
{
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(level));
    if (!compressor)
        throw std::bad_alloc();
    const size_t start = out.size();
    out.resize(start + libdeflate_deflate_compress_bound(compressor.get(), data.size()) + 8);
    const size_t length = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), out.data() + start,
                                                      out.size() - start);
    if (length == 0)
        throw std::runtime_error("libdeflate failed");
    out.resize(start + length);
    if (last)
        return;
    const DeflateEnds ends = walkDeflateStream(std::span<const uint8_t>(out).subspan(start));
    // The final mark is the first bit of the last block's header.
    out[start + ends.lastBlock / 8] &= static_cast<uint8_t>(~(1u << (ends.lastBlock % 8)));
    // A stored block's header (three zero bits) at the end, zeros up to the
    // next byte boundary, then its lengths: 0 and its complement.
    const size_t used = static_cast<size_t>((ends.end + 7) / 8);
    out.resize(start + used);
    if (ends.end % 8 != 0)
        out.back() &= static_cast<uint8_t>((1u << (ends.end % 8)) - 1);
    const size_t lengthsAt = static_cast<size_t>((ends.end + 3 + 7) / 8);
    out.resize(start + lengthsAt, 0);
    out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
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

bool usesDictionary(PngCompression compression)
{
    return compression == PngCompression::Fast;
}

void deflateBand(PngCompression compression, std::span<const uint8_t> dictionary, std::span<const uint8_t> data,
                 bool last, std::vector<uint8_t>& out)
{
    if (dictionary.size() > kDeflateWindow)
        dictionary = dictionary.last(kDeflateWindow);
    switch (compression) {
    case PngCompression::Fast: return deflateWithIsal(dictionary, data, last, out);
    case PngCompression::Default: return deflateWithLibdeflate(8, data, last, out);
    case PngCompression::Small: return deflateWithLibdeflate(12, data, last, out);
    }
}

uint32_t adler32Of(std::span<const uint8_t> data)
{
    return libdeflate_adler32(1, data.data(), data.size());
}

uint32_t adler32Join(uint32_t a, uint32_t b, size_t lengthB)
{
    return static_cast<uint32_t>(adler32_combine(a, b, static_cast<z_off_t>(lengthB)));
}

uint32_t crc32Of(uint32_t crc, std::span<const uint8_t> data)
{
    return libdeflate_crc32(crc, data.data(), data.size());
}

uint32_t crc32Join(uint32_t a, uint32_t b, size_t lengthB)
{
    return static_cast<uint32_t>(crc32_combine(a, b, static_cast<z_off_t>(lengthB)));
}

}  // namespace cli
