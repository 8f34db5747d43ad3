#!/usr/bin/env bash
# Time and peak memory of `psdfilter decode` of a 10,000 x 10,000 merged
# image, next to ImageMagick's convert of the same file to PNG.
#   bench/cli_decode_bench.sh [BUILD_DIR]     (default: build)
# The test image is made once by `psdfilter encode` from a generated PNG and
# kept in BUILD_DIR/bench-data/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/cli/psdfilter
[ -x "$tool" ] || { echo "build the tool first: cmake --build $build --target psdfilter_cli" >&2; exit 1; }
data=$build/bench-data
mkdir -p "$data"
size=10000
psd=$data/merged-${size}.psd
if [ ! -s "$psd" ]; then
    echo "making a ${size} x ${size} RGB test image..." >&2
    /usr/bin/python3 - "$data/merged-${size}.png" "$size" <<'PY'
import sys
import numpy as np
from PIL import Image
path, n = sys.argv[1], int(sys.argv[2])
y, x = np.mgrid[0:n, 0:n]
# Smooth gradients with some texture: neither trivially packed nor noise.
rgb = np.stack([(x * 255 // n), (y * 255 // n), ((x ^ y) & 0xFF)], axis=2).astype(np.uint8)
Image.fromarray(rgb, "RGB").save(path, compress_level=1)
PY
    "$tool" encode "$data/merged-${size}.png" "$psd"
    rm -f "$data/merged-${size}.png"
fi

measure() {
    local label=$1; shift
    local log
    log=$(mktemp)
    /usr/bin/time -v "$@" 2>"$log" >/dev/null || { cat "$log" >&2; rm -f "$log"; return 1; }
    local wall peak
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
    printf '%-26s %12s %14s MiB\n' "$label" "$wall" "$((peak / 1024))"
    rm -f "$log"
}

printf '%s: %s bytes\n\n' "$psd" "$(stat -c %s "$psd")"
printf '%-26s %12s %18s\n' "" "wall time" "peak memory"
measure "psdfilter decode" "$tool" decode "$psd" "$data/out-psdfilter.png"
measure "ImageMagick convert" /usr/bin/convert "$psd[0]" "$data/out-magick.png"
rm -f "$data/out-psdfilter.png" "$data/out-magick.png"
