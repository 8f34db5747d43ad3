#!/usr/bin/env bash
# `psdfilter extract` of a 20-layer 4000 x 3000 RGB file next to psd-tools
# writing the same layers as PNG (`layer.composite().save()` for every
# layer), timed as whole runs in the same run with GNU time (wall time, CPU
# time, peak memory), and the bytes each writes. The tool also writes the
# merged image, manifest.json and index.html; psd-tools writes the layers.
#   bench/cli_extract_bench.sh [BUILD_DIR] [RUNS]   (default: build-rel, 3 runs; medians)
# The file is made once and kept in BUILD_DIR/bench-data/: Pillow draws 20
# photo-like RGBA pictures (each with its own shading, noise and a
# transparent region), `psdfilter encode` stacks them as the layers.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
runs=${2:-3}
tool=$build/cli/psdfilter
[ -x "$tool" ] || { echo "build the tool first: cmake --build $build --target psdfilter_cli" >&2; exit 1; }
data=$build/bench-data
mkdir -p "$data"
width=4000
height=3000
layers=20
file=$data/layers-$layers-${width}x$height.psd

if [ ! -s "$file" ]; then
    echo "making a $layers-layer $width x $height file..." >&2
    pngs=$(mktemp -d)
    /usr/bin/python3 - "$pngs" "$width" "$height" "$layers" <<'PY'
import sys
import numpy as np
from PIL import Image
folder, w, h, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(7)
y, x = np.mgrid[0:h, 0:w].astype(np.float32)
for i in range(n):
    planes = []
    for c in range(3):
        v = 128 + 90 * np.sin((5 + i) * x / w + (3 + c) * y / h + i) * np.cos((2 + c) * y / h - 3 * x / w)
        planes.append((v + rng.integers(-4, 5, v.shape)).clip(0, 255).astype(np.uint8))
    # The bottom layer is opaque; the others have a soft-edged transparent disc.
    if i == 0:
        alpha = np.full((h, w), 255, np.uint8)
    else:
        cx, cy = w * ((i * 0.37) % 1), h * ((i * 0.61) % 1)
        d = np.hypot(x - cx, y - cy) / (0.4 * h)
        alpha = (255 * (d - 0.8).clip(0, 1) / 0.2).clip(0, 255).astype(np.uint8)
    Image.fromarray(np.stack(planes + [alpha], axis=2), "RGBA").save("%s/layer-%02d.png" % (folder, i), compress_level=1)
PY
    args=()
    for ((i = 1; i < layers; i++)); do
        args+=(--layer "$(printf '%s/layer-%02d.png' "$pngs" "$i"),0,0,255,layer $i")
    done
    "$tool" encode "$pngs/layer-00.png" "$file" "${args[@]}"
    rm -rf "$pngs"
fi

# median of the numbers on standard input
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# measure LABEL COMMAND...: median wall and CPU seconds and peak MiB over
# $runs runs, and the bytes written into $out/dir (emptied before each run).
measure() {
    local label=$1; shift
    local log walls="" cpus="" peaks=""
    log=$out/time.log
    for _ in $(seq "$runs"); do
        rm -rf "$out/dir"; mkdir "$out/dir"
        /usr/bin/time -f '%e %U %S %M' -o "$log" "$@" >/dev/null 2>&1 || { echo "$label failed" >&2; return 1; }
        read -r wall user sys peak <"$log"
        walls+="$wall"$'\n'; cpus+="$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')"$'\n'; peaks+="$peak"$'\n'
    done
    local pngs bytes
    pngs=$(find "$out/dir" -name '*.png' | wc -l)
    bytes=$(find "$out/dir" -name 'layer*.png' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    printf '%-34s %8s s %8s s %8s MiB %6s %14s\n' "$label" "$(printf %s "$walls" | median)" \
        "$(printf %s "$cpus" | median)" "$(( $(printf %s "$peaks" | median) / 1024 ))" "$pngs" "$bytes"
}

peer='
import sys
from psd_tools import PSDImage
psd = PSDImage.open(sys.argv[1])
for i, layer in enumerate(psd):
    image = layer.composite()
    if image is not None:
        image.save("%s/layer-%03d.png" % (sys.argv[2], i))
'
printf '%s: %s bytes\n' "$file" "$(stat -c %s "$file")"
printf '\n%-34s %10s %10s %12s %6s %14s\n' "extract $layers layers of $width x $height" "wall" "cpu" "peak" "PNGs" "layer bytes"
measure "psdfilter extract" "$tool" extract "$file" "$out/dir"
measure "psdfilter -j 1 extract" "$tool" -j 1 extract "$file" "$out/dir"
measure "psd-tools composite().save()" /usr/bin/python3 -W ignore -c "$peer" "$file" "$out/dir"
