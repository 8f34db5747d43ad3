#!/usr/bin/env bash
# Builds the project and shows it working on a sample file it makes itself.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
./build/psd_layer_table_demo
