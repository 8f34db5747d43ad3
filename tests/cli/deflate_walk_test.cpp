// The PNG writer's walk over a deflate stream's codes, held to zlib's own
// inflater stopping at every block boundary (Z_BLOCK) on streams of every
// kind of block zlib writes: stored, fixed and dynamic codes, flushes that
// end on empty stored blocks, codes longer than the walk's tables.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/deflate_walk.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A raw deflate stream of `data` by zlib, flushed fully every `flushEvery`
// bytes (0: never).
Bytes zlibDeflate(const Bytes& data, int level, int strategy, size_t flushEvery = 0)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 1024 + (flushEvery ? data.size() / flushEvery * 16 : 0));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    do {
        const size_t piece = flushEvery ? std::min(flushEvery, data.size() - at) : data.size() - at;
        z.next_in = const_cast<Bytef*>(data.data() + at);
        z.avail_in = static_cast<uInt>(piece);
        at += piece;
        EXPECT_NE(deflate(&z, at == data.size() ? Z_FINISH : Z_FULL_FLUSH), Z_STREAM_ERROR);
    } while (at < data.size());
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Where zlib finds the last block's header and the stream's end, in bits.
cli::DeflateEnds zlibEnds(const Bytes& stream)
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes scratch(1 << 16);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    cli::DeflateEnds ends;
    for (;;) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        const int result = inflate(&z, Z_BLOCK);
        if (result != Z_OK && result != Z_STREAM_END) {
            ADD_FAILURE() << "zlib cannot inflate the stream";
            break;
        }
        // data_type: unused bits (below 64), 64 once the final block has
        // begun, 128 just after a block's end or header.
        const auto type = static_cast<unsigned>(z.data_type);
        if ((type & 128) == 0)
            continue;
        const uint64_t position = uint64_t{z.total_in} * 8 - (type & 63u);
        if (type & 64) {
            ends.end = position;
            break;
        }
        ends.lastBlock = position;
    }
    inflateEnd(&z);
    return ends;
}

Bytes content(const std::string& kind, size_t size)
{
    Bytes data(size);
    uint32_t seed = 7;
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t r = seed >> 8;
        if (kind == "noise")
            data[i] = static_cast<uint8_t>(r);
        else if (kind == "zeros")
            data[i] = 0;
        else if (kind == "text")
            data[i] = static_cast<uint8_t>("the quick brown fox jumps over the lazy dog "[(i * 7 + r % 3) % 44]);
        else  // skewed: a few common bytes and a long tail of rare ones, for codes of up to 15 bits
            data[i] = static_cast<uint8_t>(r % 1000 < 900 ? r % 4 : (r % 17 == 0 ? r % 256 : 4 + r % 40));
    }
    return data;
}

TEST(DeflateWalk, FindsTheLastBlockAndTheEndWhereZlibDoes)
{
    struct Case {
        const char* kind;
        size_t size;
        int level;
        int strategy;
        size_t flushEvery;
    };
    const Case cases[] = {
        {"text", 300000, 6, Z_DEFAULT_STRATEGY, 0},   {"noise", 200000, 6, Z_DEFAULT_STRATEGY, 0},
        {"skewed", 500000, 9, Z_DEFAULT_STRATEGY, 0}, {"skewed", 500000, 6, Z_HUFFMAN_ONLY, 0},
        {"text", 100000, 6, Z_FIXED, 0},              {"zeros", 1000000, 6, Z_RLE, 0},
        {"noise", 150000, 0, Z_DEFAULT_STRATEGY, 0},  {"text", 200000, 6, Z_DEFAULT_STRATEGY, 30000},
        {"skewed", 1, 6, Z_DEFAULT_STRATEGY, 0},      {"text", 0, 6, Z_DEFAULT_STRATEGY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size) + " level " + std::to_string(c.level) +
                     " strategy " + std::to_string(c.strategy) + " flush " + std::to_string(c.flushEvery));
        const Bytes stream = zlibDeflate(content(c.kind, c.size), c.level, c.strategy, c.flushEvery);
        const cli::DeflateEnds expected = zlibEnds(stream);
        const cli::DeflateEnds walked = cli::walkDeflateStream(stream);
        EXPECT_EQ(walked.lastBlock, expected.lastBlock);
        EXPECT_EQ(walked.end, expected.end);
    }
}

// Cut anywhere, or with a byte changed, a stream is refused or walked within
// its bytes; never read past (the sanitizer build watches).
TEST(DeflateWalk, CutOrDamagedStreamsAreRefusedOrStayInTheirBytes)
{
    const Bytes whole = zlibDeflate(content("skewed", 4000), 9, Z_DEFAULT_STRATEGY, 1500);
    for (size_t length = 0; length < whole.size(); ++length) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
        EXPECT_THROW(cli::walkDeflateStream(cut), std::runtime_error) << "cut at " << length;
    }
    for (size_t at = 0; at < whole.size(); ++at) {
        Bytes damaged = whole;
        damaged[at] ^= 0x5A;
        try {
            const cli::DeflateEnds ends = cli::walkDeflateStream(damaged);
            EXPECT_LE(ends.end, uint64_t{damaged.size()} * 8);
            EXPECT_LE(ends.lastBlock, ends.end);
        } catch (const std::runtime_error&) {
        }
    }
}

}  // namespace

#endif
