#!/usr/bin/env bash
# Builds the project and runs the whole test suite twice: a normal build, and
# one with AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are
# errors. Exits non-zero on any failure.
#   scripts/test.sh            both builds
#   scripts/test.sh --quick    the normal build only
set -euo pipefail
cd "$(dirname "$0")/.."
PSDFILTER_FULL_DEPS=1 scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DPSDFILTER_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

echo "== normal build" >&2
run_suite build
if [ "${1:-}" != "--quick" ]; then
  echo "== sanitizer build (address, undefined)" >&2
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_suite build-asan -DPSDFILTER_SANITIZE=ON -DPSDFILTER_BUILD_BENCH=OFF
fi
