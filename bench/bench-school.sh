#!/usr/bin/env bash
# A first school server installation from the demo release, between two
# network namespaces (the reference central platform in one, the school in
# the other), against the steps it cannot avoid done by hand in the same
# namespaces: unpack the packages it installs, initialise and start MariaDB
# and import the school schema, bring up wireguard-go with `wg setconf` until
# the platform's health answer comes through the tunnel. Prints both times,
# their ratio and where the installer's time goes (its stage log).
#
#   bench-school.sh BUILD_DIR [ROUNDS]
#
# Needs root, ip, wg, wireguard-go, MariaDB and unzip. Everything runs in
# /var/tmp/korvane-bench-school (root-owned: a root process takes its system
# root from there) and in namespaces named korvane-bench-*; all are removed
# at the end. ROUNDS (default 1) repeats both sides, each on fresh namespaces.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "${1:?BUILD_DIR}" && pwd)
rounds=${2:-1}
# shellcheck source=bench-netns.sh
. "$here/bench-netns.sh"
require_root_and ip wg wireguard-go mariadbd mariadb-install-db mariadb unzip

work=/var/tmp/korvane-bench-school
namespaces="$source_dir/tools/netns/setup-namespaces.sh"
export KORVANE_NETNS_PREFIX=korvane-bench
setup_exe=$build/KorvaneSETUP.exe
[ -x "$setup_exe" ] || setup_exe=$build/shell/KorvaneSETUP.exe

