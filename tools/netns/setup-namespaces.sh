#!/usr/bin/env bash
# Network namespaces for tests and the demo: a "school" host and a "central"
# host on one LAN (a bridge on the central host, which is also the LAN's
# router), with WireGuard (wireguard-go) on the central host. Further hosts of
# the same LAN (a workstation, a tablet) join with "add-host". Nothing is
# addressed outside the namespaces; 10.x lives only in them.
#
#   setup-namespaces.sh up STATE_DIR
#   setup-namespaces.sh add-host STATE_DIR NAME LAST_OCTET
#   setup-namespaces.sh start-central STATE_DIR BUILD_DIR DATA_FILE DOWNLOADS PKI_DIR
#   setup-namespaces.sh down STATE_DIR
#   setup-namespaces.sh exec STATE_DIR school|central|NAME COMMAND...
#
# KORVANE_NETNS_PREFIX (default "korvane") names the namespaces
# PREFIX-school, PREFIX-central and PREFIX-NAME, so parallel runs can pick
# their own. "add-host" gives PREFIX-NAME the address 10.77.0.LAST_OCTET
# (3..254) and prints it.
# "up" writes STATE_DIR/netns.env (namespace names, addresses, the central
# WireGuard public key and endpoint). "start-central" runs the reference
# platform on port 443 of the central host (health on 10.50.0.1:8788, admin
# on the central host's loopback) and writes STATE_DIR/net-config.json for
# KORVANE_NET_CONFIG inside the school namespace; with
# KORVANE_CENTRAL_OWNER_PID it also ends when that process ends.
#
# WireGuard's control sockets live in /run/wireguard, which network
# namespaces do not separate: every command here (and "exec") sees that
# folder bound to STATE_DIR/wg-school or STATE_DIR/wg-central, so two tunnels
# of the same name in two namespaces never meet, nor one on the host.
set -euo pipefail

prefix=${KORVANE_NETNS_PREFIX:-korvane}
school_ns=$prefix-school
central_ns=$prefix-central
school_ip=10.77.0.2
central_ip=10.77.0.1
wg_if=kvps
wg_port=51820

cmd=${1:?up, start-central or down}
state=${2:?STATE_DIR}

# ip netns exec gives the command a mount namespace of its own; the bind
# mount of the socket folder stays inside it.
in_ns() {
  local ns=$1 sockets=$2
  shift 2
  ip netns exec "$ns" sh -c 'mount --bind "$0" /run/wireguard && exec "$@"' "$sockets" "$@"
}
in_central() { in_ns "$central_ns" "$state/wg-central" "$@"; }
in_school() { in_ns "$school_ns" "$state/wg-school" "$@"; }

up() {
  mkdir -p "$state"
  mkdir -p /run/wireguard
  mkdir -m 700 -p "$state/wg-school" "$state/wg-central"
  ip netns add "$school_ns"
  ip netns add "$central_ns"
  in_school ip link set lo up
  in_central ip link set lo up
  in_central ip link add lan type bridge
  in_central ip addr add "$central_ip/24" dev lan
  in_central ip link set lan up
  join_lan "$school_ns" school "$school_ip"

  umask 077
  wg genkey > "$state/central-wg.key"
  umask 022
  wg pubkey < "$state/central-wg.key" > "$state/central-wg.pub"
  in_central wireguard-go "$wg_if" >"$state/wireguard-go.log" 2>&1
  in_central wg set "$wg_if" private-key "$state/central-wg.key" listen-port "$wg_port"
  in_central ip addr add 10.50.0.1/16 dev "$wg_if"
  in_central ip link set "$wg_if" up

  cat > "$state/netns.env" <<ENV
KORVANE_SCHOOL_NS=$school_ns
KORVANE_CENTRAL_NS=$central_ns
KORVANE_SCHOOL_IP=$school_ip
KORVANE_CENTRAL_IP=$central_ip
KORVANE_CENTRAL_WG_INTERFACE=$wg_if
KORVANE_CENTRAL_WG_PUBLIC_KEY=$(cat "$state/central-wg.pub")
KORVANE_CENTRAL_WG_ENDPOINT=$central_ip:$wg_port
KORVANE_SCHOOL_WG_SOCKETS=$state/wg-school
KORVANE_CENTRAL_WG_SOCKETS=$state/wg-central
ENV
  echo "$state/netns.env"
}

