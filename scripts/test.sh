#!/usr/bin/env bash
# Builds the project and runs the whole test suite twice: a normal build, and
# one with AddressSanitizer and UndefinedBehaviorSanitizer. Then the
# concurrency test in a ThreadSanitizer build, and a short run of every fuzz
# harness (10 s each). Warnings are errors. Exits non-zero on any failure.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the normal build only (and only what it needs installed)
# PSDFILTER_JOBS sets the parallelism of the builds and the tests (default:
# every core); PSDFILTER_FUZZ_SECONDS the time of each fuzz harness.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--quick" ]; then
  scripts/install-deps.sh
else
  PSDFILTER_FULL_DEPS=1 scripts/install-deps.sh
fi

jobs=${PSDFILTER_JOBS:-$(nproc)}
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
  echo "== thread sanitizer build (concurrency test)" >&2
  cmake -S . -B build-tsan -DPSDFILTER_WERROR=ON -DPSDFILTER_TSAN=ON -DPSDFILTER_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target psdfilter_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/psdfilter_tests --gtest_filter='Concurrency.*:CompositeThreads.*:LayerFormats.ChannelsDecodedAtOnce*:KernelFiles.PositionedReads*:RenderCompositing.EveryThreadCount*:RenderCompositing.Streams*:RenderCompositing.AFailedRead*:MergedReader.ChannelsAreRead*:MergedReader.Damaged*:BandRunner.*:ApiPixels.StreamsBandsAndThreads:ApiPixels.ZipImageInflatedInOnePass*:ApiPixels.MergedImageOfEveryMode*:ApiPixels.StreamMemory*:ApiRender.EveryThreadCount*:ApiRender.Damaged*'
  echo "== fuzz harnesses, ${PSDFILTER_FUZZ_SECONDS:-10} s each" >&2
  FUZZ_JOBS="$jobs" fuzz/run.sh "${PSDFILTER_FUZZ_SECONDS:-10}"
fi
