#!/usr/bin/env bash
# Packages two releases, stages the second from a local HTTPS chunk store
# through curl, applies it with the health handshake, and shows the rollback.
set -euo pipefail
U="$ORVIK_BUILD/src/updater/orvik-updater"
T="$ORVIK_DEMO_TMP/update"
mkdir -p "$T/r1/bin" "$T/r2/bin" "$T/chunks" "$T/served"
openssl genpkey -algorithm ed25519 -out "$T/k.pem" 2>/dev/null
openssl pkey -in "$T/k.pem" -outform DER 2>/dev/null | base64 -w0 > "$T/signing.key"
export ORVIK_UPDATE_VERIFY_KEY="$(openssl pkey -in "$T/k.pem" -pubout -outform DER 2>/dev/null | base64 -w0)"
export ORVIK_UPDATE_SIGNING_KEY="$T/signing.key"
app='#!/bin/sh
touch "$4/$2.ok"'
printf '%s\n' "$app" > "$T/r1/bin/app"; printf '%s\n' "$app" > "$T/r2/bin/app"
head -c 300000 /dev/urandom > "$T/r1/data.bin"
{ cat "$T/r1/data.bin"; echo "release 2 addition"; } > "$T/r2/data.bin"
echo "release notes 2" > "$T/r2/NOTES"
ORVIK_UPDATE_VERSION=1.0.0 "$U" packager "$T/r1" "$T/r1.json" "$T/chunks"
ORVIK_UPDATE_VERSION=2.0.0 ORVIK_UPDATE_CHANNEL=stable "$U" packager "$T/r2" "$T/r2.json" "$T/chunks"
cp "$T/chunks"/* "$T/served/"
echo "packaged releases 1.0.0 and 2.0.0: $(ls "$T/chunks" | wc -l) chunk objects"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$T/tls.key" -out "$T/tls.crt" 2>/dev/null
python3 tests/updater/tools/https_chunk_server.py "$T/served" "$T/tls.crt" "$T/tls.key" "$T/port" "$T/requests.log" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -e "$T/port" ] && break; sleep 0.05; done
export CURL_CA_BUNDLE="$T/tls.crt"

cp -r "$T/r1" "$T/install"
"$U" stage "$T/r2.json" "$T/r2.json.sig" "$T/cache" "$T/staging" "https://127.0.0.1:$(cat "$T/port")/chunks/" 1.0.0 "$T/install"
echo "stage: exit 0, downloaded $(wc -l < "$T/requests.log") new chunk object(s); seal: $(cat "$T/staging/.verified-seal")"
"$U" apply-staged "$T/install" "$T/staging" "$T/r2.json" "$T/r2.json.sig" 0 0 bin/app 2.0.0
echo "apply-staged: exit 0; installed: $(ls -A "$T/install" | tr '\n' ' ')"
echo "rollback folder: $(ls -d "$T"/install.rollback-* | xargs -n1 basename): $(ls -A "$T"/install.rollback-* | tr '\n' ' ')"
if "$U" apply-staged "$T/install" "$T/missing" "$T/r2.json" "$T/r2.json.sig" 0 0 bin/app 2.0.0; then :; else
  echo "apply-staged with a missing staging root: exit $?"
fi
