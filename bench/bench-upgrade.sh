#!/usr/bin/env bash
# A school upgrade with a return point, 0.9.8 to 0.9.10 of the demo release
# (the next school schema), on a school whose database was grown to DB_MIB
# MiB, against what the upgrade cannot avoid done by hand on the same school
# and rows: copy the program folders and the database's configuration, dump
# the school database through gzip, stop the server's service, unzip the new
# packages over the programs, run the new SCHOOL.sql, start the service until
# the server reports a ready database. Then the return point restored with
# its database, back to 0.9.8, against the same by hand: secure the current
# database (dump through gzip, as the restore does first), stop the service,
# put the program folders back from the copy, the copied dump through
# gunzip into a recreated school database, start the service until the
# server reports a ready database. The installer's restore comes before the
# side by hand, so both sides start from 0.9.8 with the same rows. Prints
# the times, their ratios, the servers' downtimes (stopped to accepted
# again), the installer's peak resident size (GNU time %M: the largest of
# the installer and the processes it waited for) and where its time goes.
#
#   bench-upgrade.sh BUILD_DIR [DB_MIB]
#
# Needs root, ip, wg, wireguard-go, MariaDB, unzip, gzip, python3 and curl.
# Everything runs in /var/tmp/korvane-bench-upgrade and in namespaces named
# korvane-bupg-*; all are removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "${1:?BUILD_DIR}" && pwd)
size_mib=${2:-200}
# shellcheck source=bench-netns.sh
. "$here/bench-netns.sh"
require_root_and ip wg wireguard-go mariadbd mariadb-install-db unzip gzip python3 curl bc /usr/bin/time

work=/var/tmp/korvane-bench-upgrade
namespaces="$source_dir/tools/netns/setup-namespaces.sh"
export KORVANE_NETNS_PREFIX=korvane-bupg
srv_port=${BENCH_SRV_PORT:-8787}
setup_exe=$build/KorvaneSETUP.exe
[ -x "$setup_exe" ] || setup_exe=$build/shell/KorvaneSETUP.exe
sql_tool=$build/tools/demo/korvane-demo-sql
service_tool=$build/bench/bench_srv_service
for tool in "$setup_exe" "$sql_tool" "$service_tool"; do
  [ -x "$tool" ] || { echo "Not built: $tool" >&2; exit 2; }
done

cleanup() {
  down
  rm -rf "$work"
}
trap cleanup EXIT

rm -rf "$work"
# Root's own and passable: the database server runs as its own account below it.
mkdir -p -m 711 "$work"
bash "$source_dir/tools/demo/start-central.sh" --release "$build" "$work/release" >/dev/null
fresh_network
system=$work/system window=$work/window
mkdir -p "$system" "$window"
export KORVANE_SYSTEM_ROOT=$system KORVANE_NET_CONFIG=$work/netns/net-config.json
root=$system/ProgramFiles/KORVANE
log=$work/upgrade.log

installer() { (cd "$window" && in_school "$setup_exe" "$@"); }
# timed_installer OUT ARGS...: the installer under GNU time, "seconds peak-KiB" into OUT.
timed_installer() {
  local out=$1
  shift
  (cd "$window" && in_school /usr/bin/time -f '%e %M' -o "$out" "$setup_exe" "$@")
}
peak_mib() { awk '{printf "%.1f", $2 / 1024}' "$1"; }
school_sql() { in_school "$sql_tool" "$root" school_123456 "$@"; }
answers() { printf '%s\n' "$key" "$teacher" "$teacher_password" "$rspo" "$school_password"; }
# Seconds between the first time a stage logged a status and the last one
# (ISO timestamps of the log).
stage_time() {
  python3 - "${stage_log:-$log}" "$1" "$2" "$3" "$4" <<'PY'
import json, sys
from datetime import datetime
log, s1, st1, s2, st2 = sys.argv[1:]
first = last = None
for line in open(log, encoding="utf-8"):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    t = datetime.fromisoformat(e["time"][:26] + e["time"][27:])
    if e.get("stage") == s1 and e.get("status") == st1:
        first = t
    if e.get("stage") == s2 and e.get("status") == st2:
        last = t
print("%.1f" % (last - first).total_seconds() if first and last else "?")
PY
}

wait_ready() {
  local _
  for _ in $(seq 1 600); do
    if in_school curl -s -m 1 "http://127.0.0.1:$srv_port/api/v1/health" | grep -q '"server_status":"ready"'; then
      return 0
    fi
    sleep 0.05
  done
  echo "The server did not report a ready database $1." >&2
  exit 1
}

echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "The school, installed..." >&2
printf '%s\n' "$key" "$email" "$pin" | installer --install-server >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; echo "The installation failed." >&2; exit 1; }

# Grades with a note of about a kilobyte each (base64 of random bytes: as
# little compressible as real text and attachments together).
echo "The school database grown to about $size_mib MiB..." >&2
rows=$((size_mib * 1024 * 1024 / 1280))
school_sql "INSERT INTO oceny (uczen_id, wartosc, opis) SELECT seq % 500 + 1, '5', TO_BASE64(RANDOM_BYTES(768))
  FROM seq_1_to_$rows; ANALYZE TABLE oceny;" >/dev/null
