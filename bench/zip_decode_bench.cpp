// Decode throughput of ZIP image data beside the inflate libraries' own
// throughput on the same streams, in one run (bytes/s are decoded bytes):
//   - the merged image of a 6000 x 4000 16-bit RGB file stored as one zlib
//     stream with prediction, streamed by the merged reader a band of rows
//     at a time, on the calling thread and with a thread per channel; next
//     to zlib's and libdeflate's inflate of the whole stream in one call;
//   - the public library's read of that image into a whole buffer
//     (psdfilter_read_merged), at one thread and every core, next to
//     libdeflate's inflate as a decoder of the file pays it (the stream read
//     from the file into fresh memory, inflated into fresh planes);
//   - one 6000 x 4000 16-bit layer channel, ZIP with prediction, decoded
//     whole (libdeflate) and row by row (zlib); next to both libraries'
//     inflate of that channel's stream.
// The files are in memory for every case, so that all of them do the same
// work on the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/psdfilter.h"
#include "bench/zip_bench_files.h"
#include "filter/filter.h"
#include "toolkit/toolkit.h"

namespace {

constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;

struct Loaded {
    fixture::Bytes bytes;
    psd::Region stream;        // the zlib stream
    uint64_t decodedBytes = 0;  // what it inflates to
};

const Loaded& merged()
{
    static const Loaded loaded = [] {
        Loaded l;
        l.bytes = fixture::readFile(bench::zipMergedFile(kWidth, kHeight, 16, 3, 3, 6));
        l.stream = psd::Region{26 + 12 + 2, l.bytes.size() - 26 - 12 - 2};
        l.decodedBytes = uint64_t{kWidth} * kHeight * 2 * 3;
        return l;
    }();
    return loaded;
}

const Loaded& layer(psd::ChannelEntry* channel)
{
    static psd::ChannelEntry entry;
    static const Loaded loaded = [] {
        Loaded l;
        l.bytes = fixture::readFile(bench::zipLayerFile(kWidth, kHeight, 16));
        psd::MemorySource source(l.bytes.data(), l.bytes.size());
        psd::Document document;
        if (psd::parseDocument(source, psd::ParseOptions{}, &document) == FLT_SUCCESS && !document.layers.empty())
            entry = document.channelsOf(document.layers[0])[1];  // the red channel
        l.stream = psd::Region{entry.data.offset + 2, entry.data.length - 2};
        l.decodedBytes = uint64_t{kWidth} * kHeight * 2;
        return l;
    }();
    *channel = entry;
    return loaded;
}

void zlibInflate(benchmark::State& state, const Loaded& l)
{
    std::vector<uint8_t> out(l.decodedBytes);
    for (auto _ : state) {
        uLongf length = uLongf(out.size());
        if (uncompress(out.data(), &length, l.bytes.data() + l.stream.offset, uLong(l.stream.length)) != Z_OK) {
            state.SkipWithError("zlib failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes));
}

void libdeflateInflate(benchmark::State& state, const Loaded& l)
{
    std::vector<uint8_t> out(l.decodedBytes);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        if (libdeflate_zlib_decompress(decompressor, l.bytes.data() + l.stream.offset, l.stream.length, out.data(),
                                       out.size(), nullptr) != LIBDEFLATE_SUCCESS) {
            state.SkipWithError("libdeflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(decompressor);
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes));
}

void BM_MergedZlibInflate(benchmark::State& state)
{
    zlibInflate(state, merged());
}
BENCHMARK(BM_MergedZlibInflate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergedLibdeflateInflate(benchmark::State& state)
{
    libdeflateInflate(state, merged());
}
BENCHMARK(BM_MergedLibdeflateInflate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same as a decoder of the file pays it: the stream read from the file
// into fresh memory, inflated into fresh planes (both first touched here).
void BM_MergedLibdeflateFromTheFile(benchmark::State& state)
{
    const Loaded& l = merged();
    const std::string path = bench::zipMergedFile(kWidth, kHeight, 16, 3, 3, 6);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> stream(new uint8_t[l.stream.length]);
        std::unique_ptr<uint8_t[]> planes(new uint8_t[l.decodedBytes]);
        if (::pread(fd, stream.get(), l.stream.length, off_t(l.stream.offset)) != ssize_t(l.stream.length) ||
            libdeflate_zlib_decompress(decompressor, stream.get(), l.stream.length, planes.get(), l.decodedBytes,
                                       nullptr) != LIBDEFLATE_SUCCESS) {
            state.SkipWithError("read or inflate failed");
            break;
        }
        benchmark::DoNotOptimize(planes.get());
    }
    libdeflate_free_decompressor(decompressor);
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes));
}
BENCHMARK(BM_MergedLibdeflateFromTheFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// arg 0: threads (0: every core); arg 1: rows a read.
void BM_MergedReader(benchmark::State& state)
{
    const Loaded& l = merged();
    psd::MemorySource source(l.bytes.data(), l.bytes.size());
    for (auto _ : state) {
        uint64_t checksum = 0;
        if (bench::decodeMerged(source, uint32_t(state.range(0)), uint32_t(state.range(1)), &checksum) !=
            FLT_SUCCESS) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes));
}
BENCHMARK(BM_MergedReader)
    ->ArgNames({"threads", "rows"})
    ->Args({1, 1})
    ->Args({1, 64})
    ->Args({3, 1})
    ->Args({3, 64})
    ->Args({0, 64})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The public library's read of the same file into a whole buffer, opened
// from its path (arg 0: threads, 0 every core; arg 1: 0 RGBA16, 1 RGB8):
// inflated in one pass into planes, then converted in bands.
void BM_ReadMergedZip(benchmark::State& state)
{
    const Loaded& l = merged();
    const std::string path = bench::zipMergedFile(kWidth, kHeight, 16, 3, 3, 6);
    const bool eight = state.range(1) == 1;
    const size_t stride = size_t{kWidth} * (eight ? 3 : 8);
    std::vector<uint8_t> image(stride * kHeight);
    psdfilter_document* doc = nullptr;
    if (psdfilter_open(path.c_str(), &doc) != PSDFILTER_OK) {
        state.SkipWithError("cannot open the file");
        return;
    }
    psdfilter_set_threads(doc, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (psdfilter_read_merged(doc, eight ? PSDFILTER_RGB8 : PSDFILTER_RGBA16, image.data(), stride) !=
            PSDFILTER_OK) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image.data());
    }
    psdfilter_close(doc);
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes));
}
BENCHMARK(BM_ReadMergedZip)
    ->ArgNames({"threads", "rgb8"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int32_t discardRow(void* info, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, void*)
{
    *static_cast<uint64_t*>(info) += row[0];
    return 1;
}

// fltLoad of the file at `path` (its merged image, or layer 0) into 16-bit
// RGB rows that are discarded, with `threads` worker threads allowed.
int32_t loadThroughTheFilter(const std::string& path, bool layer, uint32_t width, uint32_t height, int32_t threads,
                             uint64_t* checksum)
{
    BitmapHandle target{};
    krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, int32_t(width), int32_t(height), 48);
    LayerInfo info{};
    info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    LoadCall call{};
    call.fileName = path.c_str();
    call.bitmap = &target;
    call.rowCallback = discardRow;
    call.callbackInfo = checksum;
    call.layerInfo = layer ? &info : nullptr;
    const int32_t previous = krnSetWorkerThreads(threads);
    const int32_t result = fltLoad(&call);
    krnSetWorkerThreads(previous);
    krnBitmapFree(&target);
    return result;
}

// The filter's merged decode of the same file (arg: worker threads): the
// codec's streams, the 16-bit samples interleaved into rows of 48 bits.
void BM_FltLoadMerged(benchmark::State& state)
{
    const Loaded& l = merged();
    const std::string path = bench::zipMergedFile(kWidth, kHeight, 16, 3, 3, 6);
    for (auto _ : state) {
        uint64_t checksum = 0;
        if (loadThroughTheFilter(path, false, kWidth, kHeight, int32_t(state.range(0)), &checksum) != FLT_SUCCESS) {
            state.SkipWithError("fltLoad failed");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes));
}
BENCHMARK(BM_FltLoadMerged)->ArgName("threads")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The filter's load of the ZIP layer: its three channels (and transparency)
// decoded whole, on one thread or at once.
void BM_FltLoadZipLayer(benchmark::State& state)
{
    psd::ChannelEntry channel;
    const Loaded& l = layer(&channel);
    const std::string path = bench::zipLayerFile(kWidth, kHeight, 16);
    for (auto _ : state) {
        uint64_t checksum = 0;
        if (loadThroughTheFilter(path, true, kWidth, kHeight, int32_t(state.range(0)), &checksum) != FLT_SUCCESS) {
            state.SkipWithError("fltLoad failed");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    // Bytes of the colour channels decoded.
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes * 3));
}
BENCHMARK(BM_FltLoadZipLayer)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LayerChannelZlibInflate(benchmark::State& state)
{
    psd::ChannelEntry channel;
    zlibInflate(state, layer(&channel));
}
BENCHMARK(BM_LayerChannelZlibInflate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LayerChannelLibdeflateInflate(benchmark::State& state)
{
    psd::ChannelEntry channel;
    libdeflateInflate(state, layer(&channel));
}
BENCHMARK(BM_LayerChannelLibdeflateInflate)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both libraries' inflate of every channel of the layer (transparency and
// colour), one after the other: the work the filter's layer load does, so
// that its time compares with theirs on the same bytes.
struct LayerStreams {
    fixture::Bytes bytes;
    std::vector<psd::Region> streams;
    uint64_t decodedBytes = 0;  // one channel's
};
const LayerStreams& layerStreams()
{
    static const LayerStreams loaded = [] {
        LayerStreams l;
        l.bytes = fixture::readFile(bench::zipLayerFile(kWidth, kHeight, 16));
        psd::MemorySource source(l.bytes.data(), l.bytes.size());
        psd::Document document;
        if (psd::parseDocument(source, psd::ParseOptions{}, &document) == FLT_SUCCESS && !document.layers.empty())
            for (const psd::ChannelEntry& entry : document.channelsOf(document.layers[0]))
                l.streams.push_back(psd::Region{entry.data.offset + 2, entry.data.length - 2});
        l.decodedBytes = uint64_t{kWidth} * kHeight * 2;
        return l;
    }();
    return loaded;
}
void BM_LayerAllChannelsZlibInflate(benchmark::State& state)
{
    const LayerStreams& l = layerStreams();
    std::vector<uint8_t> out(l.decodedBytes);
    for (auto _ : state) {
        for (const psd::Region& stream : l.streams) {
            uLongf length = uLongf(out.size());
            if (uncompress(out.data(), &length, l.bytes.data() + stream.offset, uLong(stream.length)) != Z_OK) {
                state.SkipWithError("zlib failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetLabel(std::to_string(l.streams.size()) + " channels");
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes * l.streams.size()));
}
BENCHMARK(BM_LayerAllChannelsZlibInflate)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_LayerAllChannelsLibdeflateInflate(benchmark::State& state)
{
    const LayerStreams& l = layerStreams();
    std::vector<uint8_t> out(l.decodedBytes);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        for (const psd::Region& stream : l.streams) {
            if (libdeflate_zlib_decompress(decompressor, l.bytes.data() + stream.offset, stream.length, out.data(),
                                           out.size(), nullptr) != LIBDEFLATE_SUCCESS) {
                state.SkipWithError("libdeflate failed");
                libdeflate_free_decompressor(decompressor);
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    libdeflate_free_decompressor(decompressor);
    state.SetLabel(std::to_string(l.streams.size()) + " channels");
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes * l.streams.size()));
}
BENCHMARK(BM_LayerAllChannelsLibdeflateInflate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LayerChannelWhole(benchmark::State& state)
{
    psd::ChannelEntry channel;
    const Loaded& l = layer(&channel);
    psd::MemorySource source(l.bytes.data(), l.bytes.size());
    const psd::PlaneShape shape{kWidth, kHeight, 16, 1};
    std::vector<uint8_t> plane(shape.bytes());
    for (auto _ : state) {
        if (psd::decodeChannel(source, channel, shape, plane.data(), shape.rowBytes()) != FLT_SUCCESS) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(plane.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes));
}
BENCHMARK(BM_LayerChannelWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LayerChannelRowByRow(benchmark::State& state)
{
    psd::ChannelEntry channel;
    const Loaded& l = layer(&channel);
    psd::MemorySource source(l.bytes.data(), l.bytes.size());
    const psd::PlaneShape shape{kWidth, kHeight, 16, 1};
    std::vector<uint8_t> row(shape.rowBytes());
    for (auto _ : state) {
        psd::ChannelReader reader;
        int32_t result = reader.open(source, channel, shape);
        for (uint32_t r = 0; result == FLT_SUCCESS && r < kHeight; ++r)
            result = reader.read(row.data(), row.size(), 1);
        if (result != FLT_SUCCESS) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(row.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * l.decodedBytes));
}
BENCHMARK(BM_LayerChannelRowByRow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
