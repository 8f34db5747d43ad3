#!/usr/bin/env bash
# The tool's PNG jobs timed as whole runs next to ImageMagick, in the same
# run, with GNU time (wall time, CPU time, peak memory) and the PNG sizes:
#   - decode of a 6000 x 4000 photo-like RGB PSD to PNG at each
#     --compression, next to `convert big.psd[0] out.png`;
#   - the three --compression levels side by side on one thread (-j 1), on
#     the photo and on flat artwork of the same size;
#   - encode of a 6000 x 4000 PNG to PSD, next to `convert in.png out.psd`;
#   - decode of a 10,000 x 10,000 PSD with -j 1, 2, 4 and 8, next to convert.
#   bench/cli_png_bench.sh [BUILD_DIR] [RUNS]   (default: build, 3 runs; medians)
# The test images are made once (Pillow draws the PNGs, `psdfilter encode`
# turns them into PSD files) and kept in BUILD_DIR/bench-data/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
tool=$build/cli/psdfilter
[ -x "$tool" ] || { echo "build the tool first: cmake --build $build --target psdfilter_cli" >&2; exit 1; }
data=$build/bench-data
mkdir -p "$data"

# A test picture as PNG, at zlib's default level, and as PSD: KIND photo is
# photo-like (smooth shading with sensor noise), flat is flat artwork (a
# light ground with filled shapes and thick lines of a few hundred colours).
make_image() {
    local kind=$1 width=$2 height=$3 stem=$data/$1-$2x$3
    if [ ! -s "$stem.psd" ]; then
        echo "making a $width x $height $kind test image..." >&2
        /usr/bin/python3 - "$stem.png" "$width" "$height" "$kind" <<'PY'
import sys
import numpy as np
from PIL import Image, ImageDraw
path, w, h, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
if kind == "photo":
    rng = np.random.default_rng(1)
    rows = []
    for y0 in range(0, h, 500):  # in bands, to keep the memory small
        y, x = np.mgrid[y0:min(h, y0 + 500), 0:w]
        band = []
        for c in range(3):
            v = 128 + 80 * np.sin(6 * x / w + 3 * y / h + c) * np.cos(4 * y / h - 2 * x / w)
            flat = ((y / h < 0.2) & (x / w > 0.5)) | ((y / h > 0.85) & (x / w < 0.3))
            v = np.where(flat, 230 if c == 2 else 200 - 20 * c, v + rng.integers(-4, 5, v.shape))
            band.append(v.clip(0, 255).astype(np.uint8))
        rows.append(np.stack(band, axis=2))
    image = Image.fromarray(np.concatenate(rows), "RGB")
else:
    image = Image.new("RGB", (w, h), (250, 248, 240))
    draw = ImageDraw.Draw(image)
    rng = np.random.default_rng(2)
    for i in range(300):
        x0, y0 = int(rng.integers(0, w)), int(rng.integers(0, h))
        box = [x0, y0, x0 + int(rng.integers(50, w // 4)), y0 + int(rng.integers(50, h // 4))]
        colour = tuple(int(v) for v in rng.integers(0, 256, 3))
        [draw.ellipse, draw.rectangle][i % 2](box, fill=colour)
        if i % 3 == 2:
            draw.line(box, fill=colour, width=12)
image.save(path, compress_level=6)
PY
        "$tool" encode "$stem.png" "$stem.psd"
    fi
}

# median of the numbers on standard input
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# measure LABEL OUTPUT COMMAND...: median wall and CPU seconds and peak MiB
# over $runs runs, and the output's size.
measure() {
    local label=$1 output=$2; shift 2
    local log walls="" cpus="" peaks=""
    log=$(mktemp)
    for _ in $(seq "$runs"); do
        /usr/bin/time -f '%e %U %S %M' -o "$log" "$@" >/dev/null 2>&1 || { echo "$label failed" >&2; rm -f "$log"; return 1; }
        read -r wall user sys peak <"$log"
        walls+="$wall"$'\n'; cpus+="$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')"$'\n'; peaks+="$peak"$'\n'
    done
    rm -f "$log"
    local size=""
    [ -n "$output" ] && size=$(stat -c %s "$output")
    printf '%-34s %8s s %8s s %8s MiB %12s\n' "$label" "$(printf %s "$walls" | median)" \
        "$(printf %s "$cpus" | median)" "$(( $(printf %s "$peaks" | median) / 1024 ))" "$size"
}
header() { printf '\n%-34s %10s %10s %12s %12s\n' "$1" "wall" "cpu" "peak" "bytes"; }

make_image photo 6000 4000
big=$data/photo-6000x4000
out=$data/out
header "decode 6000 x 4000 to PNG"
for c in fast default small; do
    measure "psdfilter decode --compression $c" "$out.png" "$tool" decode --compression "$c" "$big.psd" "$out.png"
done
measure "ImageMagick convert" "$out-im.png" /usr/bin/convert "$big.psd[0]" "$out-im.png"

make_image flat 6000 4000
for content in photo flat; do
    header "decode 6000 x 4000 $content to PNG, one thread"
    for c in fast default small; do
        measure "psdfilter -j 1 --compression $c" "$out.png" "$tool" -j 1 decode --compression "$c" \
            "$data/$content-6000x4000.psd" "$out.png"
    done
done

header "encode 6000 x 4000 PNG to PSD"
measure "psdfilter encode" "$out.psd" "$tool" encode "$big.png" "$out.psd"
measure "ImageMagick convert" "$out-im.psd" /usr/bin/convert "$big.png" "$out-im.psd"

make_image photo 10000 10000
huge=$data/photo-10000x10000
header "decode 10,000 x 10,000 to PNG"
for j in 1 2 4 8; do
    measure "psdfilter -j $j decode" "$out.png" "$tool" -j "$j" decode "$huge.psd" "$out.png"
done
measure "ImageMagick convert" "$out-im.png" /usr/bin/convert "$huge.psd[0]" "$out-im.png"
rm -f "$out.png" "$out-im.png" "$out.psd" "$out-im.psd"