db_mib=$(du -sm "$root/KorvaneDB/data/school_123456" | cut -f1)
checksum_before=$(school_sql "SELECT COUNT(*), SUM(CRC32(opis)) FROM oceny;")

echo "Installer: --upgrade-school --keep-return-point=yes..." >&2
in_central curl -sf -X POST --data-binary '{"channel":"stable","version":"0.9.10"}' \
  http://127.0.0.1:8789/admin/publish >/dev/null
logged=$(wc -l <"$window/logs/KorvaneSETUP-install.log")
start=$(now)
answers | timed_installer "$work/upgrade.time" --upgrade-school --keep-return-point=yes >"$work/upgrade.out" 2>&1 ||
  { cat "$work/upgrade.out" >&2; echo "The upgrade failed." >&2; exit 1; }
end=$(now)
upgrade_time=$(elapsed "$start" "$end")
tail -n +"$((logged + 1))" "$window/logs/KorvaneSETUP-install.log" >"$log"
downtime=$(stage_time upgrade-stop-server START upgrade-acceptance OK)
[ "$(school_sql "SELECT COUNT(*), SUM(CRC32(opis)) FROM oceny;")" = "$checksum_before" ] ||
  { echo "The upgrade changed the rows." >&2; exit 1; }

# The new schema's table, which only 0.9.10 has: present after an upgrade, gone after a restore.
new_table() {
  school_sql "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='school_123456' AND
    table_name='frekwencja';"
}
[ "$(new_table)" = 1 ] || { echo "The upgrade did not bring the new schema." >&2; exit 1; }

echo "Installer: --restore KorvaneSRV,KorvaneOffice --with-database, back to 0.9.8 with the same rows..." >&2
restore_log=$work/restore.log
logged=$(wc -l <"$window/logs/KorvaneSETUP-install.log")
start=$(now)
answers | timed_installer "$work/restore.time" --restore KorvaneSRV,KorvaneOffice --with-database \
  --confirm-data-loss >"$work/restore.out" 2>&1 ||
  { cat "$work/restore.out" >&2; echo "The restore failed." >&2; exit 1; }
end=$(now)
restore_time=$(elapsed "$start" "$end")
tail -n +"$((logged + 1))" "$window/logs/KorvaneSETUP-install.log" >"$restore_log"
restore_downtime=$(stage_log=$restore_log stage_time restore-stop-server START restore-acceptance OK)
[ "$(school_sql "SELECT COUNT(*), SUM(CRC32(opis)) FROM oceny;")" = "$checksum_before" ] ||
  { echo "The restore did not bring the rows back." >&2; exit 1; }
[ "$(new_table)" = 0 ] || { echo "The restore left the new schema's table behind." >&2; exit 1; }

echo "By hand..." >&2
manual=$work/manual
mkdir -p -m 700 "$manual/copy" "$manual/new"
packages=$(python3 - "$work/release/downloads/next/stable.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
entries = dict(m["components"])
entries.update(m.get("school_office", {}).get("components", {}))
for id in ("KorvaneSRV", "KorvaneOffice"):
    print(id, entries[id]["file"])
PY
)
start=$(now)
t0=$(now)
tar -C "$root" --exclude=./KorvaneDB/data --exclude=./KorvaneDB/logs --exclude=./KorvaneDB/tmp \
  --exclude='./KorvaneDB/*.sock' -cf - . | tar -C "$manual/copy" -xf -
t1=$(now); step_copy=$(elapsed "$t0" "$t1")
in_school "$sql_tool" --dump "$root" school_123456 | gzip >"$manual/school-backup.sql.gz"
t2=$(now); step_dump=$(elapsed "$t1" "$t2")
in_school "$service_tool" stop
t3=$(now); step_stop=$(elapsed "$t2" "$t3")
while read -r id file; do
  unzip -q -o "$work/release/downloads/$file" -d "$root/$id"
done <<<"$packages"
t4=$(now); step_unzip=$(elapsed "$t3" "$t4")
school_sql - <"$root/KorvaneSRV/database-payload/payload/SCHOOL.sql" >/dev/null
t5=$(now); step_sql=$(elapsed "$t4" "$t5")
in_school "$service_tool" start
wait_ready "after the start by hand"
t6=$(now); step_start=$(elapsed "$t5" "$t6")
end=$(now)
manual_time=$(elapsed "$start" "$end")
manual_downtime=$(elapsed "$t2" "$t6")
[ "$(new_table)" = 1 ] || { echo "The upgrade by hand did not bring the new schema." >&2; exit 1; }

echo "By hand: the restore from the copy and the dump..." >&2
# The database is recreated before the copied dump goes in: a dump of the
# old schema does not drop the tables the new one added.
create_database=$(school_sql "SHOW CREATE DATABASE school_123456;" | cut -f2)
start=$(now)
in_school "$sql_tool" --dump "$root" school_123456 | gzip >"$manual/school-current.sql.gz"
t1=$(now); step_secure=$(elapsed "$start" "$t1")
in_school "$service_tool" stop
t2=$(now); restore_stop=$(elapsed "$t1" "$t2")
while read -r id _; do
  rm -rf "${root:?}/$id"
  cp -a "$manual/copy/$id" "$root/$id"
