#!/usr/bin/env bash
# The indexer supervisor, headless: one pass of a stand-in worker, then a stop
# asked for through the stop lock.
set -euo pipefail
bin="$ORVIK_DEMO_TMP/tray/bin"
data="$ORVIK_DEMO_TMP/tray/data"
mkdir -p "$bin"
cp "$ORVIK_BUILD/src/indexer_tray/orvik-indexer-tray" "$bin/"
ln -sf "$ORVIK_BUILD/tests/indexer_tray/support/tray_fake_worker" "$bin/orvik-indexer-worker"
log="$ORVIK_DEMO_TMP/tray/worker.log"

echo "\$ orvik-indexer-tray --no-tray --data-dir $data   (worker: a stand-in that runs 300 ms)"
TRAY_FAKE_LOG="$log" TRAY_FAKE_SLEEP_MS=300 TRAY_FAKE_STATUS_DIR="$data" \
  TRAY_FAKE_STATUS='activeSources=2\nindexedItems=120\ntotalItems=150' \
  "$bin/orvik-indexer-tray" --no-tray --data-dir "$data" &
tray=$!
for _ in $(seq 100); do grep -q '^exit' "$log" 2>/dev/null && break; sleep 0.05; done
echo "worker log:"
sed 's/^/  /' "$log"
echo "data folder:"
ls -A "$data" | sed 's/^/  /'
echo "status file:"
sed 's/^/  /' "$data/.orvik-indexer-status.properties"; echo

echo "another process takes .orvik-indexer-stop.lock ..."
flock "$data/.orvik-indexer-stop.lock" -c "while kill -0 $tray 2>/dev/null; do sleep 0.05; done" &
holder=$!
rc=0
wait "$tray" || rc=$?
wait "$holder" || true
echo "orvik-indexer-tray exited with $rc"

echo "\$ orvik-indexer-tray --bogus"
rc=0
"$bin/orvik-indexer-tray" --bogus 2>&1 || rc=$?
echo "exit code $rc"
