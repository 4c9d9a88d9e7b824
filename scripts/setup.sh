#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: when all are
# present it only asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libpcre2-dev zlib1g-dev libjpeg62-turbo-dev
  libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libzip-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server-core mariadb-client
  wireguard-tools wireguard-go iproute2 curl systemd nftables
  binutils mold xauth xvfb fonts-dejavu-core
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "Instalowanie pakietów: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
