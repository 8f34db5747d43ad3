#!/usr/bin/python3
"""The Python module against psd-tools on the same files, in one run.

    bench/python_bench.py BUILD_DIR [REPEATS]

BUILD_DIR is a release build (cmake -DCMAKE_BUILD_TYPE=Release) with the
benchmarks and the module; its api_merged_bench and api_layers_bench make
the two files used: a 6000 x 4000 PackBits RGB image and a 50-layer file.
Prints the median time of each job for both readers and the ratio:
  open + merged image as an array  (psdfilter .merged("RGB8") / psd-tools numpy())
  open + every layer's properties  (name, rectangle, opacity, blend)
  open + every layer's pixels      (layer.pixels() / layer.numpy())
"""
import os
import statistics
import subprocess
import sys
import time


def median_time(job, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        job()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def file_made_by(build, bench, name):
    executable = os.path.join(build, "bench", bench)
    subprocess.run([executable, "--benchmark_list_tests=true"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "bench", name)


def main():
    build = os.path.abspath(sys.argv[1])
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    sys.path.insert(0, os.path.join(build, "python"))
    import psdfilter
    from psd_tools import PSDImage

    big = file_made_by(build, "api_merged_bench", "composite_bench_6000x4000.psd")
    layered = file_made_by(build, "api_layers_bench", "api_layers_bench_50.psd")

    def ours_merged():
        with psdfilter.open(big) as doc:
            return doc.merged("RGB8")

    def theirs_merged():
        return PSDImage.open(big).numpy()

    def ours_properties():
        with psdfilter.open(layered) as doc:
            return [(l.name, l.left, l.top, l.right, l.bottom, l.opacity, l.blend) for l in doc.layers]

    def theirs_properties():
        psd = PSDImage.open(layered)
        return [(l.name, l.left, l.top, l.right, l.bottom, l.opacity, l.blend_mode) for l in psd.descendants()]

    def ours_pixels():
        with psdfilter.open(layered) as doc:
            return [l.pixels() for l in doc.layers]

    def theirs_pixels():
        psd = PSDImage.open(layered)
        return [l.numpy() for l in psd.descendants()]

    # Both must read the same image before their times mean anything.
    ours = ours_merged()
    theirs = theirs_merged()
    if ours.shape != theirs.shape or abs(ours.astype(int) - (theirs * 255).round().astype(int)).max() > 0:
        sys.exit("the two readers disagree on %s" % big)

    print("%-34s %12s %12s %8s" % ("job", "psdfilter", "psd-tools", "ratio"))
    for label, mine, peer in (
        ("open + merged 6000x4000 RGB", ours_merged, theirs_merged),
        ("open + 50 layers' properties", ours_properties, theirs_properties),
        ("open + 50 layers' pixels", ours_pixels, theirs_pixels),
    ):
        t_ours = median_time(mine, repeats)
        t_theirs = median_time(peer, repeats)
        print("%-34s %10.1f ms %10.1f ms %7.1fx" % (label, 1000 * t_ours, 1000 * t_theirs, t_theirs / t_ours))


if __name__ == "__main__":
    main()
