#!/usr/bin/env bash
# Peak memory and time of the tool on small files that claim huge images
# (decompression bombs, absurd sizes), next to ImageMagick and psd-tools
# reading the same files in the same run, so that the bound is visible.
#   bench/cli_bomb_bench.sh [BUILD_DIR]     (default: build)
# The files are made by BUILD_DIR/bench/make_hostile_files into
# BUILD_DIR/bench-data/hostile/. Each command runs once, under GNU time,
# with a limit of $LIMIT seconds (default 60) and 8 GiB of address space.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/cli/psdfilter
maker=$build/bench/make_hostile_files
limit=${LIMIT:-60}
for needed in "$tool" "$maker"; do
    [ -x "$needed" ] || { echo "build it first: cmake --build $build (missing $needed)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "GNU time is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
data=$build/bench-data/hostile
rm -rf "$data" && mkdir -p "$data/out"
"$maker" "$data"

measure() {
    local label=$1; shift
    local log status wall peak
    log=$(mktemp)
    rm -rf "$data/out" && mkdir -p "$data/out"
    ( ulimit -v $((8 << 20)); exec /usr/bin/timeout "$limit" /usr/bin/time -v "$@" ) >/dev/null 2>"$log"
    status=$?
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
    if [ "$status" -eq 124 ]; then
        wall=">${limit}s"; peak="?"; status="timeout"
    else
        peak=$((${peak:-0} / 1024))
    fi
    printf '  %-34s %10s %9s MiB   exit %s\n' "$label" "${wall:-?}" "$peak" "$status"
    rm -f "$log"
}

magick() { measure "ImageMagick convert" /usr/bin/convert "$1[0]" "$data/out/magick.png"; }
psdtools() {
    measure "psd-tools composite" /usr/bin/python3 -c \
        'import sys; from psd_tools import PSDImage; PSDImage.open(sys.argv[1]).composite()' "$1"
}
psdtoolsLayer() {
    measure "psd-tools layer 0" /usr/bin/python3 -c \
        'import sys; from psd_tools import PSDImage; PSDImage.open(sys.argv[1])[0].topil()' "$1"
}

file() { printf '\n%s (%s bytes)\n' "$1" "$(stat -c %s "$data/$1")"; }

printf '%-36s %10s %13s\n' "" "wall time" "peak RSS"
file layer-bomb.psd
measure "psdfilter info --layers" "$tool" info --layers "$data/layer-bomb.psd"
measure "psdfilter decode --layer 0" "$tool" decode "$data/layer-bomb.psd" "$data/out/l.png" --layer 0
measure "psdfilter ... --max-pixels 0" "$tool" decode "$data/layer-bomb.psd" "$data/out/l.png" --layer 0 --max-pixels 0
measure "psdfilter extract" "$tool" extract "$data/layer-bomb.psd" "$data/out/x"
psdtoolsLayer "$data/layer-bomb.psd"
magick "$data/layer-bomb.psd"

file layer-bomb-24-channels.psd
measure "psdfilter decode --layer 0" "$tool" decode "$data/layer-bomb-24-channels.psd" "$data/out/l.png" \
    --layer 0 --max-pixels 0
psdtoolsLayer "$data/layer-bomb-24-channels.psd"
magick "$data/layer-bomb-24-channels.psd"

file two-layers-zero-counts.psd
measure "psdfilter -j 3 extract" "$tool" -j 3 extract "$data/two-layers-zero-counts.psd" "$data/out/x" --max-pixels 0
psdtoolsLayer "$data/two-layers-zero-counts.psd"
magick "$data/two-layers-zero-counts.psd"

file merged-zero-counts-30000.psd
measure "psdfilter decode" "$tool" decode "$data/merged-zero-counts-30000.psd" "$data/out/m.png"
measure "psdfilter decode --max-pixels 0" "$tool" decode "$data/merged-zero-counts-30000.psd" "$data/out/m.png" \
    --max-pixels 0
psdtools "$data/merged-zero-counts-30000.psd"
magick "$data/merged-zero-counts-30000.psd"

file gray-zero-counts-30000x3000.psd
measure "psdfilter decode" "$tool" decode "$data/gray-zero-counts-30000x3000.psd" "$data/out/m.png"
psdtools "$data/gray-zero-counts-30000x3000.psd"
magick "$data/gray-zero-counts-30000x3000.psd"

file gray-1000000x3000.psd
measure "psdfilter decode" "$tool" decode "$data/gray-1000000x3000.psd" "$data/out/m.png" --max-pixels 0
psdtools "$data/gray-1000000x3000.psd"
magick "$data/gray-1000000x3000.psd"

file bitmap-width-7fffffff.psd
measure "psdfilter info" "$tool" info "$data/bitmap-width-7fffffff.psd"
measure "psdfilter decode" "$tool" decode "$data/bitmap-width-7fffffff.psd" "$data/out/m.png" --max-pixels 0
psdtools "$data/bitmap-width-7fffffff.psd"
magick "$data/bitmap-width-7fffffff.psd"

file empty-records-32767.psd
measure "psdfilter info" "$tool" info "$data/empty-records-32767.psd"
# The tool reads the structure once through the public library: every layer
# costs its record, no pixel.
measure "psdfilter info --layers" "$tool" info --layers "$data/empty-records-32767.psd"
measure "psdfilter info --json --layers" "$tool" info --json --layers "$data/empty-records-32767.psd"
measure "psdfilter extract" "$tool" extract "$data/empty-records-32767.psd" "$data/out/x"
measure "psdfilter decode --layer 32766" "$tool" decode "$data/empty-records-32767.psd" "$data/out/l.png" --layer 32766
psdtools "$data/empty-records-32767.psd"
magick "$data/empty-records-32767.psd"
rm -rf "$data/out"
