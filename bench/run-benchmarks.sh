#!/usr/bin/env bash
# Benchmarks of the download path against the standard tools.
#
#   run-benchmarks.sh BUILD_DIR [WORK_DIR]
#
# Builds KorvaneSETUP.exe, korvane-central and bench_downloads in BUILD_DIR
# (configured as a Release build with the benchmarks on when it is not
# configured yet), places a package of BENCH_SIZE_MIB MiB and a small file in
# a download area, starts the reference central platform on a loopback port
# with a test PKI (TLS verified against its test authority, the host names
# routed to loopback through KORVANE_NET_CONFIG) and runs both comparisons:
#   - the engine's verified save (through "KorvaneSETUP.exe --http-worker")
#     against curl -o followed by sha256sum;
#   - BENCH_GETS small downloads through the HTTP worker against as many
#     curl processes, the two taking turns request by request.
# Prints a table of medians; BENCH_JSON (default WORK_DIR/results.json)
# receives the figures.
#
# Environment: BENCH_SIZE_MIB (256), BENCH_REPS (3), BENCH_GETS (100),
# BENCH_GET_ROUNDS (3), BENCH_JOBS (1, for ninja); BENCH_ALT_WORKER names
# another executable with the HTTP worker run mode whose small downloads are
# timed as well (diagnosis, e.g. the worker built without the window toolkit).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=${1:?BUILD_DIR}
mkdir -p "$build"
build=$(cd "$build" && pwd)
work=${2:-$build/bench-work}
mkdir -p "$work"
work=$(cd "$work" && pwd)

size_mib=${BENCH_SIZE_MIB:-256}
reps=${BENCH_REPS:-3}
gets=${BENCH_GETS:-100}
get_rounds=${BENCH_GET_ROUNDS:-3}
jobs=${BENCH_JOBS:-1}
json=${BENCH_JSON:-$work/results.json}
hosts=${KORVANE_CENTRAL_HOSTS:-"platforma.korvane.pl;pobieranie.korvane.pl"}

# ---- build -------------------------------------------------------------------
# gcc 12 reports a false -Wrestrict inside std::string at -O3, which -Werror
# turns into a failure; the Release build therefore uses -O2.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKORVANE_BUILD_BENCH=ON
elif ! grep -q '^KORVANE_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake "$build" -DKORVANE_BUILD_BENCH=ON
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
[ "$build_type" = "Release" ] || echo "Uwaga: $build to build typu '$build_type', nie Release." >&2
ninja -C "$build" -j"$jobs" KorvaneSETUP korvane-central bench_downloads

setup_exe=$build/KorvaneSETUP.exe
[ -x "$setup_exe" ] || setup_exe=$build/shell/KorvaneSETUP.exe

# ---- download area -----------------------------------------------------------
downloads=$work/downloads
package_rel=bench/KorvaneBench-${size_mib}MiB.bin
small_rel=bench/small.json
package=$downloads/$package_rel
mkdir -p "$downloads/bench"
hash_file=$work/package-${size_mib}MiB.sha256
size=$((size_mib * 1024 * 1024))
if [ ! -f "$package" ] || [ "$(stat -c %s "$package")" != "$size" ] || [ ! -f "$hash_file" ] \
    || [ "$package" -nt "$hash_file" ]; then
  echo "Preparing a ${size_mib} MiB package..." >&2
  head -c "$size" /dev/urandom > "$work/package.part"
  mv "$work/package.part" "$package"
  sha256sum "$package" | cut -d' ' -f1 > "$hash_file"
fi
sha256=$(cat "$hash_file")
# A manifest-sized answer: a channel pointer is about this long.
printf '{"channel":"stable","version":"0.9.8","bench":"%s"}\n' "$(head -c 600 /dev/zero | tr '\0' 'x')" \
  > "$downloads/$small_rel"

# ---- central platform --------------------------------------------------------
source "$here/bench-central.sh"
start_bench_central "$downloads"

# ---- run ---------------------------------------------------------------------
mkdir -p "$work/root"
export KORVANE_NET_CONFIG=$work/net-config.json
export KORVANE_SETUP_HTTP_EXE=$setup_exe
export KORVANE_SYSTEM_ROOT=$work/root

echo "Machine: $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$build/bench/bench_downloads" run --file "$package_rel" --size "$size" --sha256 "$sha256" \
  --small "$small_rel" --work "$work/run" --reps "$reps" --gets "$gets" --get-rounds "$get_rounds" \
  --json "$json" ${BENCH_ALT_WORKER:+--alt-worker "$BENCH_ALT_WORKER"}
echo "Figures: $json" >&2
