#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs consumer
# programs against it: through find_package(psdfilter) (the filter and the
# public library) and through pkg-config (the public library), each reading a
# real document.
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
sample="$source_dir/../../samples/poster.psd"
expected="160x120 4 layers, layer 1 Sun, pixel (10,10) 56 105 205 255"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libpsdfilter_api.so' | head -n 1)")
export LD_LIBRARY_PATH="$libdir:${LD_LIBRARY_PATH:-}"

cmake -S "$source_dir" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
test "$("$work/consumer/consumer")" = "FLT_ERR_READ 1"
test "$("$work/consumer/api_consumer" "$sample")" = "$expected"

# pkg-config, and the headers as <psdfilter/...> with nothing but the
# prefix's include folder on the path.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Werror "$source_dir/api_consumer.c" $(pkg-config --cflags --libs psdfilter) -o "$work/pc_consumer"
test "$("$work/pc_consumer" "$sample")" = "$expected"
printf '#include <psdfilter/psdfilter.h>\n#include <psdfilter/filter/filter.h>\n#include <psdfilter/toolkit/toolkit.h>\n' |
  cc -std=c99 -fsyntax-only -Werror -I"$prefix/include" -x c -
test -f "$prefix/include/psdfilter/filter/filter.h"
test -f "$prefix/include/psdfilter/toolkit/toolkit.h"
echo "installed package works"
