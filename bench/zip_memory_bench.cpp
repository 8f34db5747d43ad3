// Peak memory of streaming a ZIP-with-prediction merged image: an RGB image
// 10,000 wide and 10,000 tall, next to one 100 rows tall and a process that
// decodes nothing, on the calling thread and with a worker per channel. The
// file is read through a descriptor (pread), so the figures are the
// decoder's own. Each decode runs in a child process, so that every peak
// resident size (getrusage ru_maxrss) is that decode's alone.

#include <cstdio>
#include <string>

#include "bench/child_measurement.h"
#include "bench/zip_bench_files.h"

namespace {

using Measurement = bench::ChildMeasurement;
using bench::inChild;

psd::Result decodeFile(const std::string& path, uint32_t threads)
{
    int fd = -1;
    uint64_t size = 0;
    if (const psd::Result opened = psd::DescriptorSource::openPath(path.c_str(), &fd, &size); opened != psd::Result::Ok)
        return opened;
    psd::DescriptorSource source(fd, size, true);
    uint64_t checksum = 0;
    return bench::decodeMerged(source, threads, 16, &checksum);
}

void report(const char* what, const Measurement& m)
{
    std::printf("%-46s peak RSS %8ld KiB  result %d  %.0f ms\n", what, m.peakKilobytes, m.result, m.milliseconds);
}

}  // namespace

int main()
{
    std::printf("writing the files (once)...\n");
    std::fflush(stdout);
    const std::string small = bench::zipMergedFile(10000, 100, 8, 3, 3, 1);
    const std::string large = bench::zipMergedFile(10000, 10000, 8, 3, 3, 1);
    report("nothing decoded", inChild([] { return int32_t(psd::Result::Ok); }));
    for (uint32_t threads : {1u, 3u}) {
        const std::string suffix = threads == 1 ? ", calling thread" : ", 3 threads";
        report(("10000 x 100" + suffix).c_str(), inChild([&] { return static_cast<int32_t>(decodeFile(small, threads)); }));
        report(("10000 x 10000" + suffix).c_str(), inChild([&] { return static_cast<int32_t>(decodeFile(large, threads)); }));
    }
    return 0;
}