cleanup() {
  down
  [ -z "${mariadb_pid:-}" ] || kill "$mariadb_pid" 2>/dev/null || true
  pkill -f -- "-service $work/manual/srv.ini" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

rm -rf "$work"
# Root's own and passable: the database server runs as its own account below it.
mkdir -p -m 711 "$work"
bash "$source_dir/tools/demo/start-central.sh" --release "$build" "$work/release" >/dev/null

installer_round() {
  fresh_network
  local root="$work/root" window="$work/window"
  rm -rf "$root" "$window"
  mkdir -p "$root" "$window"
  local start end
  start=$(now)
  (cd "$window" && printf '%s\n%s\n%s\n' "$key" "$email" "$pin" |
    KORVANE_SYSTEM_ROOT=$root KORVANE_NET_CONFIG=$work/netns/net-config.json \
      bash "$namespaces" exec "$work/netns" school "$setup_exe" --install-server >"$work/installer.out" 2>&1) || {
    cat "$work/installer.out" >&2
    echo "The installation failed." >&2
    exit 1
  }
  end=$(now)
  installer_times+=("$(elapsed "$start" "$end")")
  echo "  ${installer_times[-1]} s" >&2
  cp "$window/logs/KorvaneSETUP-install.log" "$work/installer.log"
  # The packages it installed, for the manual side.
  installed=$(sed -n 's/.*"stage":"runtime-\(Korvane[A-Za-z]*\)".*"status":"OK".*/\1/p' "$work/installer.log" | sort -u)
}

manual_round() {
  fresh_network
  local manual="$work/manual" start end t0 t1
  rm -rf "$manual"
  mkdir -p -m 700 "$manual"
  mkdir -p "$manual/programs"
  start=$(now)

  # Packages.
  t0=$(now)
  local id zip
  for id in $installed; do
    # The package file the stable channel names for it.
    zip=$work/release/downloads/$(grep -o "\"$id\":{\"file\":\"[^\"]*\"" "$work/release/downloads/stable.json" |
      sed 's/.*"file":"//; s/"$//')
    unzip -q -o "$zip" -d "$manual/programs/$id"
  done
  t1=$(now)
  step_unzip+=("$(elapsed "$t0" "$t1")")

  # Database: initialise, start, wait, create and import the schema.
  t0=$(now)
  local data="$manual/data" socket="$manual/db.sock" schema
  schema=$(find "$manual/programs" -name SCHOOL.sql | head -1)
  [ -n "$schema" ] || { echo "No SCHOOL.sql among the unpacked packages." >&2; exit 1; }
  mariadb-install-db --no-defaults --datadir="$data" --user=root --auth-root-authentication-method=socket \
    --skip-test-db >/dev/null 2>&1
  mariadbd --no-defaults --datadir="$data" --socket="$socket" --skip-networking --user=root \
    >"$manual/mariadbd.log" 2>&1 &
  mariadb_pid=$!
  local ready=
  for _ in $(seq 1 600); do
    if mariadb --no-defaults --socket="$socket" -uroot -e 'SELECT 1' >/dev/null 2>&1; then
      ready=1
      break
    fi
    sleep 0.05
  done
  [ -n "$ready" ] || { cat "$manual/mariadbd.log" >&2; echo "MariaDB did not start." >&2; exit 1; }
  mariadb --no-defaults --socket="$socket" -uroot -e 'CREATE DATABASE school_123456 CHARACTER SET utf8mb4'
  mariadb --no-defaults --socket="$socket" -uroot school_123456 <"$schema"
  t1=$(now)
  step_db+=("$(elapsed "$t0" "$t1")")

  # Tunnel: key, wireguard-go, wg setconf, address and route, the platform's
  # health answer through it.
  t0=$(now)
  local private public
  private=$(wg genkey)
  public=$(echo "$private" | wg pubkey)
  in_central wg set "$KORVANE_CENTRAL_WG_INTERFACE" peer "$public" allowed-ips 10.50.0.99/32
  (umask 077; printf '[Interface]\nPrivateKey = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = %s\nAllowedIPs = 10.50.0.1/32\nPersistentKeepalive = 25\n' \
    "$private" "$KORVANE_CENTRAL_WG_PUBLIC_KEY" "$KORVANE_CENTRAL_WG_ENDPOINT" >"$manual/wg.conf")
  in_school wireguard-go kvbench >/dev/null 2>&1
  in_school wg setconf kvbench "$manual/wg.conf"
  in_school ip addr add 10.50.0.99/32 dev kvbench
  in_school ip link set kvbench up
  in_school ip route add 10.50.0.1/32 dev kvbench
  local through=
  for _ in $(seq 1 200); do
    if in_school curl -s -m 1 "http://10.50.0.1:8788/tunnel/health?nonce=$(openssl rand -hex 16)" |
      grep -q '"ok":true'; then
      through=1
      break
    fi
    sleep 0.05
  done
  [ -n "$through" ] || { echo "The platform's health answer never came through the manual tunnel." >&2; exit 1; }
  t1=$(now)
  step_wg+=("$(elapsed "$t0" "$t1")")

  # Server: the unpacked server program started with a configuration of its
  # own until its health says ready (the program's own start phase; its
  # database login is left out, the installer's is a few milliseconds).
  t0=$(now)
  local srv_port=18787
  printf '[server]\nbind=127.0.0.1\nport=%s\n[reference]\ndatabase_check=0\n' "$srv_port" >"$manual/srv.ini"
  in_school "$manual/programs/KorvaneSRV/KorvaneSRV.exe" -service "$manual/srv.ini" >"$manual/srv.log" 2>&1 &
  local served=
  for _ in $(seq 1 600); do
    if in_school curl -s -m 1 "http://127.0.0.1:$srv_port/api/v1/health" | grep -q '"server_status":"ready"'; then
      served=1
      break
    fi
    sleep 0.05
  done
  [ -n "$served" ] || { cat "$manual/srv.log" >&2; echo "The server program never said it was ready." >&2; exit 1; }
  t1=$(now)
  step_srv+=("$(elapsed "$t0" "$t1")")

  end=$(now)
  manual_times+=("$(elapsed "$start" "$end")")
  echo "  ${manual_times[-1]} s" >&2
  kill "$mariadb_pid" 2>/dev/null || true
  pkill -f -- "-service $manual/srv.ini" 2>/dev/null || true
  wait 2>/dev/null || true
  mariadb_pid=
}

installer_times=() manual_times=() step_unzip=() step_db=() step_wg=() step_srv=()
echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for round in $(seq 1 "$rounds"); do
  echo "Round $round: installer..." >&2
  installer_round
  echo "Round $round: by hand..." >&2
  manual_round
done

inst=$(median "${installer_times[@]}")
man=$(median "${manual_times[@]}")
printf '\n| side | median of %s round(s) |\n|---|---|\n' "$rounds"
printf '| installer (`--install-server`, packages: %s) | %.1f s |\n' "$(echo $installed | tr ' ' ',')" "$inst"
printf '| by hand: unzip | %.1f s |\n' "$(median "${step_unzip[@]}")"
printf '| by hand: MariaDB initialise, start, import | %.1f s |\n' "$(median "${step_db[@]}")"
printf '| by hand: wireguard-go, wg setconf, health through the tunnel | %.1f s |\n' "$(median "${step_wg[@]}")"
printf '| by hand: the server program started until ready | %.1f s |\n' "$(median "${step_srv[@]}")"
printf '| by hand: total | %.1f s |\n' "$man"
ratios=()
for i in "${!installer_times[@]}"; do ratios+=("$(echo "${installer_times[$i]} / ${manual_times[$i]}" | bc -l)"); done
printf '| ratio installer / by hand, median of the rounds | **%.2f** (aim ≤ 1.3; rounds: %s) |\n' "$(median "${ratios[@]}")" \
  "$(printf '%.2f ' "${ratios[@]}")"

# Where the installer's time goes: its longest stages (the last round).
echo
echo "Longest stages of the installation (ms):"
sed -n 's/.*"stage":"\([^"]*\)","status":"\(OK\|ERROR\)","duration_ms":\([0-9]*\).*/\3 \1/p' "$work/installer.log" |
  sort -rn | head -15
