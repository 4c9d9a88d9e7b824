#!/usr/bin/env bash
# The classroom station demo: the reference central platform on the demo
# release, the demo school's server with its SAL installation window open,
# and a SAL stick prepared for it. The installer starts from the stick in a
# sandbox system root. Without a display it walks the station window
# offscreen (rooms, SAL installed into a room, the room's camera) and writes
# a screenshot of each state to the folder printed at the end.
#
#   run-sal-demo.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?BUILD_DIR}" && pwd)
demo="$build/demo-sal"
central="$demo/central"
school="$demo/school"
root="$demo/system-root"
shots="$demo/screenshots"

if [ "$(id -u)" != 0 ]; then
  echo "SAL instaluje się dla wszystkich użytkowników komputera, więc demo stanowiska działa jako root:" >&2
  echo "  sudo bash scripts/demo-sal.sh" >&2
  exit 1
fi

# Everything the demo started: the station's watchdog service (its pid
# record, only while that pid still runs the recorded program), the school
# server and the platform.
stop_all() {
  for record in "$root"/ProgramData/KorvaneServices/*/pid.json; do
    [ -f "$record" ] || continue
    pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$record")
    exe=$(sed -n 's/.*"exe":"\([^"]*\)".*/\1/p' "$record")
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ]; then kill "$pid" 2>/dev/null || true; fi
  done
  bash "$here/start-sal-school.sh" --stop "$school"
  bash "$here/start-central.sh" --stop "$central"
}

stop_all >/dev/null 2>&1 || true
rm -rf "$root" "$shots"
mkdir -p "$root" "$shots"
trap 'stop_all >/dev/null 2>&1' EXIT
bash "$here/start-central.sh" "$build" "$central" 0 | head -1
bash "$here/start-sal-school.sh" "$build" "$central" "$school"

export KORVANE_SYSTEM_ROOT="$root"
export KORVANE_NET_CONFIG="$central/net-config.json"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # Nobody can answer a window here: the same steps are walked offscreen.
  export QT_QPA_PLATFORM=offscreen
  export KORVANE_SETUP_DEMO_WALK="$shots"
fi

echo
echo "Okno instalowania SAL (z pendrive):"
"$school/stick/KorvaneSETUP.exe"
# ---- the station keeps SAL current ---------------------------------------
# The platform publishes 0.9.10 and the school's server moves to it at the
# same address. A desktop copy of SAL runs for an ordinary user and serves
# its update pipe; the
# installer's automatic SAL update, as the station's watchdog starts it (as
# root), asks the copy to close, replaces SAL inside the maintenance gate and
# starts the watchdog again.
sal_update_demo() {
  local sal="$root/ProgramFiles/KORVANE/KorvaneSAL/KorvaneSAL.exe" admin tls copy status=0
  [ -x "$sal" ] || { echo "Na stanowisku nie zainstalowano SAL."; return 1; }
  admin=$(sed -n 's/.*"admin_port":\([0-9]*\).*/\1/p' "$central/central-ready.json")
  curl -sf -X POST --data-binary '{"channel":"stable","version":"0.9.10"}' "http://127.0.0.1:$admin/admin/publish" \
    >/dev/null
  tls=$(sed -n 's/.*"tls_port":\([0-9]*\).*/\1/p' "$school/school-ready.json")
  bash "$here/start-sal-school.sh" --stop "$school"
  KORVANE_SCHOOL_VERSION=0.9.10 KORVANE_SCHOOL_TLS_PORT=$tls \
    bash "$here/start-sal-school.sh" "$build" "$central" "$school" | head -n 1
  # The desktop copy is an ordinary user's (root's copies are the station's service).
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$sal" --sal-pipe >"$demo/sal-desktop.log" 2>&1 &
  copy=$!
  for _ in $(seq 1 50); do
    grep -q . "$demo/sal-desktop.log" 2>/dev/null && break
    sleep 0.1
  done
  echo
  echo "Automatyczna aktualizacja SAL (KorvaneSETUP.exe --sal-auto-update, jak uruchamia ją usługa nadzoru):"
  "$build/KorvaneSETUP.exe" --sal-auto-update "$sal" || status=$?
  cat "$root/ProgramData/KorvaneSAL/updates/update.txt" 2>/dev/null || true
  echo
  local record pid exe
  for record in "$root"/ProgramData/KorvaneServices/*/pid.json; do
    [ -f "$record" ] || continue
    pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$record")
    exe=$(sed -n 's/.*"exe":"\([^"]*\)".*/\1/p' "$record")
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ]; then
      echo "  usługa $(basename "$(dirname "$record")") działa ponownie (pid $pid)"
    fi
  done
  for _ in $(seq 1 100); do
    kill -0 "$copy" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$copy" 2>/dev/null; then
    echo "  Kopia SAL na pulpicie nadal działa."
    kill "$copy" 2>/dev/null || true
  else
    echo "  Kopia SAL na pulpicie zamknęła się na prośbę instalatora."
  fi
  return "$status"
}
if [ -n "${KORVANE_SETUP_DEMO_WALK:-}" ]; then
  sal_update_demo
fi

echo
echo "System testowy: $root"
if compgen -G "$shots/*.png" >/dev/null; then
  echo "Zrzuty ekranu: $shots"
fi
