// Peak memory of merged-image decoding: a 10,000 x 10,000 PackBits RGB file
// decoded into a callback that discards every row, against a 10,000 x 100
// one and a process that decodes nothing; on the calling thread and on 4 and
// 8 threads. Each measurement runs in a child
// process of its own, so that every peak resident size (getrusage
// ru_maxrss) is that decode's alone.

#include <cstdio>
#include <string>

#include "bench/child_measurement.h"
#include "bench/composite_bench_files.h"

namespace {

using Measurement = bench::ChildMeasurement;
using bench::inChild;

void report(const char* what, const Measurement& m)
{
    std::printf("%-44s peak RSS %8ld KiB  result %d  %.0f ms\n", what, m.peakKilobytes, m.result, m.milliseconds);
}

}  // namespace

int main()
{
    std::printf("writing the files (once)...\n");
    std::fflush(stdout);
    const std::string small = bench::photoFile(10000, 100);
    const std::string large = bench::photoFile(10000, 10000);
    uint64_t checksum = 0;
    report("nothing decoded", inChild([] { return int32_t(FLT_SUCCESS); }));
    report("psdDecodeComposite 10000 x 100", inChild([&] { return bench::decodeDiscarding(small, &checksum); }));
    report("psdDecodeComposite 10000 x 10000", inChild([&] { return bench::decodeDiscarding(large, &checksum); }));
    report("fltLoad 10000 x 100", inChild([&] { return bench::loadDiscarding(small, &checksum); }));
    report("fltLoad 10000 x 10000", inChild([&] { return bench::loadDiscarding(large, &checksum); }));
    // Bands of rows decoded ahead of delivery on worker threads: memory is
    // the bands in flight (two for each thread), whatever the height.
    for (int32_t threads : {4, 8}) {
        const std::string what = "fltLoad 10000 x 10000, " + std::to_string(threads) + " threads";
        const std::string tall = "fltLoad 10000 x 100, " + std::to_string(threads) + " threads";
        report(tall.c_str(), inChild([&] {
                   krnSetWorkerThreads(threads);
                   return bench::loadDiscarding(small, &checksum);
               }));
        report(what.c_str(), inChild([&] {
                   krnSetWorkerThreads(threads);
                   return bench::loadDiscarding(large, &checksum);
               }));
    }
    return 0;
}
