// Peak memory of streaming a 30,000 x 30,000 merged image through the public
// library (psdfilter_stream_merged into RGBA8, 3.6 GB if it were held whole),
// against a 30,000 x 100 one and a process that reads nothing, on one thread
// and on every core. Each run is a child process of its own, so its peak
// resident size (getrusage) is that read's alone; the read's peak of live
// kernel memory (its memory scope) is shown too.

#include <cstdio>
#include <string>
#include <vector>

#include "bench/child_measurement.h"
#include "api/psdfilter.h"
#include "bench/composite_bench_files.h"
#include "toolkit/toolkit.h"

namespace {

using Measurement = bench::ChildMeasurement;
using bench::inChild;

// A gray PackBits file whose rows are each one level (a row packs into a few
// bytes a 128), written once beside the benchmark.
std::string grayFile(uint32_t width, uint32_t height)
{
    const std::string path = bench::besideExecutable("api_memory_bench_" + std::to_string(width) + "x" +
                                                     std::to_string(height) + ".psd");
    if (bench::exists(path))
        return path;
    std::FILE* out = std::fopen((path + ".part").c_str(), "wb");
    if (!out)
        return path;
    uint8_t header[26 + 12 + 2] = {'8', 'B', 'P', 'S', 0, 1};
    psd::putU16(header + 12, 1);
    psd::putU32(header + 14, height);
    psd::putU32(header + 18, width);
    psd::putU16(header + 22, 8);
    psd::putU16(header + 24, 1);
    psd::putU16(header + 38, 1);  // after three empty sections: PackBits
    std::fwrite(header, 1, sizeof header, out);
    std::vector<uint8_t> row(width), packed(2 * size_t{width} + 2);
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t y = 0; y < height; ++y) {
            std::fill(row.begin(), row.end(), static_cast<uint8_t>(y * 255 / height));
            const size_t length = psd::packRow(row.data(), width, packed.data());
            if (pass == 0) {
                uint8_t count[2];
                psd::putU16(count, static_cast<uint16_t>(length));
                std::fwrite(count, 1, 2, out);
            } else {
                std::fwrite(packed.data(), 1, length, out);
            }
        }
    std::fclose(out);
    std::rename((path + ".part").c_str(), path.c_str());
    return path;
}

int discard(void* user, uint32_t, uint32_t count, const void* pixels, size_t stride)
{
    for (uint32_t r = 0; r < count; ++r)
        *static_cast<uint64_t*>(user) += static_cast<const uint8_t*>(pixels)[r * stride];
    return 0;
}

int stream(const std::string& path, int threads)
{
    psdfilter_document* doc = nullptr;
    int rc = psdfilter_open(path.c_str(), &doc);
    uint64_t checksum = 0;
    if (rc == PSDFILTER_OK) {
        psdfilter_set_max_pixels(doc, 0);
        psdfilter_set_threads(doc, threads);
        rc = psdfilter_stream_merged(doc, PSDFILTER_RGBA8, discard, &checksum);
    }
    psdfilter_close(doc);
    return rc;
}

void report(const char* what, const Measurement& m)
{
    std::printf("%-46s peak RSS %8ld KiB  read's peak %8zu KiB  result %d  %8.0f ms\n", what, m.peakKilobytes,
                m.scopePeak / 1024, m.result, m.milliseconds);
}

}  // namespace

int main()
{
    std::printf("writing the files (once)...\n");
    std::fflush(stdout);
    const std::string small = grayFile(30000, 100);
    const std::string large = grayFile(30000, 30000);
    report("nothing read", inChild([] { return 0; }));
    report("stream 30000 x 100 into RGBA8, 1 thread", inChild([&] { return stream(small, 1); }));
    report("stream 30000 x 30000 into RGBA8, 1 thread", inChild([&] { return stream(large, 1); }));
    report("stream 30000 x 100 into RGBA8, every core", inChild([&] { return stream(small, 0); }));
    report("stream 30000 x 30000 into RGBA8, every core", inChild([&] { return stream(large, 0); }));
    return 0;
}
