#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang 14, address and undefined-behaviour
# sanitizers, in build-fuzz/) and runs each for SECONDS seconds (default 60),
# one after another, or all at once with FUZZ_PARALLEL=1. Seeds come from the
# fixture builder and from the sample corpus (version-1 files up to 64 KiB;
# skipped when the corpus is absent). The working corpora stay in
# build-fuzz/corpus/ between runs. Exits non-zero on any finding; the input
# that found it is kept in build-fuzz/artifacts/.
#   fuzz/run.sh [SECONDS]
#   FUZZ_JOBS=4 FUZZ_PARALLEL=1 fuzz/run.sh 600
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${FUZZ_JOBS:-4}
build=${FUZZ_BUILD_DIR:-build-fuzz}
cc=${CC:-clang-14}
cxx=${CXX:-clang++-14}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (scripts/install-deps.sh with PSDFILTER_FULL_DEPS=1)" >&2; exit 1; }

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DPSDFILTER_WERROR=ON -DPSDFILTER_BUILD_FUZZ=ON \
  -DPSDFILTER_BUILD_TESTS=OFF -DPSDFILTER_BUILD_BENCH=OFF -DPSDFILTER_BUILD_CLI=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "$jobs"

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/fuzz_make_seeds" "$seeds" >/dev/null
corpus_dir=${PSDFILTER_CORPUS:-../shared/corpus}
if [ -f "$corpus_dir/catalog.tsv" ]; then
  awk -F'\t' 'NR > 1 && $3 == 1 && $2 <= 65536 { print $1 }' "$corpus_dir/catalog.tsv" | while read -r f; do
    cp "$corpus_dir/$f" "$seeds/psd/corpus-$(basename "$f")"
  done
else
  echo "fuzz: sample corpus not found, seeds from the fixture builder only" >&2
fi

mkdir -p "$build/artifacts" "$build/logs"
# The harnesses' temporary files (staged copies, saved files) go to a fresh
# directory, in memory when the machine has /dev/shm; it must be empty at the end.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=$(mktemp -d /dev/shm/psdfuzz-XXXXXX); else scratch=$(mktemp -d); fi
trap 'rm -rf "$scratch"' EXIT

run_one() {
  local harness=$1 seed_dir=$2 max_len=$3
  local work="$build/corpus/$harness"
  mkdir -p "$work"
  TMPDIR="$scratch" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$harness" -max_total_time="$seconds" -dict=fuzz/psd.dict -max_len="$max_len" -timeout=20 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$build/artifacts/$harness-" \
    "$work" "$seed_dir" >"$build/logs/$harness.log" 2>&1
}

harnesses=(fuzz_info fuzz_load_merged fuzz_load_depth fuzz_load_layer fuzz_save_roundtrip fuzz_document fuzz_channels fuzz_api
  fuzz_descriptor fuzz_engine_data)
declare -A status
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  declare -A pids
  for h in "${harnesses[@]}"; do
    case $h in
      fuzz_save_roundtrip) run_one "$h" "$seeds/save" 8192 & ;;
      fuzz_descriptor) run_one "$h" "$seeds/descriptor" 65536 & ;;
      fuzz_engine_data) run_one "$h" "$seeds/engine-data" 65536 & ;;
      *) run_one "$h" "$seeds/psd" 65536 & ;;
    esac
    pids[$h]=$!
  done
  for h in "${harnesses[@]}"; do
    if wait "${pids[$h]}"; then status[$h]=0; else status[$h]=$?; fi
  done
else
  for h in "${harnesses[@]}"; do
    echo "== $h, ${seconds} s" >&2
    case $h in
      fuzz_save_roundtrip) seed_dir="$seeds/save" max_len=8192 ;;
      fuzz_descriptor) seed_dir="$seeds/descriptor" max_len=65536 ;;
      fuzz_engine_data) seed_dir="$seeds/engine-data" max_len=65536 ;;
      *) seed_dir="$seeds/psd" max_len=65536 ;;
    esac
    if run_one "$h" "$seed_dir" "$max_len"; then status[$h]=0; else status[$h]=$?; fi
  done
fi

failed=0
printf '%-22s %-8s %12s %10s %8s %8s\n' harness result execs execs/s cov ft >&2
for h in "${harnesses[@]}"; do
  log="$build/logs/$h.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  # A harness that stops on a seed never prints coverage: the row shows "-"
  # and its log's end follows.
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  result=ok
  if [ "${status[$h]}" != 0 ]; then result=FINDING; failed=1; fi
  printf '%-22s %-8s %12s %10s %8s %8s\n' "$h" "$result" "${execs:--}" "${rate:--}" "${cov:--}" "${ft:--}" >&2
  if [ "$result" != ok ]; then
    echo "---- $log (last lines)" >&2
    tail -40 "$log" >&2
  fi
done
if [ -n "$(ls -A "$scratch")" ]; then
  echo "fuzz: files left in the temporary directory: $(ls "$scratch" | head)" >&2
  failed=1
fi
exit $failed
