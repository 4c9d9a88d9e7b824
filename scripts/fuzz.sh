#!/usr/bin/env bash
# Coverage-guided fuzzing of every fuzz target with clang 16's libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   bash scripts/fuzz.sh [seconds-per-target] [fuzz_target ...]
#
# Default: 600 seconds for each of tests/fuzz/fuzz_*.cpp. Builds in
# build/fuzz, fuzzes each target from its seed corpus, then merges the inputs
# that reach new coverage into tests/fuzz/corpus/<target>/ (libFuzzer's
# -merge=1 keeps only those). A crash is copied into that corpus as
# crash-<hash>, so the corpus replay in the test suite fails until it is
# mended; commit it together with the fix. Figures per target go to
# build/fuzz/results.md. Exits non-zero when any target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

budget=${1:-600}
if ! [[ "$budget" =~ ^[0-9]+$ ]] || [ "$budget" -lt 1 ]; then
  echo "Użycie: bash scripts/fuzz.sh [sekundy-na-cel] [fuzz_cel ...]" >&2
  exit 2
fi
shift || true

bash scripts/setup.sh

build=$root/build/fuzz
export CCACHE_BASEDIR="$root"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DKORVANE_SANITIZE=ON -DKORVANE_BUILD_BENCH=OFF >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

# A target whose libraries are not built yet is left out by CMake; say so.
known=$(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
build_targets=()
for target in "${targets[@]}"; do
  if grep -qx "$target" <<<"$known"; then
    build_targets+=("$target")
  else
    echo "Pominięto $target: nie ma go w tej kompilacji (zob. komunikat CMake)." >&2
  fi
done
if [ ${#build_targets[@]} -eq 0 ]; then
  echo "Brak celów do fuzzingu." >&2
  exit 2
fi
ninja -C "$build" "${build_targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
export QT_QPA_PLATFORM=offscreen

results=$build/results.md
{
  echo "# Fuzzing: $(date -u +%Y-%m-%dT%H:%M:%SZ), ${budget} s per target"
  echo
  echo "clang: $(clang++-16 --version | head -1)"
  echo
  echo "| target | seconds | executions | exec/s | cov | ft | corpus before | corpus after | crashes |"
  echo "|---|---|---|---|---|---|---|---|---|"
} >"$results"

crashed=0
for target in "${build_targets[@]}"; do
  corpus=$root/tests/fuzz/corpus/$target
  work=$build/runs/$target
  rm -rf "$work"
  mkdir -p "$work/new" "$work/artifacts" "$corpus"
  before=$(find "$corpus" -type f | wc -l)
  echo "== $target: ${budget} s"

  start=$(date +%s)
  status=0
  # New inputs go to the first folder; the seeds are read from the second.
  "$build/tests/fuzz/$target" -max_total_time="$budget" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/new" "$corpus" >"$work/log" 2>&1 || status=$?
  seconds=$(( $(date +%s) - start ))

  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)

  # The corpus is minimised again with what the run learnt: the named seeds
  # (written by people) all stay, then libFuzzer's merge adds only inputs
  # that reach coverage the seeds and the inputs before them do not. Inputs
  # named by their hash are the merge's own and are replaced by its result.
  mkdir -p "$work/merged" "$work/pool"
  for file in "$corpus"/*; do
    [ -f "$file" ] || continue
    name=$(basename "$file")
    if [[ "$name" =~ ^[0-9a-f]{40}$ ]]; then
      cp "$file" "$work/pool/"
    elif [[ "$name" != crash-* && "$name" != timeout-* && "$name" != oom-* && "$name" != leak-* ]]; then
      cp "$file" "$work/merged/"
    fi
  done
  if "$build/tests/fuzz/$target" -merge=1 -timeout=30 -rss_limit_mb=4096 \
       "$work/merged" "$work/pool" "$work/new" >"$work/merge.log" 2>&1; then
    find "$corpus" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
    for file in "$work"/merged/*; do
      name=$(basename "$file")
      [[ "$name" =~ ^[0-9a-f]{40}$ ]] && cp "$file" "$corpus/"
    done
  else
    echo "   merge failed, corpus left as it was; see $work/merge.log" >&2
  fi

  crashes=0
  for artifact in "$work"/artifacts/*; do
    [ -f "$artifact" ] || continue
    crashes=$((crashes + 1))
    name=$(basename "$artifact")
    cp "$artifact" "$corpus/$name"
    echo "   $name -> tests/fuzz/corpus/$target/$name" >&2
  done
  if [ "$crashes" -eq 0 ] && [ "$status" -ne 0 ]; then
    # Stopped without an input to blame (out of memory in the harness, a signal).
    crashes="error $status"
  fi
  if [ "$crashes" != 0 ]; then
    crashed=1
    grep -m1 -A12 -E '^==[0-9]+==ERROR|runtime error|^fuzz_' "$work/log" >&2 || tail -20 "$work/log" >&2
  fi
  after=$(find "$corpus" -type f | wc -l)
  echo "| $target | $seconds | ${executions:-?} | ${speed:-?} | ${cov:-?} | ${ft:-?} | $before | $after | $crashes |" >>"$results"
  echo "   ${executions:-?} executions, ${speed:-?}/s, cov ${cov:-?}, corpus $before -> $after, crashes $crashes"
done

echo
cat "$results"
echo
echo "Wyniki: $results"
if [ "$crashed" -ne 0 ]; then
  echo "Fuzzing znalazł błędy: dane wejściowe leżą w tests/fuzz/corpus/<cel>/crash-*; napraw i zatwierdź je razem z poprawką." >&2
  exit 1
fi
