#!/usr/bin/env bash
# A package download cut at 90 % and continued: the engine against curl -C -.
#
#   bench-resume.sh BUILD_DIR [WORK_DIR]
#
# Places a package of BENCH_SIZE_MIB MiB (256) in a download area, starts the
# reference central platform on a loopback port (test PKI, host names routed
# through KORVANE_NET_CONFIG) and, BENCH_REPS times (3):
#   - engine, next run: one "bench_downloads save" whose three attempts the
#     platform cuts at 90 % (the partial file and its state record stay in
#     the cache), then a second save that finishes the package: its time
#     (download of the rest and the SHA-256 over the whole file) and the
#     bytes it received;
#   - engine, same run: one save cut once at 90 %, continued by its own
#     retry after the usual pause of about a second: time and bytes in all;
#   - curl: "curl -o" cut at 90 % by the same switch, then "curl -C - -o"
#     followed by sha256sum of the file: time and bytes of the second.
# "Fetched again" is what arrived beyond the rest of the file. Prints the
# medians; BENCH_JSON (default WORK_DIR/resume.json) receives them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "${1:?BUILD_DIR}" && pwd)
work=${2:-$build/bench-resume}
mkdir -p "$work"
work=$(cd "$work" && pwd)
size_mib=${BENCH_SIZE_MIB:-256}
reps=${BENCH_REPS:-3}
json=${BENCH_JSON:-$work/resume.json}
hosts=${KORVANE_CENTRAL_HOSTS:-"platforma.korvane.pl;pobieranie.korvane.pl"}
first_host=${hosts%%;*}

ninja -C "$build" -j"${BENCH_JOBS:-1}" KorvaneSETUP korvane-central bench_downloads >&2
setup_exe=$build/KorvaneSETUP.exe
[ -x "$setup_exe" ] || setup_exe=$build/shell/KorvaneSETUP.exe

# ---- download area -----------------------------------------------------------
rel=bench/KorvaneResume-${size_mib}MiB.bin
downloads=$work/downloads
mkdir -p "$downloads/bench"
size=$((size_mib * 1024 * 1024))
cut=$((size * 9 / 10))
if [ ! -f "$downloads/$rel" ] || [ "$(stat -c %s "$downloads/$rel")" != "$size" ] || [ ! -f "$work/package.sha256" ]; then
  echo "Preparing a ${size_mib} MiB package..." >&2
  head -c "$size" /dev/urandom > "$work/package.part"
  mv "$work/package.part" "$downloads/$rel"
  sha256sum "$downloads/$rel" | cut -d' ' -f1 > "$work/package.sha256"
fi
sha256=$(cat "$work/package.sha256")

# ---- central platform --------------------------------------------------------
source "$here/bench-central.sh"
start_bench_central "$downloads"
admin=$admin_port

mkdir -p "$work/root"
export KORVANE_NET_CONFIG=$work/net-config.json
export KORVANE_SETUP_HTTP_EXE=$setup_exe
export KORVANE_SYSTEM_ROOT=$work/root

cut_at() {  # COUNT: the next COUNT requests of the package stop at 90 %
  curl -sf -X POST "http://127.0.0.1:$admin/admin/fault" \
    -d "{\"target\":\"download\",\"match\":\"$rel\",\"kind\":\"cut\",\"at\":$cut,\"count\":$1}" >/dev/null
}
clear_faults() { curl -sf -X DELETE "http://127.0.0.1:$admin/admin/faults" >/dev/null; }
member() { sed -n "s/.*\"$1\":\([0-9.e+-]*\).*/\1/p" <<<"$2"; }
now() { date +%s.%N; }
save() {  # CACHE: one engine save; prints its JSON line
  "$build/bench/bench_downloads" save --file "$rel" --size "$size" --sha256 "$sha256" --cache "$1" || true
}

url="https://$first_host/downloads/$rel"
curl_args=(--silent --show-error --connect-to "$first_host:443:127.0.0.1:$port" --cacert "$work/pki/ca.pem")
results=()
for rep in $(seq 1 "$reps"); do
  echo "Round $rep of $reps..." >&2
  # Engine, continued by the next run.
  rm -rf "$work/cache"
  cut_at 3
  save "$work/cache" >/dev/null
  clear_faults
  line=$(save "$work/cache")
  next_seconds=$(member seconds "$line")
  next_bytes=$(member received_bytes "$line")
  [ "$(sha256sum "$work/cache/sha256/$sha256/$(basename "$rel")" | cut -d' ' -f1)" = "$sha256" ]

  # Engine, continued by its own retry.
  rm -rf "$work/cache"
  cut_at 1
  line=$(save "$work/cache")
  clear_faults
  same_seconds=$(member seconds "$line")
  same_bytes=$(member received_bytes "$line")

  # curl -C -
  rm -f "$work/curl.bin"
  cut_at 1
  curl "${curl_args[@]}" -o "$work/curl.bin" "$url" 2>/dev/null || true
  clear_faults
  started=$(now)
  curl_bytes=$(curl "${curl_args[@]}" -C - -o "$work/curl.bin" -w '%{size_download}' "$url")
  [ "$(sha256sum "$work/curl.bin" | cut -d' ' -f1)" = "$sha256" ]
  curl_seconds=$(awk -v a="$(now)" -v b="$started" 'BEGIN {printf "%.3f", a - b}')
  results+=("$next_seconds $next_bytes $same_seconds $same_bytes $curl_seconds $curl_bytes")
done

median() {  # COLUMN
  printf '%s\n' "${results[@]}" | awk -v c="$1" '{print $c}' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
rest=$((size - cut))
next_s=$(median 1); next_b=$(median 2); same_s=$(median 3); same_b=$(median 4); curl_s=$(median 5); curl_b=$(median 6)
printf '%-44s %12s %16s\n' "${size_mib} MiB package cut at 90 % (median of $reps)" "seconds" "fetched again" >&2
printf '%-44s %12.2f %16.0f\n' "engine, next run" "$next_s" "$((next_b - rest))" >&2
printf '%-44s %12.2f %16.0f\n' "engine, same run (cut attempt + retry)" "$same_s" "$((same_b - size))" >&2
printf '%-44s %12.2f %16.0f\n' "curl -C - then sha256sum" "$curl_s" "$((curl_b - rest))" >&2
cat > "$json" <<JSON
{"size_mib": $size_mib, "cut_at": $cut, "reps": $reps,
 "engine_next_run": {"seconds": $next_s, "received_bytes": $next_b},
 "engine_same_run": {"seconds": $same_s, "received_bytes": $same_b},
 "curl_resume": {"seconds": $curl_s, "received_bytes": $curl_b}}
JSON
echo "Figures: $json" >&2