done <<<"$packages"
t3=$(now); step_programs=$(elapsed "$t2" "$t3")
{
  printf 'DROP DATABASE school_123456;\n%s;\nUSE school_123456;\n' "$create_database"
  gunzip -c "$manual/school-backup.sql.gz"
} | school_sql - >/dev/null
t4=$(now); step_import=$(elapsed "$t3" "$t4")
in_school "$service_tool" start
wait_ready "after the restore by hand"
t5=$(now); restore_start=$(elapsed "$t4" "$t5")
manual_restore_time=$(elapsed "$start" "$t5")
manual_restore_downtime=$(elapsed "$t1" "$t5")
[ "$(school_sql "SELECT COUNT(*), SUM(CRC32(opis)) FROM oceny;")" = "$checksum_before" ] ||
  { echo "The restore by hand did not bring the rows back." >&2; exit 1; }
[ "$(new_table)" = 0 ] || { echo "The restore by hand left the new schema's table behind." >&2; exit 1; }

printf '\n| side | time |\n|---|---|\n'
printf '| school database | %s MiB on disk (%s rows of grades with notes) |\n' "$db_mib" "$rows"
printf '| installer (`--upgrade-school --keep-return-point=yes`) | %.1f s |\n' "$upgrade_time"
printf '| installer: server down (stopped to accepted again) | %s s |\n' "$downtime"
printf '| installer: peak resident (GNU time %%M) | %s MiB |\n' "$(peak_mib "$work/upgrade.time")"
printf '| by hand: copy the programs and the database configuration | %.1f s |\n' "$step_copy"
printf '| by hand: `mariadb-dump \\| gzip` | %.1f s |\n' "$step_dump"
printf '| by hand: stop the service | %.1f s |\n' "$step_stop"
printf '| by hand: unzip the new packages | %.1f s |\n' "$step_unzip"
printf '| by hand: the new SCHOOL.sql | %.1f s |\n' "$step_sql"
printf '| by hand: start until the database is ready | %.1f s |\n' "$step_start"
printf '| by hand: total (server down %.1f s) | %.1f s |\n' "$manual_downtime" "$manual_time"
printf '| ratio installer / by hand | **%.2f** (aim ≤ 1.5) |\n' "$(echo "$upgrade_time / $manual_time" | bc -l)"

printf '\n| restore side | time |\n|---|---|\n'
printf '| installer (`--restore KorvaneSRV,KorvaneOffice --with-database`) | %.1f s |\n' "$restore_time"
printf '| installer: server down (stopped to accepted again) | %s s |\n' "$restore_downtime"
printf '| installer: peak resident (GNU time %%M) | %s MiB |\n' "$(peak_mib "$work/restore.time")"
printf '| by hand: secure the current database (`mariadb-dump \\| gzip`) | %.1f s |\n' "$step_secure"
printf '| by hand: stop the service | %.1f s |\n' "$restore_stop"
printf '| by hand: put the program folders back | %.1f s |\n' "$step_programs"
printf '| by hand: `gunzip -c \\| mariadb` into the recreated database | %.1f s |\n' "$step_import"
printf '| by hand: start until the database is ready | %.1f s |\n' "$restore_start"
printf '| by hand: total (server down %.1f s) | %.1f s |\n' "$manual_restore_downtime" "$manual_restore_time"
printf '| by hand without securing the current database | %.1f s |\n' "$(elapsed "$step_secure" "$manual_restore_time")"
printf '| ratio installer / by hand | **%.2f** (without securing: %.2f) |\n' \
  "$(echo "$restore_time / $manual_restore_time" | bc -l)" \
  "$(echo "$restore_time / ($manual_restore_time - $step_secure)" | bc -l)"
printf 'BENCH_RESULT db_mib=%s upgrade_s=%.2f upgrade_peak_kib=%s manual_upgrade_s=%.2f restore_s=%.2f restore_peak_kib=%s manual_restore_s=%.2f manual_restore_unsecured_s=%.2f\n' \
  "$db_mib" "$upgrade_time" "$(cut -d' ' -f2 "$work/upgrade.time")" "$manual_time" "$restore_time" \
  "$(cut -d' ' -f2 "$work/restore.time")" "$manual_restore_time" "$(elapsed "$step_secure" "$manual_restore_time")"

echo
echo "Longest stages of the upgrade (ms):"
sed -n 's/.*"stage":"\([^"]*\)","status":"\(OK\|ERROR\)","duration_ms":\([0-9]*\).*/\3 \1/p' "$work/upgrade.log" |
  sort -rn | head -15
echo
echo "Longest stages of the restore (ms):"
sed -n 's/.*"stage":"\([^"]*\)","status":"\(OK\|ERROR\)","duration_ms":\([0-9]*\).*/\3 \1/p' "$restore_log" |
  sort -rn | head -15
