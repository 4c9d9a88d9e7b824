#!/usr/bin/env bash
# Builds a demo release, starts the reference central platform on it (on the
# loopback address) and prints what a person needs to try the installer: the
# demo school key, administrator e-mail, installer PIN and the
# KORVANE_NET_CONFIG file.
#
#   start-central.sh BUILD_DIR [WORK_DIR] [PORT]
#   start-central.sh --prepare BUILD_DIR WORK_DIR
#   start-central.sh --stop WORK_DIR
#   start-central.sh --release BUILD_DIR RELEASE_DIR
#
# --prepare only writes what the platform serves (WORK_DIR/pki, downloads and
# central-data.json), for a platform started elsewhere (a network namespace):
# KORVANE_CENTRAL_WG_PUBLIC_KEY and KORVANE_CENTRAL_WG_ENDPOINT name its
# WireGuard end, a fresh key and 127.0.0.1:51820 otherwise.
#
# --release only builds the demo release (RELEASE_DIR/downloads and
# releases.json). With KORVANE_CENTRAL_RELEASE naming such a folder, the
# other modes serve that release instead of building their own: WORK_DIR/downloads
# then links to it and must be treated as read-only (others share it).
#
# WORK_DIR defaults to BUILD_DIR/demo-central; PORT to 18443 (0: the port the
# platform's own listener gets, read back from its ready file; tests use it).
# The platform runs in the background; its pid is in WORK_DIR/central.pid.
# KORVANE_CENTRAL_OWNER_PID: the platform also ends when that process ends
# (tests set it, so a killed test never leaves the platform running).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = "--stop" ]; then
  work=${2:?WORK_DIR}
  if [ -f "$work/central.pid" ]; then
    kill "$(cat "$work/central.pid")" 2>/dev/null || true
    rm -f "$work/central.pid"
  fi
  exit 0
fi

contract="vps-demo.1"

# The demo release: 0.9.8 on stable, 0.9.9 on beta, into DIR/downloads with
# its summary in DIR/releases.json. 0.9.10 is built on stable too, with the
# next school schema and a corrected build of TCR and the installer, but not
# published: the platform's admin endpoint "/admin/publish" moves the stable
# pointer to it, and an installed school then upgrades.
build_release() {
  local into=$1 setup_args=() sign_args=() backup_args=()
  # Signed with the build's test release key, which its installer carries.
  if [ -f "$build/release-key/release.key" ]; then
    sign_args=(--sign-key "$build/release-key/release.key" --sign-days 3650)
  fi
  # The published installer (stripped) is what a release carries.
  for candidate in "$build/publish/KorvaneSETUP.exe" "$build/shell/KorvaneSETUP.exe" "$build/KorvaneSETUP.exe"; do
    if [ -f "$candidate" ]; then setup_args=(--setup "$candidate"); break; fi
  done
  if [ -f "$build/tools/school-server/KorvaneBackup.exe" ]; then
    backup_args=(--backup "$build/tools/school-server/KorvaneBackup.exe")
  fi
  rm -rf "$into/downloads" "$into/releases.json"
  "$build/tools/release/korvane-release" --downloads "$into/downloads" \
    --programs "$build/tools/programs" --srv "$build/tools/school-server/KorvaneSRV.exe" "${setup_args[@]}" \
    "${backup_args[@]}" \
    --release "version=0.9.8,channel=stable,shape=full,build=1,contract=$contract" \
    --release "version=0.9.9,channel=beta,shape=full,build=1,contract=$contract" \
    --release "version=0.9.10,channel=stable,shape=full,build=1,contract=$contract,schema=2" \
    --release "version=0.9.10,channel=stable,shape=full,build=20,contract=$contract,correct=KorvaneTCR+KorvaneSETUP" \
    --pointer stable=0.9.10 --pointer beta=0.9.9 --summary "$into/releases.json" "${sign_args[@]}" >/dev/null
  # The stable pointer to 0.9.10, signed for the place it is served at, waits
  # in next/ (which no signing run visits) until the platform publishes it;
  # stable points at 0.9.8 meanwhile.
  mkdir -p "$into/downloads/next"
  for file in stable.json stable.json.sig; do
    if [ -f "$into/downloads/$file" ]; then mv "$into/downloads/$file" "$into/downloads/next/$file"; fi
  done
  "$build/tools/release/korvane-release" --downloads "$into/downloads" --pointer stable=0.9.8 "${sign_args[@]}" \
    >/dev/null
}

if [ "${1:-}" = "--release" ]; then
  build=$(cd "${2:?BUILD_DIR}" && pwd)
  mkdir -p "${3:?RELEASE_DIR}"
  build_release "$(cd "$3" && pwd)"
  exit 0
fi

prepare_only=
if [ "${1:-}" = "--prepare" ]; then
  prepare_only=1
  shift
  [ -n "${2:-}" ] || { echo "start-central.sh --prepare BUILD_DIR WORK_DIR" >&2; exit 2; }
