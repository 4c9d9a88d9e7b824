#!/usr/bin/env bash
# The tablets' APK transfer: peak memory and time against the APK's size.
#
#   bench-onyx-upload.sh BUILD_DIR [WORK_DIR]
#
# Needs root (a network namespace of its own). Inside it, the reference
# BOOXDrop tablet listens on 10.1.5.106:8085; for each size of
# BENCH_SIZES_MIB ("8 64 128") an APK of random bytes is sent, found in the
# tablet's media list and read back by the installer's own transfer
# (booxdrop_helper, in one process), BENCH_REPS times (3), under GNU time.
# Beside it, curl uploads the same file to the same tablet. Prints the
# median time and the largest resident peak of each; a flat peak across the
# sizes is the aim (the body is streamed both ways). BENCH_JSON (default
# WORK_DIR/onyx-upload.json) receives the figures.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?BUILD_DIR}" && pwd)
work=${2:-$build/bench-onyx}
mkdir -p "$work"
work=$(cd "$work" && pwd)
sizes=${BENCH_SIZES_MIB:-"8 64 128"}
reps=${BENCH_REPS:-3}
json=${BENCH_JSON:-$work/onyx-upload.json}

[ "$(id -u)" = 0 ] || { echo "bench-onyx-upload.sh potrzebuje uprawnień roota (przestrzeń sieciowa)." >&2; exit 2; }
ninja -C "$build" -j"${BENCH_JOBS:-1}" booxdrop_helper booxdrop_tablet >&2
helper=$(find "$build/tests/onyx" -maxdepth 1 -name booxdrop_helper -type f | head -n 1)
tablet=$(find "$build" -name booxdrop-tablet -type f -perm -u+x | head -n 1)
[ -n "$tablet" ] || tablet=$(find "$build" -name booxdrop_tablet -type f -perm -u+x | head -n 1)
[ -x "$helper" ] && [ -x "$tablet" ] || { echo "Brak booxdrop_helper lub tabletu BOOXDrop w $build." >&2; exit 1; }

ns=kvbench-onyx-$$
address=10.1.5.106
storage=$work/storage
tablet_pid=
cleanup() {
  [ -n "$tablet_pid" ] && kill "$tablet_pid" 2>/dev/null && wait "$tablet_pid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$storage" "$work/apk" "$work/time.txt" "$work/out.json"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" addr add "$address/24" dev lo
mkdir -p "$storage"
ip netns exec "$ns" "$tablet" "$address" 8085 "$storage" > "$work/tablet.log" 2>&1 &
tablet_pid=$!
for _ in $(seq 100); do grep -q ready "$work/tablet.log" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/tablet.log" || { echo "Tablet BOOXDrop nie wystartował." >&2; exit 1; }

# median of the arguments
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
largest() { printf '%s\n' "$@" | sort -g | tail -n 1; }

rows=()
printf '%-8s %14s %16s %14s %16s\n' "APK MiB" "instalator s" "instalator MiB" "curl s" "curl MiB"
for mib in $sizes; do
  mkdir -p "$work/apk"
  apk=$work/apk/KorvaneONX.apk  # the tablet's list is searched for this name
  head -c "$((mib * 1024 * 1024))" /dev/urandom > "$apk"
  ours_s=() ours_k=() curl_s=() curl_k=()
  for _ in $(seq "$reps"); do
    rm -rf "${storage:?}"/*
    ip netns exec "$ns" /usr/bin/time -f '%e %M' -o "$work/time.txt" "$helper" "http://$address:8085" "$apk" > "$work/out.json"
    grep -q '"ok":true' "$work/out.json" || { echo "Przesłanie nie powiodło się: $(cat "$work/out.json")" >&2; exit 1; }
    read -r s k < "$work/time.txt"; ours_s+=("$s"); ours_k+=("$k")
    rm -rf "${storage:?}"/*
    ip netns exec "$ns" /usr/bin/time -f '%e %M' -o "$work/time.txt" curl -sS -o /dev/null --fail \
      -F dir=Download -F "file=@$apk;filename=KorvaneONX.apk" "http://$address:8085/api/storage/upload"
    read -r s k < "$work/time.txt"; curl_s+=("$s"); curl_k+=("$k")
  done
  os=$(median "${ours_s[@]}"); ok=$(largest "${ours_k[@]}")
  cs=$(median "${curl_s[@]}"); ck=$(largest "${curl_k[@]}")
  awk -v m="$mib" -v os="$os" -v ok="$ok" -v cs="$cs" -v ck="$ck" \
    'BEGIN { printf "%-8s %14s %16.1f %14s %16.1f\n", m, os, ok / 1024, cs, ck / 1024 }'
  rows+=("{\"apk_mib\":$mib,\"installer_s\":$os,\"installer_peak_kib\":$ok,\"curl_s\":$cs,\"curl_peak_kib\":$ck}")
done
(IFS=,; echo "[${rows[*]}]") > "$json"
echo "Wyniki: $json (czas z wysłaniem, odszukaniem i odczytem zwrotnym; curl tylko wysyła)"
