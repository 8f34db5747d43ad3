#!/usr/bin/env bash
# The compositor next to psd-tools' composite() on the same file, in one run:
# 20 full-size layers of 6000 x 4000 RGB 8-bit, PackBits (bench/render_bench.cpp
# writes the file; psdfilter_render renders it at 1, 2, 4 and 8 threads,
# decoding included; psd-tools opens it and composites it).
#   bench/render_bench.sh [BUILD_DIR]     (a Release build, default build-rel)
set -euo pipefail
build=${1:-build-rel}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/render_bench" --write-psd "$work/twenty.psd"
echo "== psdfilter_render (threads 1, 2, 4, 8), the same with every channel decoded first, the compositor alone"
"$build/bench/render_bench" --file "$work/twenty.psd" --benchmark_repetitions=1

echo "== the same document with ZIP layer channels (inflated once per render into their planes)"
"$build/bench/render_bench" --write-psd "$work/twenty-zip.psd" --zip
"$build/bench/render_bench" --file "$work/twenty-zip.psd" --benchmark_filter='RenderFile/' --benchmark_repetitions=1

echo "== the PackBits document with ten adjustment layers over the canvas above its twenty layers"
"$build/bench/render_bench" --write-psd "$work/adjusted.psd" --adjustments
"$build/bench/render_bench" --file "$work/adjusted.psd" --benchmark_filter='RenderFile/' --benchmark_repetitions=1

echo "== psd-tools composite() of the PackBits file"
/usr/bin/time -f "psd-tools: %e s elapsed in all, %M KiB peak resident" /usr/bin/python3 -W ignore -c '
import sys, time, logging
logging.disable(logging.CRITICAL)
from psd_tools import PSDImage
start = time.perf_counter()
psd = PSDImage.open(sys.argv[1])
opened = time.perf_counter()
image = psd.composite(force=True)
done = time.perf_counter()
print("psd-tools: open %.2f s, composite() %.2f s, %dx%d" % (opened - start, done - opened, image.width, image.height))
' "$work/twenty.psd"
