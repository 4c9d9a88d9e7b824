#!/usr/bin/env bash
# Installs what is missing, builds the installer and the reference services
# and runs the demo in a sandbox system root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/release -j"$(nproc)"
# --sal: the classroom station demo (scripts/demo-sal.sh) instead of the setup window's.
if [ "${1:-}" = "--sal" ]; then
  shift
  exec bash tools/demo/run-sal-demo.sh build/release "$@"
fi
exec bash tools/demo/run-demo.sh build/release "$@"
