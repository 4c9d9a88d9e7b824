#!/usr/bin/env bash
# Test PKI of the reference services.
#
#   make-test-pki.sh OUTDIR [HOSTS] [SCHOOL_IP]
#
# HOSTS: the central platform host names separated by ";" (the build's
# KORVANE_CENTRAL_HOSTS; default "platforma.korvane.pl;pobieranie.korvane.pl").
# Writes into OUTDIR:
#   ca.pem, ca.key                      test certificate authority (RSA-3072)
#   central.pem, central.key            server certificate for every host name, signed by the CA
#   central-chain.pem                   central.pem followed by ca.pem
#   school.pem, school.key              self-signed school certificate (RSA-3072, 5 years, IP SAN)
#   school-expired.pem, school-expired.key   the same kind, validity ended in 2021
#   school-other.pem, school-other.key  another key with the same subject
#   *.der.b64 for each school certificate (Base64 of the DER form, as the API carries it)
# Keys are written with mode 0600. An existing OUTDIR/ca.pem is kept, so the
# CA stays the one the tests and the demo already trust.
set -euo pipefail

out=${1:?OUTDIR}
hosts=${2:-"platforma.korvane.pl;pobieranie.korvane.pl"}
school_ip=${3:-127.0.0.1}
mkdir -p "$out"
cd "$out"
umask 077

if [ ! -f ca.pem ]; then
  openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 3650 \
    -subj "/O=KORVANE test/CN=KORVANE Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout ca.key -out ca.pem 2>/dev/null
fi

san=""
IFS=';' read -ra names <<< "$hosts"
for name in "${names[@]}"; do
  [ -n "$name" ] || continue
  san="${san:+$san,}DNS:$name"
done
first=${names[0]}
openssl req -newkey rsa:3072 -sha256 -nodes -subj "/O=KORVANE test/CN=$first" \
  -keyout central.key -out central.csr 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature,keyEncipherment\n' "$san" > central.ext
openssl x509 -req -in central.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -sha256 \
  -extfile central.ext -out central.pem 2>/dev/null
cat central.pem ca.pem > central-chain.pem
rm -f central.csr central.ext

school_subject="/CN=KorvaneSRV-$(cat /proc/sys/kernel/random/uuid)"
school_ext=(-addext "subjectAltName=IP:$school_ip" -addext "basicConstraints=critical,CA:FALSE")

openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 1826 -subj "$school_subject" "${school_ext[@]}" \
  -keyout school.key -out school.pem 2>/dev/null
openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 1826 -subj "$school_subject" "${school_ext[@]}" \
  -keyout school-other.key -out school-other.pem 2>/dev/null

# An expired certificate needs explicit dates, which only "openssl ca" sets.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/index.txt"
echo 01 > "$work/serial"
cat > "$work/ca.cnf" <<CNF
[ca]
default_ca = selfsign
[selfsign]
dir = $work
database = $work/index.txt
serial = $work/serial
new_certs_dir = $work
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
CNF
openssl req -new -newkey rsa:3072 -sha256 -nodes -subj "$school_subject" "${school_ext[@]}" \
  -keyout school-expired.key -out "$work/expired.csr" 2>/dev/null
openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile school-expired.key \
  -startdate 20200101000000Z -enddate 20210101000000Z \
  -in "$work/expired.csr" -out "$work/expired.pem" 2>/dev/null
openssl x509 -in "$work/expired.pem" -out school-expired.pem

for cert in school school-expired school-other; do
  openssl x509 -in "$cert.pem" -outform DER | base64 -w0 > "$cert.der.b64"
done
chmod 0644 ./*.pem ./*.b64
