#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a user would: the
# installed tool (found by its own path, with no library path set), its
# manual page and its bash and zsh completions; then consumer programs built
# against it through find_package(psdfilter) (the filter and the public
# library) and through pkg-config (the public library, shared and, with
# --static, from its archive), each reading a real document; and the Debian
# package CPack makes, unpacked and run.
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
sample="$source_dir/../../samples/poster.psd"
expected="160x120 4 layers, layer 1 Sun, pixel (10,10) 56 105 205 255"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
unset LD_LIBRARY_PATH

# The tool, its manual page and its completions.
"$prefix/bin/psdfilter" --version | grep -qx 'psdfilter [0-9][0-9.]*'
test "$("$prefix/bin/psdfilter" info "$sample" | sed -n 's/^  layers *//p')" = 4
manual=$(MANWIDTH=80 MAN_KEEP_FORMATTING=0 man -l "$prefix/share/man/man1/psdfilter.1" 2>"$work/man-warnings" | col -b)
test ! -s "$work/man-warnings" || { cat "$work/man-warnings" >&2; exit 1; }
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "EXIT STATUS"; do
  grep -q "^$heading" <<<"$manual" || { echo "the manual page has no $heading" >&2; exit 1; }
done
complete_bash() {  # the words bash completion offers for the command line "$@" (the last word being completed)
  bash --norc --noprofile -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _psdfilter; printf "%s\n" "${COMPREPLY[@]}"' \
    complete "$prefix/share/bash-completion/completions/psdfilter" "$@"
}
test "$(complete_bash psdfilter de)" = decode
test "$(complete_bash psdfilter -j 4 ex)" = extract
test "$(complete_bash psdfilter decode --comp)" = --compression
test "$(complete_bash psdfilter decode --compression s)" = small
if command -v zsh >/dev/null; then
  zsh -n "$prefix/share/zsh/site-functions/_psdfilter"
  zsh -fc "fpath=('$prefix/share/zsh/site-functions' \$fpath); autoload -Uz compinit; compinit -u -d '$work/zcompdump'; [[ \$_comps[psdfilter] = _psdfilter ]]"
fi

# The Python package, where the build made it, imports from where it was
# installed and reads the sample.
package=$(find "$prefix" -type d -path '*/dist-packages/psdfilter' | head -n 1)
if [ -n "$package" ]; then
  test "$(cd "$work" && PYTHONPATH="$(dirname "$package")" /usr/bin/python3 -c \
    'import sys, psdfilter; print(len(psdfilter.open(sys.argv[1]).layers))' "$sample")" = 4
fi

# The libraries carry their interface version.
readelf -d "$prefix/lib/libpsdfilter_api.so" | grep -q 'SONAME.*\[libpsdfilter_api\.so\.1\]'
readelf -d "$prefix/lib/libpsdfilter.so" | grep -q 'SONAME.*\[libpsdfilter\.so\.1\]'
readelf -d "$prefix/lib/libpsdtoolkit.so" | grep -q 'SONAME.*\[libpsdtoolkit\.so\.1\]'

libdir=$(dirname "$(find "$prefix" -name 'libpsdfilter_api.so' | head -n 1)")
export LD_LIBRARY_PATH="$libdir"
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

# pkg-config --static: a program linked from the archive alone (a copy of
# the prefix without the shared libraries) needs none of them to run.
cp -a "$prefix" "$work/static-prefix"
rm "$work/static-prefix"/lib/libpsd*.so*
PKG_CONFIG_PATH="$work/static-prefix/lib/pkgconfig" \
  cc -std=c99 -Wall -Werror "$source_dir/api_consumer.c" \
  $(PKG_CONFIG_PATH="$work/static-prefix/lib/pkgconfig" pkg-config --static --cflags --libs psdfilter) -o "$work/static_consumer"
if readelf -d "$work/static_consumer" | grep -q 'NEEDED.*libpsd'; then
  echo "the program linked with pkg-config --static still needs a shared psdfilter library" >&2; exit 1
fi
test "$(LD_LIBRARY_PATH= "$work/static_consumer" "$sample")" = "$expected"

# The Debian package: everything above, under /usr; unpacked, its tool runs.
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null 2>"$work/cpack-errors") || { cat "$work/cpack-errors" >&2; exit 1; }
package=$(ls "$work"/deb/psdfilter_*.deb)
dpkg-deb -c "$package" | awk '{print $6}' >"$work/contents"
for path in ./usr/bin/psdfilter ./usr/include/psdfilter/psdfilter.h ./usr/lib/pkgconfig/psdfilter.pc \
            ./usr/lib/cmake/psdfilter/psdfilterConfig.cmake ./usr/lib/libpsdfilter_api.so.1 ./usr/lib/libpsdfilter_api.a \
            ./usr/lib/libpsdfilter.so ./usr/lib/libpsdtoolkit.so.1 ./usr/share/man/man1/psdfilter.1 \
            ./usr/share/bash-completion/completions/psdfilter ./usr/share/zsh/vendor-completions/_psdfilter; do
  grep -qxF "$path" "$work/contents" || { echo "the Debian package lacks $path" >&2; exit 1; }
done
dpkg-deb -f "$package" Depends | grep -q liblcms2
dpkg-deb -x "$package" "$work/root"
LD_LIBRARY_PATH= "$work/root/usr/bin/psdfilter" info "$sample" >/dev/null
echo "installed package works"
