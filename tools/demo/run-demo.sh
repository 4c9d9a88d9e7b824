#!/usr/bin/env bash
# The demo: the reference central platform on a demo release, and the
# installer in a sandbox system root against it. Without a display the
# installer runs offscreen and the screenshots land in the folder printed
# at the end.
#
#   run-demo.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?BUILD_DIR}" && pwd)
demo="$build/demo"
work="$demo/central"
root="$demo/system-root"
shots="$demo/screenshots"
port=${KORVANE_DEMO_PORT:-18443}

bash "$here/start-central.sh" --stop "$work" >/dev/null 2>&1 || true
rm -rf "$root" "$shots"
mkdir -p "$root" "$shots"
bash "$here/start-central.sh" "$build" "$work" "$port"
trap 'bash "$here/start-central.sh" --stop "$work"' EXIT

export KORVANE_SYSTEM_ROOT="$root"
export KORVANE_NET_CONFIG="$work/net-config.json"
export KORVANE_DEMO_KEY="KORVANEDEMOSZKOLA2025ABCD"
export KORVANE_DEMO_EMAIL="sekretariat@demo.korvane.pl"
export KORVANE_DEMO_PIN="482913"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # Nobody can answer a window here: the same steps are walked offscreen.
  export QT_QPA_PLATFORM=offscreen
  export KORVANE_SETUP_DEMO_WALK="$shots"
fi

echo
echo "Okno instalatora:"
"$build/KorvaneSETUP.exe"
echo
echo "System testowy: $root"
if compgen -G "$shots/*.png" >/dev/null; then
  echo "Zrzuty ekranu: $shots"
fi
