#!/usr/bin/env bash
# The broker's sandbox: one command that tries the network, a file outside its
# folders and writes inside and outside its write folder; then a run killed
# with its sandbox alive, and the recovery of the grants it left.
set -euo pipefail
B="$ORVIK_BUILD/src/sandbox_broker/orvik-sandbox-broker"
SUPPORT="$ORVIK_BUILD/tests/sandbox_broker/support"
if [ "$(id -u)" != 0 ]; then
  echo "The sandbox needs root on Linux (ids of its own, namespaces, ACLs on folders); skipped."
  exit 0
fi
T="$ORVIK_DEMO_TMP/broker-sandbox"
mkdir -p "$T/work/out" "$T/local" "$T/run"
chmod 700 "$T/run"
cp "$SUPPORT/sandbox_probe" "$T/work/probe"
echo "not for the sandbox" > "$T/outside.txt"
export LOCALAPPDATA="$T/local" XDG_RUNTIME_DIR="$T/run"

python3 -m http.server 0 --bind 127.0.0.1 > "$T/http.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
port=""
for _ in $(seq 50); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$T/http.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
echo "A web server listens on 127.0.0.1:$port outside the sandbox."

request=$(printf '{"protocol":"orvik-exec-sandbox/1","executable":"%s","arguments":["id","tcp","%s","read","%s","read","%s","write","%s","write","%s","spawn","10"],"workingDirectory":"%s","allowedReadRoots":["%s"],"allowedWriteRoots":["%s"],"environment":{},"credentialEnvironmentNames":[],"wallClockTimeoutMs":10000,"maxMemoryBytes":268435456,"maxProcesses":4,"maxOutputBytes":65536}' \
  "$T/work/probe" "$port" "$T/outside.txt" "$T/work/probe" "$T/work/new.txt" "$T/work/out/new.txt" \
  "$T/work" "$T/work" "$T/work/out")
echo "One command in the sandbox (read root work/, write root work/out/, 4 processes):"
{ printf '%s\n' "$request"; printf '\x00\x00\x00\x02{}'; } | "$B" --exec-sandbox-v1 |
  python3 -c 'import json,sys; r=json.load(sys.stdin); print("exit code", r["exitCode"]); print("".join("  "+l+"\n" for l in r["stdout"].splitlines()), end="")'
echo "Ledger after the run: $(cat "$T/local/Orvik/mcp-broker/grants/grants.json")"

echo "A run killed with SIGKILL while its sandbox runs:"
"$SUPPORT/sandbox_holder" "$T/work/probe" "$T/work" "$T/work/out" > "$T/holder.out" &
holder=$!
for _ in $(seq 100); do grep -q ready "$T/holder.out" 2>/dev/null && break; sleep 0.05; done
uid=$(cut -d' ' -f1 "$T/holder.out")
running() { ps -o stat= -u "$1" | grep -vc '^Z' || true; }
echo "  sandbox processes of id $uid: $(running "$uid")"
kill -9 $holder; wait $holder 2>/dev/null || true
sleep 0.2
echo "  after the kill: $(running "$uid") processes; ledger: $(cat "$T/local/Orvik/mcp-broker/grants/grants.json")"
"$B" --recover-v1 && echo "  --recover-v1 exit 0; ledger: $(cat "$T/local/Orvik/mcp-broker/grants/grants.json")"
