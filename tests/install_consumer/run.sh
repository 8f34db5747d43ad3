#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds and runs a consumer
# project against it through find_package(psdfilter).
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
output=$(LD_LIBRARY_PATH="$work/prefix/lib:${LD_LIBRARY_PATH:-}" "$work/consumer/consumer")
test "$output" = "FLT_ERR_READ 1"
test -f "$work/prefix/include/psdfilter/filter/filter.h"
test -f "$work/prefix/include/psdfilter/toolkit/toolkit.h"
echo "installed package works"
