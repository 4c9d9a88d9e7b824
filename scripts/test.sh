#!/usr/bin/env bash
# Installs what is missing, builds once and runs every test; then runs every
# test again, the integration tests too, under AddressSanitizer and
# UndefinedBehaviorSanitizer (the programs the tests start are built with them).
# Ends with the time of each stage, so that a slower run shows where.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
stage() {  # stage NAME COMMAND...: runs it and records its wall time
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  stages+=("$(printf '%-22s %5d s' "$name" $((SECONDS - start)))")
  return $status
}
report() {
  echo
  echo "Czas etapów:"
  printf '  %s\n' "${stages[@]}"
  printf '  %-22s %5d s\n' "razem" "$SECONDS"
}
trap report EXIT

stage setup bash scripts/setup.sh

export CCACHE_BASEDIR="$PWD"
jobs=$(nproc)

stage release-configure cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_BENCH=ON >/dev/null
stage release-build ninja -C build/release -j"$jobs"
stage release-tests bash -c "cd build/release && ctest --output-on-failure -j$jobs --timeout 300"

if [ "${KORVANE_SKIP_SANITIZERS:-0}" != "1" ]; then
  # Line tables are all a sanitizer report needs; full debug information
  # would only make this second build slower.
  stage asan-configure cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON \
    -DKORVANE_BUILD_BENCH=OFF -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
  stage asan-build ninja -C build/asan -j"$jobs"
  stage asan-tests bash -c "cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp ctest --output-on-failure -j$jobs --timeout 300"
fi
