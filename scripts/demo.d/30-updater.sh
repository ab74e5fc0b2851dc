#!/usr/bin/env bash
# orvik-updater: package a small release with the hybrid signature, verify it,
# and show what a changed byte or a missing key does.
set -euo pipefail
U="$ORVIK_BUILD/src/updater/orvik-updater"
D="$ORVIK_DEMO_TMP/updater"
VEC="$(cd "$(dirname "$0")/../.." && pwd)/tests/updater/data/mldsa65.json"
mkdir -p "$D/release/bin" "$D/release/docs"

# A fresh Ed25519 key pair; the ML-DSA-65 pair comes from the test vectors.
openssl genpkey -algorithm ed25519 -outform DER -out "$D/ed.der" 2>/dev/null
base64 -w0 "$D/ed.der" > "$D/ed.key"
ED_PUB=$(openssl pkey -inform DER -in "$D/ed.der" -pubout -outform DER | base64 -w0)
python3 - "$VEC" "$D" <<'PY'
import json, sys
key = json.load(open(sys.argv[1]))["keys"][1]
open(sys.argv[2] + "/ml.key", "w").write(key["pkcs8_seed_der_base64"] + "\n")
open(sys.argv[2] + "/ml.pub", "w").write(key["spki_der_base64"])
PY
ML_PUB=$(cat "$D/ml.pub")

echo "orvik 1.4.0" > "$D/release/docs/README.txt"
head -c 6000000 /dev/urandom > "$D/release/bin/orvik-core.bin"
cp "$U" "$D/release/bin/orvik-updater"
: > "$D/release/docs/empty.txt"

echo "--- packager (hybrid Ed25519 + ML-DSA-65)"
ORVIK_UPDATE_VERSION=1.4.0 ORVIK_UPDATE_CHANNEL=stable \
ORVIK_UPDATE_SIGNING_KEY="$D/ed.key" ORVIK_UPDATE_PQ_SIGNING_KEY="$D/ml.key" \
  "$U" packager "$D/release" "$D/out/release.json" "$D/chunks"
echo "exit $?; wrote: $(cd "$D/out" && ls | tr "\n" " ")"
head -c 600 "$D/out/release.json"; echo " ..."
echo "signature file: $(head -c 90 "$D/out/release.json.sig")..."
echo "chunk objects:"
ls -l "$D/chunks" | awk 'NR > 1 { printf "  %10d  %s\n", $5, $9 }'
first=$(ls "$D/chunks" | head -1)
zstd -lv "$D/chunks/$first" 2>/dev/null | grep -E 'Frames|Decompressed|Check' | sed 's/^/  /'

echo "--- verify-manifest with both public keys"
ORVIK_UPDATE_VERIFY_KEY="$ED_PUB" ORVIK_UPDATE_PQ_VERIFY_KEY="$ML_PUB" \
  "$U" verify-manifest "$D/out/release.json" "$D/out/release.json.sig" && echo "exit 0 (verified)"

echo "--- the same without the ML-DSA-65 key"
ORVIK_UPDATE_VERIFY_KEY="$ED_PUB" "$U" verify-manifest "$D/out/release.json" "$D/out/release.json.sig" 2>&1 \
  || echo "exit $?"

echo "--- a manifest signed on the fly with Ed25519 alone, then one byte changed"
ORVIK_UPDATE_VERSION=1.4.1 ORVIK_UPDATE_SIGNING_KEY="$D/ed.key" \
  "$U" packager "$D/release" "$D/out/ed-only.json" "$D/chunks"
ORVIK_UPDATE_VERIFY_KEY="$ED_PUB" "$U" verify-manifest "$D/out/ed-only.json" "$D/out/ed-only.json.sig" 2>&1 \
  && echo "exit 0 (verified)"
sed -i 's/"1.4.1"/"1.4.2"/' "$D/out/ed-only.json"
ORVIK_UPDATE_VERIFY_KEY="$ED_PUB" "$U" verify-manifest "$D/out/ed-only.json" "$D/out/ed-only.json.sig" 2>&1 \
  || echo "exit $?"

echo "--- a wrong command line"
"$U" verify-manifest only-one-path 2>&1 || echo "exit $?"
