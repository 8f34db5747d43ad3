#!/usr/bin/env bash
# Builds the tool and shows the main job on the bundled samples: encodes the
# PNGs in samples/ into a layered PSD file, describes it, extracts its layers
# into a folder (with a page that shows them) and decodes its merged image.
# Everything it makes goes to build/demo/. Safe to run again.
# PSDFILTER_JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=${PSDFILTER_JOBS:-$(nproc)}
cmake -S . -B build >/dev/null
cmake --build build -j "$jobs" --target psdfilter_cli >/dev/null

tool=build/cli/psdfilter
out=build/demo
rm -rf "$out"
mkdir -p "$out"
run() { printf '\n$ %s\n' "$*"; "$@"; }

# background.png is the bottom layer, the pictures drawn on it the layers
# above; the merged image is the render of the layers.
run "$tool" encode samples/background.png "$out/poster.psd" \
    --layer samples/sun.png,104,8,255,Sun \
    --layer samples/boat.png,30,78,255,Boat \
    --layer samples/label.png,20,40,80%,Label
run "$tool" info --layers "$out/poster.psd"
run "$tool" extract "$out/poster.psd" "$out/poster-layers"
run ls "$out/poster-layers"
run "$tool" decode "$out/poster.psd" "$out/poster.png"
run "$tool" decode "$out/poster.psd" "$out/sun.png" --layer 1
printf '\nOpen %s/poster-layers/index.html in a browser to see the layers beside the merged image.\n' "$PWD/$out"
