#!/usr/bin/env bash
# The programs of a teacher's workstation: the eight desktop programs of the
# demo release installed from the command line (--install-programs) and, once
# the school is upgraded to the next version, brought to it by a program sync
# (--sync-programs), against the plain tools doing the same work: per
# program, one after another, curl, sha256sum against the release's hash and
# unzip -o into the program's folder, then one `sync -f` (timed apart).
# KorvaneSAL installed makes the workstation a classroom station, which a
# sync never stops: the sync updates the other seven and leaves SAL to the
# station's own update, so the tools update the same seven. The workstation
# is a namespace and a system root of its own on the school LAN, as in the
# demo; it finds the school through the reference platform and the server's
# pinned identity. Every round of the installation starts from an empty
# workstation (no cache, the station of the round before ended); every round
# of the sync from the workstation as the last installation left it (its
# cache holds the old packages only). Prints the medians, the CPU time and
# the peak resident size of both sides (GNU time; the installer's covers the
# processes it waited for, its HTTP workers among them), and where the
# installer's time goes.
#
#   bench-workstation-sync.sh BUILD_DIR [ROUNDS]
#
# Needs root, ip, wg, wireguard-go, MariaDB, unzip, python3, curl and GNU
# time. Everything runs in /var/tmp/korvane-bench-workstation and in
# namespaces named korvane-bws-*; all are removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "${1:?BUILD_DIR}" && pwd)
rounds=${2:-3}
# shellcheck source=bench-netns.sh
. "$here/bench-netns.sh"
require_root_and ip wg wireguard-go mariadbd mariadb-install-db unzip sha256sum python3 curl bc /usr/bin/time

work=/var/tmp/korvane-bench-workstation
namespaces="$source_dir/tools/netns/setup-namespaces.sh"
export KORVANE_NETNS_PREFIX=korvane-bws
programs="KorvaneADM KorvaneTCR KorvaneOffice KorvaneDIR KorvaneLIB KorvaneBRD KorvaneTMS KorvaneSAL"
synced=${programs% KorvaneSAL}
setup_exe=$build/KorvaneSETUP.exe
[ -x "$setup_exe" ] || setup_exe=$build/shell/KorvaneSETUP.exe
[ -x "$setup_exe" ] || { echo "Not built: $setup_exe" >&2; exit 2; }

cleanup() {
  down
  rm -rf "$work"
}
trap cleanup EXIT

rm -rf "$work"
# Root's own and passable: the database server runs as its own account below it.
mkdir -p -m 711 "$work"
bash "$source_dir/tools/demo/start-central.sh" --release "$build" "$work/release" >/dev/null
downloads=$work/release/downloads

# The desktop programs of a version's current set: "id file sha256" lines.
desktop_packages() {
  python3 - "$downloads/releases/$1/release.json" "$programs" <<'PY'
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
entries = dict(m["components"])
entries.update(m.get("school_office", {}).get("components", {}))
for id in sys.argv[2].split():
    if id in entries:
        print(id, entries[id]["file"], entries[id]["sha256"])
PY
}
old_packages=$(desktop_packages 0.9.8)
new_packages=$(desktop_packages 0.9.10)
for list in "$old_packages" "$new_packages"; do
  [ "$(wc -l <<<"$list")" = 8 ] || { echo "The demo release does not carry the eight desktop programs:" >&2; echo "$list" >&2; exit 1; }
done
new_synced=$(grep -v '^KorvaneSAL ' <<<"$new_packages")

fresh_network
export KORVANE_NET_CONFIG=$work/netns/net-config.json
system=$work/system
station=$work/station
mkdir -p "$system/window"
bash "$namespaces" add-host "$work/netns" ws 3 >/dev/null
in_ws() { bash "$namespaces" exec "$work/netns" ws "$@"; }
# Ends what the workstation's installations left running (the services'
# supervisor and the SAL station it keeps), so that a round starts with none.
stop_station() {
  local pids pid _
  pids=$(ip netns pids "$KORVANE_NETNS_PREFIX-ws")
  [ -n "$pids" ] || return 0
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 100); do
    [ -z "$(ip netns pids "$KORVANE_NETNS_PREFIX-ws")" ] && return 0
    sleep 0.05
  done
  echo "The workstation's processes did not end: $(ip netns pids "$KORVANE_NETNS_PREFIX-ws" | tr '\n' ' ')" >&2
  exit 1
}

