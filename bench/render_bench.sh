#!/usr/bin/env bash
# The compositor next to psd-tools' composite() on the same document, in one
# run: 20 full-size layers of 6000 x 4000 RGB 8-bit (bench/render_bench.cpp
# makes the layers and writes them as a PSD file for psd-tools).
#   bench/render_bench.sh [BUILD_DIR]     (a Release build, default build-rel)
set -euo pipefail
build=${1:-build-rel}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/render_bench" --write-psd "$work/twenty.psd"
echo "== psdfilter compositor (threads 1, 2, 4, 8)"
"$build/bench/render_bench" --benchmark_repetitions=1

echo "== psd-tools composite() of the same document"
/usr/bin/time -f "psd-tools: %e s elapsed, %M KiB peak" /usr/bin/python3 -W ignore -c '
import sys, time, logging
logging.disable(logging.CRITICAL)
from psd_tools import PSDImage
psd = PSDImage.open(sys.argv[1])
start = time.perf_counter()
image = psd.composite(force=True)
print("psd-tools composite(): %.2f s (open excluded), %dx%d" % (time.perf_counter() - start, image.width, image.height))
' "$work/twenty.psd"
