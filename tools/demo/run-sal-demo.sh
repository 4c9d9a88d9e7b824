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
echo
echo "System testowy: $root"
if compgen -G "$shots/*.png" >/dev/null; then
  echo "Zrzuty ekranu: $shots"
fi
