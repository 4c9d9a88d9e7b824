#!/usr/bin/env bash
# The demo school's server for classroom stations: the reference KorvaneSRV
# from the stable release that start-central.sh built, as the school's
# installation leaves it (program and package receipt), serving HTTPS with
# its SAL installation window open; and a SAL stick prepared for it as the
# administration program does, with the installer on it.
#
#   start-sal-school.sh BUILD_DIR CENTRAL_WORK SCHOOL_WORK
#   start-sal-school.sh --stop SCHOOL_WORK
#
# CENTRAL_WORK: the folder start-central.sh used (its download area and test
# certificates). Writes SCHOOL_WORK/stick, SCHOOL_WORK/school.pid and
# SCHOOL_WORK/school-ready.json (the ports).
# KORVANE_SCHOOL_OWNER_PID: the server also ends when that process ends.
# KORVANE_SCHOOL_VERSION: the release the server runs (default: the stable
# pointer on disk); KORVANE_SCHOOL_TLS_PORT: its HTTPS port (default: any
# free one), so a server moved to a newer release keeps its address.
set -euo pipefail

if [ "${1:-}" = "--stop" ]; then
  work=${2:?SCHOOL_WORK}
  if [ -f "$work/school.pid" ]; then
    kill "$(cat "$work/school.pid")" 2>/dev/null || true
    rm -f "$work/school.pid"
  fi
  exit 0
fi

build=$(cd "${1:?BUILD_DIR}" && pwd)
central=$(cd "${2:?CENTRAL_WORK}" && pwd)
work=${3:?SCHOOL_WORK}
server_id=2025041
school_name="Szkoła Podstawowa nr 7 im. Marii Skłodowskiej-Curie (demo)"

mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ -f "$work/school.pid" ] && kill -0 "$(cat "$work/school.pid")" 2>/dev/null; then
  echo "Serwer szkoły (demo) już działa (pid $(cat "$work/school.pid"))." >&2
  exit 1
fi

downloads="$central/downloads"
version=${KORVANE_SCHOOL_VERSION:-$(sed -n 's/.*"version":"\([0-9.]*\)".*/\1/p' "$downloads/stable.json")}
[ -n "$version" ] || { echo "Brak wydania stable w $downloads." >&2; exit 1; }
manifest="$downloads/releases/$version/release.json"
srv_sha=$(sed -n 's/.*"KorvaneSRV":{[^}]*"sha256":"\([0-9a-f]\{64\}\)".*/\1/p' "$manifest")
[ -n "$srv_sha" ] || { echo "Wydanie $version nie ma pakietu KorvaneSRV." >&2; exit 1; }

# The server program from its package, with the receipt the installation writes.
srv="$work/srv"
rm -rf "$srv" "$work/stick"
mkdir -p "$srv"
(cd "$srv" && cmake -E tar xf "$downloads/releases/$version/KorvaneSRV/KorvaneSRV-$version-win32.zip" KorvaneSRV.exe)
printf '{"id":"KorvaneSRV","version":"%s","sha256":"%s"}\n' "$version" "$srv_sha" > "$srv/.korvane-installation.json"

rm -f "$work/school-ready.json"
cat > "$srv/KorvaneSRV.ini" <<INI
[server]
bind=127.0.0.1
port=0
[tls]
port=${KORVANE_SCHOOL_TLS_PORT:-0}
[vps]
server_id=$server_id
[installation]
lan_endpoint=https://127.0.0.1
[reference]
database_check=0
startup_ms=0
certificate_file=$central/pki/school.pem
private_key_file=$central/pki/school.key
ready_file=$work/school-ready.json
owner_pid=${KORVANE_SCHOOL_OWNER_PID:-0}
INI

"$srv/KorvaneSRV.exe" -service "$srv/KorvaneSRV.ini" >"$work/school.log" 2>&1 &
echo $! > "$work/school.pid"
for _ in $(seq 1 100); do
  [ -f "$work/school-ready.json" ] && break
  kill -0 "$(cat "$work/school.pid")" 2>/dev/null || { cat "$work/school.log" >&2; exit 1; }
  sleep 0.1
done
[ -f "$work/school-ready.json" ] || { echo "Serwer szkoły nie wystartował." >&2; exit 1; }
tls_port=$(sed -n 's/.*"tls_port":\([0-9]*\).*/\1/p' "$work/school-ready.json")

fingerprint=$(openssl x509 -in "$central/pki/school.pem" -outform DER | sha256sum | cut -d' ' -f1)
public_key=$(openssl x509 -in "$central/pki/school.pem" -noout -modulus | sed 's/^Modulus=//')
installer="$build/KorvaneSETUP.exe"
[ -f "$installer" ] || installer="$build/shell/KorvaneSETUP.exe"
"$build/tools/release/korvane-sal-stick" --downloads "$downloads" --version "$version" --server-id "$server_id" \
  --url "https://127.0.0.1:$tls_port" --fingerprint "$fingerprint" --public-key "$public_key" --school-name "$school_name" \
  --installer "$installer" --stick "$work/stick"

cat <<TEXT
Serwer szkoły (demo) działa: https://127.0.0.1:$tls_port (pid $(cat "$work/school.pid")), wydanie $version
  pendrive SAL:         $work/stick
Zatrzymanie: $0 --stop $work
TEXT