school_installer() { (cd "$system/window" && KORVANE_SYSTEM_ROOT=$system in_school "$setup_exe" "$@"); }
# station_installer OUT ARGS...: the installer on the workstation under GNU
# time ("seconds peak-KiB user system" into OUT), the key and the teacher's login on
# standard input.
station_installer() {
  local out=$1
  shift
  printf '%s\n' "$key" "$teacher" "$teacher_password" |
    (cd "$station/window" && KORVANE_SYSTEM_ROOT=$station in_ws /usr/bin/time -f '%e %M %U %S' -o "$out" "$setup_exe" "$@")
}
# by_hand OUT FOLDER PACKAGES: curl, sha256sum and unzip -o per program, one
# after another, then `sync -f` (the installer's result is durable, the
# tools' only after it), in the workstation's namespace, under GNU time;
# OUT.sync gets the seconds of the sync alone.
by_hand() {
  local out=$1 folder=$2 list=$3
  in_ws /usr/bin/time -f '%e %M %U %S' -o "$out" bash -c '
    set -euo pipefail
    folder=$1 ca=$2 list=$3 synced=$4
    mkdir -p "$folder/packages"
    while read -r id file sha256; do
      package=$folder/packages/${file##*/}
      curl -sS --fail --connect-to pobieranie.korvane.pl:443:10.77.0.1:443 --cacert "$ca" \
        -o "$package" "https://pobieranie.korvane.pl/downloads/$file"
      echo "$sha256  $package" | sha256sum -c --quiet
      unzip -q -o "$package" -d "$folder/$id"
    done <<<"$list"
    start=$(date +%s.%N)
    sync -f "$folder"
    echo "$(date +%s.%N) - $start" | bc >"$synced"' by-hand "$folder" "$work/central/pki/ca.pem" "$list" "$out.sync"
}
# hand_round OUT SECONDS_ARRAY SYNCED_ARRAY PEAK_ARRAY CPU_ARRAY: one round's figures of by_hand appended.
hand_round() {
  local -n alone=$2 with_sync=$3 peak=$4 cpu=$5
  alone+=("$(printf '%.2f' "$(echo "$(seconds "$1") - $(cat "$1.sync")" | bc)")")
  with_sync+=("$(seconds "$1")")
  peak+=("$(peak_kib "$1")")
  cpu+=("$(cpu_seconds "$1")")
}
seconds() { cut -d' ' -f1 "$1"; }
peak_kib() { cut -d' ' -f2 "$1"; }
# User and system time of the process and the processes it waited for.
cpu_seconds() { awk '{ printf "%.2f", $3 + $4 }' "$1"; }
largest() { printf '%s\n' "$@" | sort -g | tail -n 1; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# The programs named on the installer's "zainstalowano:" line, one a line, sorted.
installed_line() { sed -n 's/^zainstalowano: //p' "$1" | tr ',' '\n' | sort; }
sorted() { tr ' ' '\n' <<<"$1" | sort; }
# The receipt versions of the programs named on the workstation.
station_versions() {
  local id receipt
  for id in $1; do
    receipt=$(find "$station" -path "*/KORVANE/$id/.korvane-installation.json" | head -n 1)
    [ -n "$receipt" ] || { echo "missing $id"; continue; }
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$receipt"
  done | sort -u
}
# The stages' durations summed by kind: the downloads, the package
# transactions ("runtime-"), the profiles ("client-"), and each other stage.
stage_kinds() {
  python3 - "$1" <<'PY'
import json, sys
from collections import defaultdict
total = defaultdict(int)
count = defaultdict(int)
for line in open(sys.argv[1], encoding="utf-8"):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("status") not in ("OK", "ERROR") or "duration_ms" not in e or e.get("stage") == "installation":
        continue
    stage = e["stage"]
    kind = next((p + "*" for p in ("download-", "runtime-", "client-") if stage.startswith(p)), stage)
    total[kind] += e["duration_ms"]
    count[kind] += 1
for kind, ms in sorted(total.items(), key=lambda item: -item[1]):
    print("%6d ms  %s%s" % (ms, kind, " (%d)" % count[kind] if count[kind] > 1 else ""))
print("%6d ms  all stages" % sum(total.values()))
PY
}

echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "The school, installed..." >&2
printf '%s\n' "$key" "$email" "$pin" | school_installer --install-server >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; echo "The school's installation failed." >&2; exit 1; }

install_s=() install_k=() install_cpu=() hand_install_s=() hand_install_synced_s=() hand_install_k=() hand_install_cpu=()
for round in $(seq 1 "$rounds"); do
  echo "Round $round of $rounds: the eight programs installed on an empty workstation..." >&2
  stop_station
  rm -rf "$station" "$work/hand"
  mkdir -p "$station/window"
  station_installer "$work/install.time" --install-programs "${programs// /,}" >"$work/station-install.out" 2>&1 ||
    { cat "$work/station-install.out" >&2; echo "The workstation's installation failed." >&2; exit 1; }
  [ "$(installed_line "$work/station-install.out")" = "$(sorted "$programs")" ] ||
    { cat "$work/station-install.out" >&2; echo "The installation did not install the eight programs." >&2; exit 1; }
  [ "$(station_versions "$programs")" = 0.9.8 ] || { echo "Installed: $(station_versions "$programs")" >&2; exit 1; }
  install_s+=("$(seconds "$work/install.time")") install_k+=("$(peak_kib "$work/install.time")")
  install_cpu+=("$(cpu_seconds "$work/install.time")")
  by_hand "$work/hand.time" "$work/hand" "$old_packages"
  hand_round "$work/hand.time" hand_install_s hand_install_synced_s hand_install_k hand_install_cpu
done
cp "$station/window/logs/KorvaneSETUP-install.log" "$work/install.log"
# Both sides' starting point for the sync.
stop_station
cp -a "$station" "$work/station-0.9.8"
cp -a "$work/hand" "$work/hand-0.9.8"

echo "The school upgraded to 0.9.10 (not timed)..." >&2
in_central curl -sf -X POST --data-binary '{"channel":"stable","version":"0.9.10"}' \
  http://127.0.0.1:8789/admin/publish >/dev/null
printf '%s\n' "$key" "$teacher" "$teacher_password" "$rspo" "$school_password" |
  school_installer --upgrade-school --keep-return-point=no >"$work/upgrade.out" 2>&1 ||
  { cat "$work/upgrade.out" >&2; echo "The school's upgrade failed." >&2; exit 1; }

sync_s=() sync_k=() sync_cpu=() hand_sync_s=() hand_sync_synced_s=() hand_sync_k=() hand_sync_cpu=()
for round in $(seq 1 "$rounds"); do
  echo "Round $round of $rounds: the eight programs synced to 0.9.10..." >&2
  stop_station
  rm -rf "$station" "$work/hand"
  cp -a "$work/station-0.9.8" "$station"
  cp -a "$work/hand-0.9.8" "$work/hand"
  logged=$(wc -l <"$station/window/logs/KorvaneSETUP-install.log")
  station_installer "$work/sync.time" --sync-programs >"$work/station-sync.out" 2>&1 ||
    { cat "$work/station-sync.out" >&2; echo "The workstation's sync failed." >&2; exit 1; }
  [ "$(installed_line "$work/station-sync.out")" = "$(sorted "$synced")" ] &&
    grep -qx 'odłożono: KorvaneSAL' "$work/station-sync.out" ||
    { cat "$work/station-sync.out" >&2; echo "The sync did not update the seven and leave the station." >&2; exit 1; }
  [ "$(station_versions "$synced")" = 0.9.10 ] && [ "$(station_versions KorvaneSAL)" = 0.9.8 ] ||
    { echo "After the sync: $(station_versions "$programs")" >&2; exit 1; }
  sync_s+=("$(seconds "$work/sync.time")") sync_k+=("$(peak_kib "$work/sync.time")")
  sync_cpu+=("$(cpu_seconds "$work/sync.time")")
  by_hand "$work/hand.time" "$work/hand" "$new_synced"
  hand_round "$work/hand.time" hand_sync_s hand_sync_synced_s hand_sync_k hand_sync_cpu
done
tail -n +"$((logged + 1))" "$station/window/logs/KorvaneSETUP-install.log" >"$work/sync.log"

package_bytes() { while read -r _ file _; do stat -c %s "$downloads/$file"; done <<<"$1" | paste -sd+ | bc; }
# A median and its rounds: "1.23 s (1.30/1.23/1.10)".
rounds_cell() { printf '%.2f s (%s)' "$(median "$@")" "$(echo "$@" | tr ' ' '/')"; }
ratio() { printf '%.2f' "$(echo "$(median "${@:1:$rounds}") / $(median "${@:$((rounds + 1))}")" | bc -l)"; }
row() {  # LABEL INSTALLER_ARRAY TOOLS_ARRAY TOOLS_WITH_SYNC_ARRAY
  local -n ours=$2 tools=$3 synced=$4
  printf '| %s | %s | %s | **%s** | %s | **%s** |\n' "$1" "$(rounds_cell "${ours[@]}")" \
    "$(rounds_cell "${tools[@]}")" "$(ratio "${ours[@]}" "${tools[@]}")" \
    "$(rounds_cell "${synced[@]}")" "$(ratio "${ours[@]}" "${synced[@]}")"
}
printf '\nPackages: %s bytes for the eight of 0.9.8, %s bytes for the seven of 0.9.10 the sync takes; %s rounds, medians (rounds).\n\n' \
  "$(package_bytes "$old_packages")" "$(package_bytes "$new_synced")" "$rounds"
printf '| operation | installer | curl + sha256sum + unzip -o | ratio | the same + `sync -f` | ratio |\n'
printf '|---|---|---|---|---|---|\n'
row 'installation of the eight (`--install-programs`), empty workstation' install_s hand_install_s \
  hand_install_synced_s
row 'sync to the next version (`--sync-programs`): seven updated, SAL left' sync_s hand_sync_s hand_sync_synced_s
printf '\n| CPU (user + system, median) and peak resident (GNU time %%M, largest of the rounds) | installer | tools |\n'
printf '|---|---|---|\n'
printf '| installation: CPU | %s s | %s s |\n' "$(median "${install_cpu[@]}")" "$(median "${hand_install_cpu[@]}")"
printf '| installation: peak | %s MiB | %s MiB |\n' "$(mib "$(largest "${install_k[@]}")")" \
  "$(mib "$(largest "${hand_install_k[@]}")")"
printf '| sync: CPU | %s s | %s s |\n' "$(median "${sync_cpu[@]}")" "$(median "${hand_sync_cpu[@]}")"
printf '| sync: peak | %s MiB | %s MiB |\n' "$(mib "$(largest "${sync_k[@]}")")" "$(mib "$(largest "${hand_sync_k[@]}")")"
printf 'BENCH_RESULT install_s=%s install_peak_kib=%s hand_install_s=%s hand_install_synced_s=%s' \
  "$(median "${install_s[@]}")" "$(largest "${install_k[@]}")" "$(median "${hand_install_s[@]}")" \
  "$(median "${hand_install_synced_s[@]}")"
printf ' sync_s=%s sync_peak_kib=%s hand_sync_s=%s hand_sync_synced_s=%s\n' "$(median "${sync_s[@]}")" \
  "$(largest "${sync_k[@]}")" "$(median "${hand_sync_s[@]}")" "$(median "${hand_sync_synced_s[@]}")"

echo
echo "Stages of the last installation:"
stage_kinds "$work/install.log"
echo
echo "Stages of the last sync:"
stage_kinds "$work/sync.log"
