#!/usr/bin/env bash
# Test release key (Ed25519) of the reference services.
#
#   make-release-key.sh OUTDIR [NAME]
#
# Writes into OUTDIR:
#   NAME.key        the private key (PKCS#8 PEM, mode 0600) the release builder signs with
#   NAME.keys.txt   its public half as the installer carries it: "ed25519 <Base64 of 32 bytes> NAME"
# NAME defaults to "release". An existing NAME.key is kept, so installers
# built earlier keep trusting the releases built later. A real publisher
# makes its key the same way on an offline machine (README, "Klucz wydań").
set -euo pipefail

out=${1:?OUTDIR}
name=${2:-release}
mkdir -p "$out"
cd "$out"
umask 077

if [ ! -f "$name.key" ]; then
  openssl genpkey -algorithm ed25519 -out "$name.key.new" 2>/dev/null
  mv "$name.key.new" "$name.key"
fi
# The raw public key is the last 32 bytes of its DER form.
public=$(openssl pkey -in "$name.key" -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0)
printf 'ed25519 %s %s\n' "$public" "$name" > "$name.keys.txt"
chmod 0644 "$name.keys.txt"
