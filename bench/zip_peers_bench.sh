#!/usr/bin/env bash
# Wall time and peak memory of decoding ZIP-with-prediction 16-bit RGB
# images of 6000 x 4000 as whole processes: the channel codecs
# (bench/zip_files_bench), psd-tools and ImageMagick, in one run, on the
# same files:
#   - a merged image stored as one zlib stream with prediction (ImageMagick
#     6 does not read ZIP merged images: it says so and stops);
#   - one layer covering the canvas whose four channels are ZIP with
#     prediction (ImageMagick decodes layer 1 with `convert FILE[1]`).
# Each command runs RUNS times (default 3); the median wall time and the
# largest peak resident size are printed.
#   bench/zip_peers_bench.sh [BUILD_DIR] [WIDTH HEIGHT]   (default build-rel 6000 4000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
width=${2:-6000}
height=${3:-4000}
runs=${RUNS:-3}
tool=$build/bench/zip_files_bench
[ -x "$tool" ] || { echo "build it first: cmake --build $build --target zip_files_bench" >&2; exit 1; }
echo "making the files (once)..." >&2
merged=$("$tool" make-merged "$width" "$height")
layer=$("$tool" make-layer "$width" "$height")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

measure() {
    local label=$1; shift
    local walls=() peak=0 status=0
    for ((i = 0; i < runs; i++)); do
        local log=$scratch/time.log
        if ! /usr/bin/time -v "$@" >/dev/null 2>"$log"; then
            printf '%-38s %s\n' "$label" "fails: $(grep -v -E '^\s|Command' "$log" | head -1)"
            return 0
        fi
        local wall kb
        wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log" |
               awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
        kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
        walls+=("$wall")
        [ "$kb" -gt "$peak" ] && peak=$kb
    done
    local median
    median=$(printf '%s\n' "${walls[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    printf '%-38s %9.2f s %9d MiB\n' "$label" "$median" "$((peak / 1024))"
}

open="import sys; from psd_tools import PSDImage"
printf '%s: %s bytes\n%s: %s bytes\n\n' "$merged" "$(stat -c %s "$merged")" "$layer" "$(stat -c %s "$layer")"
printf '%-38s %11s %13s\n' "" "wall (median)" "peak memory"
measure "merged: ours, calling thread" "$tool" merged "$merged" 1
measure "merged: ours, a thread per channel" "$tool" merged "$merged" 0
measure "merged: psd-tools numpy()" /usr/bin/python3 -c "$open; PSDImage.open(sys.argv[1]).numpy()" "$merged"
measure "merged: ImageMagick convert" /usr/bin/convert "$merged[0]" "$scratch/merged.ppm"
measure "layer: ours" "$tool" layer "$layer"
measure "layer: psd-tools numpy()" /usr/bin/python3 -c "$open; PSDImage.open(sys.argv[1])[0].numpy()" "$layer"
measure "layer: ImageMagick convert" /usr/bin/convert "$layer[1]" "$scratch/layer.ppm"