# A veth pair created straight inside the namespaces (no moment on the
# host); the central end becomes a port of the LAN bridge.
join_lan() {
  local ns=$1 name=$2 ip=$3
  ip link add lan0 netns "$ns" type veth peer name "l-$name" netns "$central_ns"
  in_central ip link set "l-$name" master lan
  in_central ip link set "l-$name" up
  ip netns exec "$ns" ip addr add "$ip/24" dev lan0
  ip netns exec "$ns" ip link set lan0 up
  ip netns exec "$ns" ip route add default via "$central_ip"
}

add_host() {
  local name=${3:?NAME} octet=${4:?LAST_OCTET}
  case "$name" in school|central|*[!a-z0-9]*) echo "Niedozwolona nazwa hosta: $name" >&2; exit 2 ;; esac
  case "$octet" in ''|*[!0-9]*) echo "Niedozwolony adres hosta: $octet" >&2; exit 2 ;; esac
  if [ "$octet" -lt 3 ] || [ "$octet" -gt 254 ]; then echo "Niedozwolony adres hosta: $octet" >&2; exit 2; fi
  local ns=$prefix-$name
  mkdir -m 700 -p "$state/wg-$name"
  echo "$name" >> "$state/hosts"
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
  join_lan "$ns" "$name" "10.77.0.$octet"
  echo "10.77.0.$octet"
}

start_central() {
  local build=${3:?BUILD_DIR} data=${4:?DATA_FILE} downloads=${5:?DOWNLOADS} pki=${6:?PKI_DIR}
  local central="$build/tools/central/korvane-central"
  rm -f "$state/central-ready.json"
  in_central "$central" --data "$data" --downloads "$downloads" \
    --cert "$pki/central-chain.pem" --key "$pki/central.key" \
    --listen "$central_ip:443" --health 10.50.0.1:8788 --admin 127.0.0.1:8789 \
    --wg-interface "$wg_if" --state "$state/central-state.json" \
    --journal "$state/central-journal.jsonl" --ready-file "$state/central-ready.json" \
    ${KORVANE_CENTRAL_OWNER_PID:+--owner-pid "$KORVANE_CENTRAL_OWNER_PID"} \
    >"$state/central.log" 2>&1 &
  echo $! > "$state/central.pid"
  for _ in $(seq 1 100); do
    [ -f "$state/central-ready.json" ] && break
    if ! kill -0 "$(cat "$state/central.pid")" 2>/dev/null; then
      cat "$state/central.log" >&2
      return 1
    fi
    sleep 0.1
  done
  [ -f "$state/central-ready.json" ] || { echo "Platforma nie wystartowała." >&2; return 1; }
  local hosts=${KORVANE_CENTRAL_HOSTS:-"platforma.korvane.pl;pobieranie.korvane.pl"}
  bash "$(dirname "${BASH_SOURCE[0]}")/write-net-config.sh" "$state/net-config.json" "$hosts" "$central_ip" 443 "$pki/ca.pem"
  echo "$state/net-config.json"
}

down() {
  if [ -f "$state/central.pid" ]; then
    kill "$(cat "$state/central.pid")" 2>/dev/null || true
    rm -f "$state/central.pid"
  fi
  local extra=()
  if [ -f "$state/hosts" ]; then
    while read -r name; do extra+=("$prefix-$name"); done < "$state/hosts"
    rm -f "$state/hosts"
  fi
  for ns in "${extra[@]}" "$central_ns" "$school_ns"; do
    if ip netns list | grep -qw "$ns"; then
      # Only processes inside our own namespaces (wireguard-go, anything a test left).
      for pid in $(ip netns pids "$ns"); do kill "$pid" 2>/dev/null || true; done
      ip netns del "$ns"
    fi
  done
}

run_in() {
  local which=${3:?school or central}
  shift 3
  case "$which" in
    school) in_school "$@" ;;
    central) in_central "$@" ;;
    *)
      if [ -f "$state/hosts" ] && grep -qx "$which" "$state/hosts"; then
        in_ns "$prefix-$which" "$state/wg-$which" "$@"
      else
        echo "Nieznana przestrzeń: $which" >&2; exit 2
      fi ;;
  esac
}

case "$cmd" in
  up) up ;;
  add-host) add_host "$@" ;;
  exec) run_in "$@" ;;
  start-central) start_central "$@" ;;
  down) down ;;
  *) echo "Nieznane polecenie: $cmd" >&2; exit 2 ;;
esac
