# Sourced by the benchmarks of a school server between two network
# namespaces. Needs source_dir, build, work and namespaces (the path of
# tools/netns/setup-namespaces.sh); KORVANE_NETNS_PREFIX names the
# namespaces. The demo release is built once into $work/release.

# The demo school's key and credentials, as the demo release's platform
# knows them.
key="KORVANEDEMOSZKOLA2025ABCD" email="sekretariat@demo.korvane.pl" pin="482913"
teacher="nauczyciel.demo" teacher_password="Lekcja-2025" rspo="123456" school_password="Szkola-Demo-2025"

# Stops unless run as root with every named tool at hand.
require_root_and() {
  [ "$(id -u)" = 0 ] || { echo "The benchmark needs root (network namespaces, services)." >&2; exit 2; }
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "Missing: $tool" >&2; exit 2; }
  done
}

down() { bash "$namespaces" down "$work/netns" >/dev/null 2>&1 || true; }

# Fresh namespaces with the platform running, as a new school finds them.
fresh_network() {
  down
  rm -rf "$work/netns" "$work/central"
  bash "$namespaces" up "$work/netns" >/dev/null
  # shellcheck disable=SC1091
  . "$work/netns/netns.env"
  KORVANE_CENTRAL_RELEASE="$work/release" KORVANE_CENTRAL_WG_PUBLIC_KEY=$KORVANE_CENTRAL_WG_PUBLIC_KEY \
    KORVANE_CENTRAL_WG_ENDPOINT=$KORVANE_CENTRAL_WG_ENDPOINT \
    bash "$source_dir/tools/demo/start-central.sh" --prepare "$build" "$work/central" >/dev/null
  bash "$namespaces" start-central "$work/netns" "$build" "$work/central/central-data.json" \
    "$work/central/downloads" "$work/central/pki" >/dev/null
}
in_school() { bash "$namespaces" exec "$work/netns" school "$@"; }
in_central() { bash "$namespaces" exec "$work/netns" central "$@"; }

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
