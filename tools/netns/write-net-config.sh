#!/usr/bin/env bash
# Writes the installer's KORVANE_NET_CONFIG file: every central host name on
# port 443 connects to ADDRESS:PORT, and CA_FILE is the only trusted authority.
#
#   write-net-config.sh OUT "host1;host2" ADDRESS PORT CA_FILE
set -euo pipefail
out=${1:?OUT}; hosts=${2:?HOSTS}; address=${3:?ADDRESS}; port=${4:?PORT}; ca=${5:?CA_FILE}
entries=""
IFS=';' read -ra names <<< "$hosts"
for name in "${names[@]}"; do
  entries="${entries:+$entries, }\"$name:443:$address:$port\""
done
printf '{"connect_to": [%s], "ca_file": "%s"}\n' "$entries" "$ca" > "$out"