fi
build=$(cd "${1:?BUILD_DIR}" && pwd)
work=${2:-$build/demo-central}
port=${3:-18443}
hosts=${KORVANE_CENTRAL_HOSTS:-"platforma.korvane.pl;pobieranie.korvane.pl"}

school_key="KORVANEDEMOSZKOLA2025ABCD"
admin_email="sekretariat@demo.korvane.pl"
installer_pin="482913"
teacher_login=${KORVANE_DEMO_TEACHER:-nauczyciel.demo}
teacher_password=${KORVANE_DEMO_TEACHER_PASSWORD:-Lekcja-2025}

mkdir -p "$work"
if [ -z "$prepare_only" ] && [ -f "$work/central.pid" ] && kill -0 "$(cat "$work/central.pid")" 2>/dev/null; then
  echo "Platforma demonstracyjna już działa (pid $(cat "$work/central.pid"))." >&2
  exit 1
fi

bash "$here/../pki/make-test-pki.sh" "$work/pki" "$hosts" >/dev/null

rm -rf "$work/downloads"
if [ -n "${KORVANE_CENTRAL_RELEASE:-}" ]; then
  release=$(cd "$KORVANE_CENTRAL_RELEASE" && pwd)
  [ -f "$release/releases.json" ] && [ -d "$release/downloads" ] \
    || { echo "W $release nie ma zbudowanego wydania (downloads, releases.json)." >&2; exit 1; }
  ln -sfn "$release/downloads" "$work/downloads"
  cp "$release/releases.json" "$work/releases.json"
else
  build_release "$work"
fi

wg_public=${KORVANE_CENTRAL_WG_PUBLIC_KEY:-$( (umask 077; wg genkey) | wg pubkey)}
wg_endpoint=${KORVANE_CENTRAL_WG_ENDPOINT:-127.0.0.1:51820}
contract_sha=$(printf '%s' "$contract" | sha256sum | cut -d' ' -f1)
cat > "$work/central-data.json" <<JSON
{
  "public_site": "platforma.korvane.pl",
  "vps": {"public_key": "$wg_public", "endpoint": "$wg_endpoint"},
  "vps_contracts": {"$contract": "$contract_sha"},
  "schools": [
    {
      "school_id": 2025,
      "name": "Szkoła Podstawowa nr 7 im. Marii Skłodowskiej-Curie (demo)",
      "rspo": "123456",
      "key": "$school_key",
      "recovery_codes": [],
      "admin_email": "$admin_email",
      "installer_pin": "$installer_pin",
      "school_password": "Szkola-Demo-2025",
      "service_password": "QXV-Serwis-2025",
      "channel": "stable",
      "teachers": [{"login": "$teacher_login", "password": "$teacher_password", "active": true}],
      "installations": []
    }
  ]
}
JSON
[ -z "$prepare_only" ] || exit 0

rm -f "$work/central-ready.json" "$work/central-state.json"
"$build/tools/central/korvane-central" --data "$work/central-data.json" --downloads "$work/downloads" \
  --cert "$work/pki/central-chain.pem" --key "$work/pki/central.key" \
  --listen "127.0.0.1:$port" --admin 127.0.0.1:0 --health 127.0.0.1:0 \
  --state "$work/central-state.json" --journal "$work/central-journal.jsonl" \
  --ready-file "$work/central-ready.json" ${KORVANE_CENTRAL_OWNER_PID:+--owner-pid "$KORVANE_CENTRAL_OWNER_PID"} \
  >"$work/central.log" 2>&1 &
echo $! > "$work/central.pid"
for _ in $(seq 1 100); do
  [ -f "$work/central-ready.json" ] && break
  kill -0 "$(cat "$work/central.pid")" 2>/dev/null || { cat "$work/central.log" >&2; exit 1; }
  sleep 0.1
done
[ -f "$work/central-ready.json" ] || { echo "Platforma nie wystartowała." >&2; exit 1; }
port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$work/central-ready.json")
[ -n "$port" ] && [ "$port" != 0 ] || { echo "Platforma nie podała swojego portu." >&2; exit 1; }

bash "$here/../netns/write-net-config.sh" "$work/net-config.json" "$hosts" 127.0.0.1 "$port" "$work/pki/ca.pem"

cat <<TEXT
Platforma centralna (demo) działa: https://127.0.0.1:$port (pid $(cat "$work/central.pid"))
  porty:                $(cat "$work/central-ready.json")
  klucz szkoły:         $school_key
  e-mail administratora: $admin_email
  PIN instalatora:      $installer_pin
  nauczyciel:           $teacher_login / $teacher_password
  KORVANE_NET_CONFIG=$work/net-config.json
Zatrzymanie: $0 --stop $work
TEXT
