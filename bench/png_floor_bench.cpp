// The floor of the tool's PNG output: the deflate libraries alone, on one
// thread, compressing in one call the very bytes a PNG made by the tool
// holds (its filtered rows, inflated from its IDAT chunks): ISA-L at level 1
// (--compression fast), libdeflate at levels 8 (default) and 12 (small).
// The tool's own time on one thread (-j 1) is this, plus decoding the PSD,
// filtering the rows and joining the bands.
//
//   png_floor_bench --png FILE.png [benchmark options]
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/psd_builder.h"

namespace {

std::vector<uint8_t> gFiltered;

uint32_t bigEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The inflated image data of a PNG: every IDAT chunk's bytes, one zlib stream.
bool filteredRowsOf(const std::vector<uint8_t>& png, std::vector<uint8_t>* out)
{
    std::vector<uint8_t> stream;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = bigEndian32(&png[at]);
        if (at + 12 + length > png.size())
            return false;
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
            stream.insert(stream.end(), png.begin() + static_cast<long>(at + 8),
                          png.begin() + static_cast<long>(at + 8 + length));
        at += 12 + length;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    out->clear();
    std::vector<uint8_t> piece(1 << 20);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        result = inflate(&z, Z_NO_FLUSH);
        out->insert(out->end(), piece.data(), piece.data() + (piece.size() - z.avail_out));
    }
    inflateEnd(&z);
    return result == Z_STREAM_END;
}

void libdeflateLevel(benchmark::State& state, int level)
{
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(compressor, gFiltered.size()));
    size_t length = 0;
    for (auto _ : state) {
        length = libdeflate_zlib_compress(compressor, gFiltered.data(), gFiltered.size(), out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_compressor(compressor);
    state.counters["compressed_bytes"] = static_cast<double>(length);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gFiltered.size()));
}

void BM_LibdeflateLevel8(benchmark::State& state)
{
    libdeflateLevel(state, 8);
}
BENCHMARK(BM_LibdeflateLevel8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibdeflateLevel12(benchmark::State& state)
{
    libdeflateLevel(state, 12);
}
BENCHMARK(BM_LibdeflateLevel12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IsalLevel1(benchmark::State& state)
{
    std::vector<uint8_t> out(gFiltered.size() + gFiltered.size() / 100 + 1024);
    std::vector<uint8_t> level(ISAL_DEF_LVL1_DEFAULT);
    auto stream = std::make_unique<isal_zstream>();
    size_t length = 0;
    for (auto _ : state) {
        isal_deflate_init(stream.get());
        stream->level = 1;
        stream->level_buf = level.data();
        stream->level_buf_size = static_cast<uint32_t>(level.size());
        stream->gzip_flag = IGZIP_ZLIB;
        stream->end_of_stream = 1;
        stream->flush = NO_FLUSH;
        stream->next_in = gFiltered.data();
        stream->avail_in = static_cast<uint32_t>(gFiltered.size());
        stream->next_out = out.data();
        stream->avail_out = static_cast<uint32_t>(out.size());
        if (isal_deflate(stream.get()) != COMP_OK) {
            state.SkipWithError("ISA-L failed");
            break;
        }
        length = out.size() - stream->avail_out;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["compressed_bytes"] = static_cast<double>(length);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gFiltered.size()));
}
BENCHMARK(BM_IsalLevel1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || std::strcmp(argv[1], "--png") != 0) {
        std::fprintf(stderr, "usage: png_floor_bench --png FILE.png [benchmark options]\n");
        return 2;
    }
    if (!filteredRowsOf(fixture::readFile(argv[2]), &gFiltered)) {
        std::fprintf(stderr, "%s: not a PNG whose image data inflate\n", argv[2]);
        return 1;
    }
    for (int i = 3; i < argc; ++i)
        argv[i - 2] = argv[i];
    argc -= 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
